// Paths in the configuration that zqnet-host makes absolute before the text
// goes to the library, which would take a relative one from the working
// directory: a service's is "/", not the folder its configuration is in.
#ifndef CONFIGPATHS_H
#define CONFIGPATHS_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace ConfigPaths {
// `text` with a relative "cert" or "key" path of its "tls" object taken from
// `baseDir` (the folder of the configuration file) instead. Text without
// such a path, or that is not a JSON object, comes back unchanged, byte for
// byte, for the check to judge.
QByteArray resolveTlsPaths(const QByteArray& text, const QString& baseDir);
}

#endif // CONFIGPATHS_H
