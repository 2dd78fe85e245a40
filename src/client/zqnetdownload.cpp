#include "zqnetdownload.h"

#if QT_CONFIG(ssl)
#  include <QtNetwork/QSslSocket>
#endif

namespace {
// The announced size comes from the peer: grow towards it as bytes arrive
// rather than trusting it with one large allocation.
constexpr qint64 InitialReserve = 16 * 1024 * 1024;
constexpr int ChunkSize = 64 * 1024;
}

ZqNetDownload::ZqNetDownload(const QJsonObject& body, qint64 size, int inactivityTimeoutMs,
                             QObject* parent)
    : QObject(parent)
    , m_body(body)
    , m_size(size)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(inactivityTimeoutMs);
    connect(&m_timer, &QTimer::timeout, this, &ZqNetDownload::slotTimeout);
    makeSocket();
}

ZqNetDownload::~ZqNetDownload()
{
    QObject::disconnect(m_socket.get(), nullptr, this, nullptr);
    m_socket->abort();
}

void ZqNetDownload::start(const QHostAddress& host, quint16 port)
{
    if (!m_device)
        m_data.reserve(int(qMin(m_size, InitialReserve)));
    m_timer.start();
    m_tls.connectSocket(m_socket.get(), host.toString(), port, m_peerName);
}

void ZqNetDownload::slotConnected()
{
    m_timer.start();
    if (!m_ticket.isEmpty()) {
        if (m_socket->write(m_ticket) != m_ticket.size()) {
            fail(QStringLiteral("could not write to the data connection: %1").arg(m_socket->errorString()));
            return;
        }
        // An empty offer ends once the ticket has gone out: the server
        // checks it and closes.
        if (m_size == 0)
            connect(m_socket.get(), &QTcpSocket::bytesWritten, this, &ZqNetDownload::slotBytesWritten);
        return;
    }
    if (m_size == 0)
        complete();
}

void ZqNetDownload::slotBytesWritten()
{
    if (!m_done && m_socket->bytesToWrite() == 0)
        complete();
}

void ZqNetDownload::slotReadyRead()
{
    if (m_done)
        return;
    const qint64 available = m_socket->bytesAvailable();
    if (available <= 0)
        return;
    if (m_received + available > m_size) {
        fail(QStringLiteral("the server sent more than the %1 bytes it announced").arg(m_size));
        return;
    }
    if (m_device) {
        // One chunk at a time: memory stays bounded whatever the size.
        qint64 left = available;
        while (left > 0) {
            const int n = int(qMin<qint64>(left, ChunkSize));
            m_data.resize(n);
            const qint64 got = m_socket->read(m_data.data(), n);
            if (got <= 0)
                break;
            if (m_device->write(m_data.constData(), got) != got) {
                fail(QStringLiteral("could not write the data: %1").arg(m_device->errorString()));
                return;
            }
            m_received += got;
            left -= got;
        }
    } else {
        const qint64 have = m_data.size();
        m_data.resize(int(have + available));
        const qint64 got = m_socket->read(m_data.data() + have, available);
        m_data.resize(int(have + qMax<qint64>(got, 0)));
        m_received = m_data.size();
    }
    m_timer.start();
    Q_EMIT progress(m_received, m_size);
    if (m_received == m_size)
        complete();
}

void ZqNetDownload::slotDisconnected()
{
    if (m_done)
        return;
    // Bytes that arrived together with the close may still wait unread.
    slotReadyRead();
    if (!m_done)
        fail(QStringLiteral("the data connection closed after %1 of %2 bytes")
                 .arg(m_received).arg(m_size));
}

void ZqNetDownload::slotError(QAbstractSocket::SocketError err)
{
    if (m_done)
        return;
    if (err == QAbstractSocket::RemoteHostClosedError) {
        slotDisconnected();
        return;
    }
    fail(QStringLiteral("data connection: %1").arg(m_socket->errorString()));
}

void ZqNetDownload::slotTimeout()
{
    fail(QStringLiteral("the data connection made no progress for %1 ms").arg(m_timer.interval()));
}

void ZqNetDownload::complete()
{
    m_done = true;
    m_timer.stop();
    QObject::disconnect(m_socket.get(), nullptr, this, nullptr);
    m_socket->abort();
    Q_EMIT finished(this);
}

void ZqNetDownload::fail(const QString& reason)
{
    if (m_done)
        return;
    m_done = true;
    m_timer.stop();
    QObject::disconnect(m_socket.get(), nullptr, this, nullptr);
    m_socket->abort();
    Q_EMIT failed(this, reason);
}

QByteArray ZqNetDownload::takeData()
{
    QByteArray data = std::move(m_data);
    m_data = QByteArray();
    return data;
}

void ZqNetDownload::makeSocket()
{
    if (m_socket) {
        QObject::disconnect(m_socket.get(), nullptr, this, nullptr);
        m_socket.release()->deleteLater();
    }
    m_socket.reset(m_tls.newSocket(this));
    QTcpSocket* socket = m_socket.get();
#if QT_CONFIG(ssl)
    // Over TLS the connection is up once the handshake is done.
    if (auto* tls = qobject_cast<QSslSocket*>(socket))
        connect(tls, &QSslSocket::encrypted, this, &ZqNetDownload::slotConnected);
    else
#endif
        connect(socket, &QTcpSocket::connected, this, &ZqNetDownload::slotConnected);
    connect(socket, &QTcpSocket::readyRead, this, &ZqNetDownload::slotReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, &ZqNetDownload::slotDisconnected);
    connect(socket, &QTcpSocket::errorOccurred, this, &ZqNetDownload::slotError);
}

void ZqNetDownload::setTls(const ZqNetTls& tls, const QString& peerName)
{
    m_tls = tls;
    m_peerName = peerName;
    if (tls.enabled)
        makeSocket();
}
