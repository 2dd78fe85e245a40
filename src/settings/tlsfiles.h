// The server's TLS certificate (chain) and private key, read from their PEM
// files and checked against each other: for the listeners at every start,
// and for the configuration check before one.
#ifndef TLSFILES_H
#define TLSFILES_H

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtNetwork/qtnetworkglobal.h>

#if QT_CONFIG(ssl)
#  include <QtNetwork/QSslCertificate>
#  include <QtNetwork/QSslKey>
#endif

namespace TlsFiles {
// Whether this build, and the OpenSSL found at run time, can speak TLS;
// *why says what is missing when not.
bool isAvailable(QString* why);

#if QT_CONFIG(ssl)
// Reads both files and checks that the key belongs to the certificate;
// false and *error when anything is wrong.
bool read(const QString& certPath, const QString& keyPath, QList<QSslCertificate>* chain, QSslKey* key,
          QString* error);
#endif

// read() without keeping what it read; false in a build without TLS.
bool check(const QString& certPath, const QString& keyPath, QString* error);
}

#endif // TLSFILES_H
