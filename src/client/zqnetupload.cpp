#include "zqnetupload.h"

ZqNetUpload::ZqNetUpload(const QByteArray& data, int inactivityTimeoutMs, QObject* parent)
    : ZqNetTransfer(inactivityTimeoutMs, parent)
    , m_buffer(new QBuffer)
    , m_device(m_buffer.get())
    , m_size(data.size())
{
    m_buffer->setData(data);
    m_buffer->open(QIODevice::ReadOnly);
}

ZqNetUpload::ZqNetUpload(QIODevice* device, qint64 size, int inactivityTimeoutMs, QObject* parent)
    : ZqNetTransfer(inactivityTimeoutMs, parent)
    , m_device(device)
    , m_size(size)
{
}

void ZqNetUpload::onConnected()
{
    m_connected = true;
    m_timer.start();
    if (!m_ticket.isEmpty()) {
        if (m_socket->write(m_ticket) != m_ticket.size()) {
            fail(QStringLiteral("could not write to the data connection: %1").arg(m_socket->errorString()));
            return;
        }
        m_ticketLeft = m_ticket.size();
    }
    writeMore();
}

void ZqNetUpload::writeMore()
{
    const qint64 total = m_size;
    while (m_handedOver < total && ZqNetTls::queuedBytes(m_socket.get()) < MaxBuffered) {
        const int n = int(qMin<qint64>(ChunkSize, total - m_handedOver));
        m_chunk.resize(n);
        const qint64 got = m_device->read(m_chunk.data(), n);
        if (got <= 0) {
            fail(got < 0 ? QStringLiteral("could not read the data: %1").arg(m_device->errorString())
                         : QStringLiteral("the data ended after %1 of %2 bytes")
                               .arg(m_handedOver).arg(total));
            return;
        }
        const qint64 written = m_socket->write(m_chunk.constData(), got);
        if (written != got) {
            fail(QStringLiteral("could not write to the data connection: %1")
                     .arg(m_socket->errorString()));
            return;
        }
        m_handedOver += written;
    }
    if (m_handedOver == total && m_socket->bytesToWrite() == 0 && !m_closing) {
        // Everything is with the system: closing our end ends the upload.
        // Over TLS the server closes once it has the last byte; closing
        // first could see the connection reset, with bytes still unsent,
        // by TLS 1.3 session tickets that arrive after the close.
        m_closing = true;
        if (!m_tls.enabled)
            m_socket->disconnectFromHost();
    }
}

void ZqNetUpload::onBytesWritten(qint64 bytes)
{
    const qint64 ticketBytes = qMin(bytes, m_ticketLeft);
    m_ticketLeft -= ticketBytes;
    m_written += bytes - ticketBytes;
    m_timer.start();
    Q_EMIT progress(m_written, m_size);
    if (!m_done)
        writeMore();
}

void ZqNetUpload::onEncryptedBytesWritten(qint64)
{
    m_timer.start();
    // The handshake's own bytes count here too: nothing of the data goes
    // before the handshake is done, and the ticket has gone first.
    if (!m_done && m_connected && m_socket->state() == QAbstractSocket::ConnectedState)
        writeMore();
}

void ZqNetUpload::onDisconnected()
{
    if (m_done)
        return;
    if (m_closing && m_written == m_size) {
        m_done = true;
        m_timer.stop();
        Q_EMIT finished(m_size);
        return;
    }
    fail(QStringLiteral("the data connection closed after %1 of %2 bytes")
             .arg(m_written).arg(m_size));
}

void ZqNetUpload::onError(QAbstractSocket::SocketError err)
{
    // The server may close its end as soon as it has the bytes; once ours is
    // closing that is the normal end, reported by slotDisconnected.
    if (m_closing && err == QAbstractSocket::RemoteHostClosedError)
        return;
    fail(QStringLiteral("data connection: %1").arg(m_socket->errorString()));
}

void ZqNetUpload::onTimeout()
{
    fail(QStringLiteral("the data connection made no progress for %1 ms").arg(m_timer.interval()));
}

void ZqNetUpload::fail(const QString& reason)
{
    if (m_done)
        return;
    m_done = true;
    m_timer.stop();
    m_socket->abort();
    Q_EMIT failed(reason);
}
