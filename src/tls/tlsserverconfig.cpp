#include "tlsserverconfig.h"

#include <QtCore/QFile>
#include <QtNetwork/QTcpSocket>

#if QT_CONFIG(ssl)
#  include <QtNetwork/QSslCertificate>
#  include <QtNetwork/QSslKey>
#  include <QtNetwork/QSslSocket>
#endif

#if QT_CONFIG(ssl) && defined(ZQ_HAVE_LIBCRYPTO)
#  include <openssl/bio.h>
#  include <openssl/err.h>
#  include <openssl/pem.h>
#  include <openssl/x509.h>
#endif

namespace {
#if QT_CONFIG(ssl)
// Qt cannot tell whether a private key belongs to a certificate; without the
// check a wrong pair would only show when the first handshake fails.
bool keyMatches(const QSslCertificate& certificate, const QByteArray& keyPem)
{
#  ifdef ZQ_HAVE_LIBCRYPTO
    const QByteArray certPem = certificate.toPem();
    BIO* certBio = BIO_new_mem_buf(certPem.constData(), certPem.size());
    BIO* keyBio = BIO_new_mem_buf(keyPem.constData(), keyPem.size());
    X509* x509 = certBio ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
    const bool matches = x509 && key && X509_check_private_key(x509, key) == 1;
    EVP_PKEY_free(key);
    X509_free(x509);
    BIO_free(keyBio);
    BIO_free(certBio);
    // What failed to parse stays out of the error queue Qt reads from.
    ERR_clear_error();
    return matches;
#  else
    Q_UNUSED(certificate)
    Q_UNUSED(keyPem)
    return true;
#  endif
}
#endif
}

TlsServerConfig::TlsServerConfig() = default;

bool TlsServerConfig::isAvailable(QString* why)
{
#if QT_CONFIG(ssl)
    if (QSslSocket::supportsSsl())
        return true;
    *why = QStringLiteral("TLS is not available: Qt could not load OpenSSL (built against %1)")
               .arg(QSslSocket::sslLibraryBuildVersionString());
    return false;
#else
    *why = QStringLiteral("TLS is not available: this build of Qt has no TLS support");
    return false;
#endif
}

bool TlsServerConfig::load(const QString& certPath, const QString& keyPath, QString* error)
{
    clear();
    if (!isAvailable(error))
        return false;
#if QT_CONFIG(ssl)
    if (certPath.isEmpty() || keyPath.isEmpty()) {
        *error = QStringLiteral("\"tls\" needs both \"cert\" and \"key\"");
        return false;
    }
    QFile certFile(certPath);
    if (!certFile.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("could not read the TLS certificate %1: %2").arg(certPath, certFile.errorString());
        return false;
    }
    const QList<QSslCertificate> chain = QSslCertificate::fromData(certFile.readAll(), QSsl::Pem);
    if (chain.isEmpty() || chain.first().isNull()) {
        *error = QStringLiteral("the TLS certificate %1 holds no PEM certificate").arg(certPath);
        return false;
    }
    QFile keyFile(keyPath);
    if (!keyFile.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("could not read the TLS key %1: %2").arg(keyPath, keyFile.errorString());
        return false;
    }
    const QByteArray keyPem = keyFile.readAll();
    QSslKey key(keyPem, QSsl::Ec, QSsl::Pem);
    if (key.isNull())
        key = QSslKey(keyPem, QSsl::Rsa, QSsl::Pem);
    if (key.isNull()) {
        *error = QStringLiteral("the TLS key %1 holds no unencrypted PEM private key (EC or RSA)").arg(keyPath);
        return false;
    }
    if (!keyMatches(chain.first(), keyPem)) {
        *error = QStringLiteral("the TLS key %1 does not belong to the certificate %2").arg(keyPath, certPath);
        return false;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_configuration = configuration;
    m_enabled = true;
    return true;
#else
    Q_UNUSED(certPath)
    Q_UNUSED(keyPath)
    return false;
#endif
}

void TlsServerConfig::clear()
{
    m_enabled = false;
#if QT_CONFIG(ssl)
    m_configuration = QSslConfiguration();
#endif
}

QTcpSocket* TlsServerConfig::newSocket(QObject* parent) const
{
#if QT_CONFIG(ssl)
    if (m_enabled) {
        auto* socket = new QSslSocket(parent);
        socket->setSslConfiguration(m_configuration);
        return socket;
    }
#endif
    return new QTcpSocket(parent);
}

void TlsServerConfig::startHandshake(QTcpSocket* socket) const
{
#if QT_CONFIG(ssl)
    if (!m_enabled)
        return;
    if (auto* tls = qobject_cast<QSslSocket*>(socket))
        tls->startServerEncryption();
#else
    Q_UNUSED(socket)
#endif
}

bool TlsServerConfig::isHandshaking(const QTcpSocket* socket)
{
#if QT_CONFIG(ssl)
    const auto* tls = qobject_cast<const QSslSocket*>(socket);
    return tls && !tls->isEncrypted();
#else
    Q_UNUSED(socket)
    return false;
#endif
}

bool TlsServerConfig::isTls(const QTcpSocket* socket)
{
#if QT_CONFIG(ssl)
    return qobject_cast<const QSslSocket*>(socket) != nullptr;
#else
    Q_UNUSED(socket)
    return false;
#endif
}

qint64 TlsServerConfig::queuedBytes(const QTcpSocket* socket)
{
    qint64 queued = socket->bytesToWrite();
#if QT_CONFIG(ssl)
    if (const auto* tls = qobject_cast<const QSslSocket*>(socket))
        queued += tls->encryptedBytesToWrite();
#endif
    return queued;
}
