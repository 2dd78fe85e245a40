#include "zqnettransfer.h"

#if QT_CONFIG(ssl)
#  include <QtNetwork/QSslSocket>
#endif

ZqNetTransfer::ZqNetTransfer(int inactivityTimeoutMs, QObject* parent)
    : QObject(parent)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(inactivityTimeoutMs);
    connect(&m_timer, &QTimer::timeout, this, [this] { onTimeout(); });
    makeSocket();
}

ZqNetTransfer::~ZqNetTransfer()
{
    QObject::disconnect(m_socket.get(), nullptr, this, nullptr);
    m_socket->abort();
}

void ZqNetTransfer::setTls(const ZqNetTls& tls, const QString& peerName)
{
    m_tls = tls;
    m_peerName = peerName;
    if (tls.enabled)
        makeSocket();
}

void ZqNetTransfer::start(const QHostAddress& host, quint16 port)
{
    aboutToStart();
    m_timer.start();
    m_tls.connectSocket(m_socket.get(), host.toString(), port, m_peerName);
}

void ZqNetTransfer::makeSocket()
{
    ZqNetTls::Handlers handlers;
    handlers.up = [this] { onConnected(); };
    handlers.disconnected = [this] { onDisconnected(); };
    handlers.error = [this](QAbstractSocket::SocketError err) { onError(err); };
    m_tls.renewSocket(&m_socket, this, handlers);
    QTcpSocket* socket = m_socket.get();
    connect(socket, &QTcpSocket::readyRead, this, [this] { onReadyRead(); });
    connect(socket, &QTcpSocket::bytesWritten, this, [this](qint64 bytes) { onBytesWritten(bytes); });
#if QT_CONFIG(ssl)
    // bytesWritten() tells of bytes encrypted; room in the buffer comes when
    // the system takes them.
    if (auto* tls = qobject_cast<QSslSocket*>(socket))
        connect(tls, &QSslSocket::encryptedBytesWritten, this,
                [this](qint64 bytes) { onEncryptedBytesWritten(bytes); });
#endif
}
