#include "zqnetupload.h"

ZqNetUpload::ZqNetUpload(const QByteArray& data, int inactivityTimeoutMs, QObject* parent)
    : QObject(parent)
    , m_data(data)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(inactivityTimeoutMs);
    connect(&m_timer, &QTimer::timeout, this, &ZqNetUpload::slotTimeout);
    connect(&m_socket, &QTcpSocket::connected, this, &ZqNetUpload::slotConnected);
    connect(&m_socket, &QTcpSocket::bytesWritten, this, &ZqNetUpload::slotBytesWritten);
    connect(&m_socket, &QTcpSocket::disconnected, this, &ZqNetUpload::slotDisconnected);
    connect(&m_socket, &QTcpSocket::errorOccurred, this, &ZqNetUpload::slotError);
}

ZqNetUpload::~ZqNetUpload()
{
    QObject::disconnect(&m_socket, nullptr, this, nullptr);
    m_socket.abort();
}

void ZqNetUpload::start(const QHostAddress& host, quint16 port)
{
    m_timer.start();
    m_socket.connectToHost(host, port);
}

void ZqNetUpload::slotConnected()
{
    m_timer.start();
    writeMore();
}

void ZqNetUpload::writeMore()
{
    const qint64 total = m_data.size();
    while (m_handedOver < total && m_socket.bytesToWrite() < MaxBuffered) {
        const qint64 n = qMin<qint64>(ChunkSize, total - m_handedOver);
        const qint64 written = m_socket.write(m_data.constData() + m_handedOver, n);
        if (written <= 0) {
            fail(QStringLiteral("could not write to the data connection: %1")
                     .arg(m_socket.errorString()));
            return;
        }
        m_handedOver += written;
    }
    if (m_handedOver == total && m_socket.bytesToWrite() == 0 && !m_closing) {
        // Everything is with the system: closing our end ends the upload.
        m_closing = true;
        m_socket.disconnectFromHost();
    }
}

void ZqNetUpload::slotBytesWritten(qint64 bytes)
{
    m_written += bytes;
    m_timer.start();
    Q_EMIT progress(m_written, m_data.size());
    if (!m_done)
        writeMore();
}

void ZqNetUpload::slotDisconnected()
{
    if (m_done)
        return;
    if (m_closing && m_written == m_data.size()) {
        m_done = true;
        m_timer.stop();
        Q_EMIT finished(m_data.size());
        return;
    }
    fail(QStringLiteral("the data connection closed after %1 of %2 bytes")
             .arg(m_written).arg(m_data.size()));
}

void ZqNetUpload::slotError(QAbstractSocket::SocketError err)
{
    // The server may close its end as soon as it has the bytes; once ours is
    // closing that is the normal end, reported by slotDisconnected.
    if (m_closing && err == QAbstractSocket::RemoteHostClosedError)
        return;
    fail(QStringLiteral("data connection: %1").arg(m_socket.errorString()));
}

void ZqNetUpload::slotTimeout()
{
    fail(QStringLiteral("the data connection made no progress for %1 ms").arg(m_timer.interval()));
}

void ZqNetUpload::fail(const QString& reason)
{
    if (m_done)
        return;
    m_done = true;
    m_timer.stop();
    m_socket.abort();
    Q_EMIT failed(reason);
}
