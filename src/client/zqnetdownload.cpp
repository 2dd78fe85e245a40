#include "zqnetdownload.h"

namespace {
// The announced size comes from the peer: grow towards it as bytes arrive
// rather than trusting it with one large allocation.
constexpr qint64 InitialReserve = 16 * 1024 * 1024;
constexpr int ChunkSize = 64 * 1024;
}

ZqNetDownload::ZqNetDownload(const QJsonObject& body, qint64 size, int inactivityTimeoutMs,
                             QObject* parent)
    : ZqNetTransfer(inactivityTimeoutMs, parent)
    , m_body(body)
    , m_size(size)
{
}

void ZqNetDownload::aboutToStart()
{
    if (!m_device)
        m_data.reserve(int(qMin(m_size, InitialReserve)));
}

void ZqNetDownload::onConnected()
{
    m_timer.start();
    if (!m_ticket.isEmpty()) {
        if (m_socket->write(m_ticket) != m_ticket.size()) {
            fail(QStringLiteral("could not write to the data connection: %1").arg(m_socket->errorString()));
            return;
        }
        // An empty offer ends once the ticket has gone out: the server
        // checks it and closes.
        m_endsWithTicket = m_size == 0;
        return;
    }
    if (m_size == 0)
        complete();
}

void ZqNetDownload::onBytesWritten(qint64)
{
    if (m_endsWithTicket && !m_done && m_socket->bytesToWrite() == 0)
        complete();
}

void ZqNetDownload::onReadyRead()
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

void ZqNetDownload::onDisconnected()
{
    if (m_done)
        return;
    // Bytes that arrived together with the close may still wait unread.
    onReadyRead();
    if (!m_done)
        fail(QStringLiteral("the data connection closed after %1 of %2 bytes")
                 .arg(m_received).arg(m_size));
}

void ZqNetDownload::onError(QAbstractSocket::SocketError err)
{
    if (m_done)
        return;
    if (err == QAbstractSocket::RemoteHostClosedError) {
        onDisconnected();
        return;
    }
    fail(QStringLiteral("data connection: %1").arg(m_socket->errorString()));
}

void ZqNetDownload::onTimeout()
{
    fail(QStringLiteral("the data connection made no progress for %1 ms").arg(m_timer.interval()));
}

void ZqNetDownload::complete()
{
    m_done = true;
    m_timer.stop();
    // Keeps the signals of abort() from re-entering the slots.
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
