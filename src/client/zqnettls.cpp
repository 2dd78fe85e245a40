#include "zqnettls.h"

#include <QtCore/QFile>
#include <QtNetwork/QTcpSocket>

#if QT_CONFIG(ssl)
#  include <QtNetwork/QSslConfiguration>
#  include <QtNetwork/QSslSocket>
#endif

bool ZqNetTls::prepare(QString* error)
{
    if (!enabled)
        return true;
    if (!TlsSocket::isAvailable(error))
        return false;
#if QT_CONFIG(ssl)
    m_caCertificates.clear();
    if (caFile.isEmpty())
        return true;
    QFile file(caFile);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("could not read the CA file %1: %2").arg(caFile, file.errorString());
        return false;
    }
    m_caCertificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (m_caCertificates.isEmpty()) {
        *error = QStringLiteral("the CA file %1 holds no PEM certificate").arg(caFile);
        return false;
    }
    return true;
#else
    return false;
#endif
}

QTcpSocket* ZqNetTls::newSocket(QObject* parent) const
{
    QTcpSocket* socket = TlsSocket::newSocket(parent, enabled);
#if QT_CONFIG(ssl)
    if (auto* tls = qobject_cast<QSslSocket*>(socket)) {
        QSslConfiguration configuration = tls->sslConfiguration();
        configuration.setProtocol(QSsl::TlsV1_2OrLater);
        configuration.setPeerVerifyMode(insecure ? QSslSocket::VerifyNone : QSslSocket::VerifyPeer);
        if (!m_caCertificates.isEmpty())
            configuration.setCaCertificates(m_caCertificates);
        tls->setSslConfiguration(configuration);
    }
#endif
    return socket;
}

void ZqNetTls::renewSocket(std::unique_ptr<QTcpSocket>* socket, QObject* context, const Handlers& handlers) const
{
    if (*socket) {
        QObject::disconnect(socket->get(), nullptr, context, nullptr);
        socket->release()->deleteLater();
    }
    socket->reset(newSocket(context));
    QTcpSocket* fresh = socket->get();
    // First the TCP connection, then, on a plain socket, the same signal as
    // the connection being up.
    if (handlers.tcpConnected)
        QObject::connect(fresh, &QTcpSocket::connected, context, handlers.tcpConnected);
    if (handlers.up) {
#if QT_CONFIG(ssl)
        if (auto* tls = qobject_cast<QSslSocket*>(fresh))
            QObject::connect(tls, &QSslSocket::encrypted, context, handlers.up);
        else
#endif
            QObject::connect(fresh, &QTcpSocket::connected, context, handlers.up);
    }
    if (handlers.disconnected)
        QObject::connect(fresh, &QTcpSocket::disconnected, context, handlers.disconnected);
    if (handlers.error)
        QObject::connect(fresh, &QTcpSocket::errorOccurred, context, handlers.error);
}

void ZqNetTls::connectSocket(QTcpSocket* socket, const QString& host, quint16 port,
                             const QString& peerName) const
{
#if QT_CONFIG(ssl)
    if (auto* tls = qobject_cast<QSslSocket*>(socket)) {
        // peerName is passed separately because host may be a bare IP address, as in
        // ZqNetUpload::start(), which the certificate need not name.
        tls->connectToHostEncrypted(host, port, peerName);
        return;
    }
#else
    Q_UNUSED(peerName)
#endif
    socket->connectToHost(host, port);
}
