// Certificates for TLS tests, made by the test_certificates fixture of CTest
// (tests/support/testcertificates.cmake, with the build machine's openssl
// program): a CA, a server certificate it signed for 127.0.0.1 and localhost
// (both as subjectAltName entries), a second CA that signed nothing the
// server holds, a key that belongs to no certificate here and a file that is
// not PEM at all. Made on the build machine, so that the Windows tests have
// them under Wine as well.
#ifndef TESTCERTIFICATES_H
#define TESTCERTIFICATES_H

#include <QtCore/QString>

class TestCertificates
{
public:
    // The openssl program, or empty when there is none (under Wine there is
    // none: the build machine's is a Linux program).
    static QString openssl();

    // True when every file is there; false and *error when not.
    bool create(QString* error);

    QString caFile() const { return path("ca.pem"); }
    QString otherCaFile() const { return path("other-ca.pem"); }
    QString certFile() const { return path("server.pem"); }
    QString keyFile() const { return path("server.key"); }
    QString otherKeyFile() const { return path("other.key"); }
    QString garbageFile() const { return path("garbage.pem"); }
    QString missingFile() const { return path("missing.pem"); }
    QString path(const QString& name) const;
};

#endif // TESTCERTIFICATES_H
