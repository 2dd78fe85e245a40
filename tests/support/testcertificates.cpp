#include "testcertificates.h"

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>

QString TestCertificates::openssl()
{
    return QStandardPaths::findExecutable(QStringLiteral("openssl"));
}

bool TestCertificates::run(const QStringList& arguments, QString* error)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(openssl(), arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        *error = QStringLiteral("openssl %1 failed: %2")
                     .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

bool TestCertificates::create(QString* error)
{
    if (!m_dir.isValid()) {
        *error = QStringLiteral("no temporary directory");
        return false;
    }
    if (openssl().isEmpty()) {
        *error = QStringLiteral("no openssl program");
        return false;
    }
    const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    const QStringList ca{"-addext", "basicConstraints=critical,CA:TRUE",
                         "-addext", "keyUsage=critical,keyCertSign,cRLSign"};
    QFile extensions(path("server.ext"));
    if (!extensions.open(QIODevice::WriteOnly)
        || extensions.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                            "extendedKeyUsage=serverAuth\n") < 0) {
        *error = QStringLiteral("could not write %1").arg(extensions.fileName());
        return false;
    }
    extensions.close();
    QFile garbage(garbageFile());
    if (!garbage.open(QIODevice::WriteOnly)
        || garbage.write("-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n") < 0) {
        *error = QStringLiteral("could not write %1").arg(garbage.fileName());
        return false;
    }
    garbage.close();
    return run(QStringList{"req", "-x509"} + ec + ca
                   + QStringList{"-keyout", path("ca.key"), "-out", caFile(), "-days", "3650",
                                 "-subj", "/CN=zq test CA"},
               error)
        && run(QStringList{"req", "-x509"} + ec + ca
                   + QStringList{"-keyout", path("other-ca.key"), "-out", otherCaFile(), "-days",
                                 "3650", "-subj", "/CN=zq other CA"},
               error)
        && run(QStringList{"req"} + ec
                   + QStringList{"-keyout", keyFile(), "-out", path("server.csr"), "-subj",
                                 "/CN=localhost"},
               error)
        && run({"x509", "-req", "-in", path("server.csr"), "-CA", caFile(), "-CAkey", path("ca.key"),
                "-CAcreateserial", "-out", certFile(), "-days", "3650", "-extfile", path("server.ext")},
               error)
        && run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out",
                otherKeyFile()},
               error);
}
