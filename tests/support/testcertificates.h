// Certificates for TLS tests, made at test time with the openssl program in
// a temporary directory: a CA, a server certificate it signed for
// 127.0.0.1 and localhost (both as subjectAltName entries), a second CA that
// signed nothing the server holds, a key that belongs to no certificate here
// and a file that is not PEM at all.
#ifndef TESTCERTIFICATES_H
#define TESTCERTIFICATES_H

#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

class TestCertificates
{
public:
    // The openssl program, or empty when there is none.
    static QString openssl();

    // Makes every file; false and *error when anything failed.
    bool create(QString* error);

    QString caFile() const { return path("ca.pem"); }
    QString otherCaFile() const { return path("other-ca.pem"); }
    QString certFile() const { return path("server.pem"); }
    QString keyFile() const { return path("server.key"); }
    QString otherKeyFile() const { return path("other.key"); }
    QString garbageFile() const { return path("garbage.pem"); }
    QString missingFile() const { return path("missing.pem"); }
    QString path(const QString& name) const { return m_dir.filePath(name); }

private:
    bool run(const QStringList& arguments, QString* error);

    QTemporaryDir m_dir;
};

#endif // TESTCERTIFICATES_H
