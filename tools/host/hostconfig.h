// The configuration as zqnet-host checks it before handing it to the library.
// The library reads whatever it is given and silently falls back to a default
// (or clamps) where a value does not fit; the program refuses such values
// instead, naming the key, and what would make the start fail (an address
// that does not parse, TLS files that cannot be used).
#ifndef HOSTCONFIG_H
#define HOSTCONFIG_H

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace HostConfig {
// True when the library reads every key of `text` as written and can start
// with it as far as can be known without listening. Otherwise *error names
// the first key at fault, and why.
bool check(const QByteArray& text, QString* error);
// The keys of `text` that the library does not read at all (typos, for
// instance); `text` must have passed check().
QStringList unknownKeys(const QByteArray& text);
}

#endif // HOSTCONFIG_H
