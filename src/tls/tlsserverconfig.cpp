#include "tlsserverconfig.h"
#include "settings/tlsfiles.h"

#include <QtNetwork/QTcpSocket>

#if QT_CONFIG(ssl)
#  include <QtNetwork/QSslSocket>
#endif

TlsServerConfig::TlsServerConfig() = default;

bool TlsServerConfig::isAvailable(QString* why)
{
    return TlsFiles::isAvailable(why);
}

bool TlsServerConfig::load(const QString& certPath, const QString& keyPath, QString* error)
{
    clear();
#if QT_CONFIG(ssl)
    QList<QSslCertificate> chain;
    QSslKey key;
    if (!TlsFiles::read(certPath, keyPath, &chain, &key, error))
        return false;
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
    return isAvailable(error);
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
        // The socket takes the settings as they are now; a later load() or clear() does not change
        // them.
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
    // The cast gives null for a plain QTcpSocket, which is left as it is.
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
    // Also true before startHandshake() was called. A plain socket has no handshake and gives
    // false.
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
    // On a QSslSocket this counts only the bytes not yet encrypted. With 1000 of those and 500
    // encrypted bytes still unsent, the result is 1500.
    qint64 queued = socket->bytesToWrite();
#if QT_CONFIG(ssl)
    if (const auto* tls = qobject_cast<const QSslSocket*>(socket))
        queued += tls->encryptedBytesToWrite();
#endif
    return queued;
}
