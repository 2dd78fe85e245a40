#include "zqclientdatasessionsend.h"
#include "tls/tlsserverconfig.h"

zqClientDataSessionSend::zqClientDataSessionSend(const QString& clientName, qint64 id,
                                                 QObject* parent)
    : zqClientDataSession(clientName, id, parent)
{
    m_direction = ServerStatistics::Offer;
}

zqClientDataSessionSend::~zqClientDataSessionSend() = default;

void zqClientDataSessionSend::setData(const QByteArray& data)
{
    m_data = data;
    m_totalSize = data.size();
    m_sentSize = 0;
}

void zqClientDataSessionSend::startTransfer()
{
    // Over TLS, bytesWritten() tells of bytes encrypted, not of bytes sent.
    m_tls = TlsServerConfig::isTls(m_socket);
    if (m_tls)
        connect(m_socket, SIGNAL(encryptedBytesWritten(qint64)),
                this, SLOT(slotEncryptedBytesWritten(qint64)));
    sendNextChunk();
}

void zqClientDataSessionSend::slotEncryptedBytesWritten(qint64)
{
    if (m_closing || m_ended)
        return;
    if (m_sentSize >= m_totalSize) {
        slotBytesWritten(0);
        return;
    }
    if (TlsServerConfig::queuedBytes(m_socket) <= MaxTlsQueued)
        sendNextChunk();
}

void zqClientDataSessionSend::sendNextChunk()
{
    if (m_sentSize >= m_totalSize) {
        closeSession();
        return;
    }
    const qint64 n = qMin<qint64>(m_totalSize - m_sentSize, ChunkSize);
    const qint64 written = m_socket->write(m_data.constData() + m_sentSize, n);
    if (written != -1) {
        m_sentSize += written;
        if (m_sentSize >= m_totalSize)
            m_data = QByteArray();   // the socket holds its own copy of the rest
    }
    restartTransferTimer();
}

// The reader of an offer has nothing to send: whatever it sends is dropped
// as it comes, so it cannot pile up in the socket's buffer for as long as
// the offer lasts.
void zqClientDataSessionSend::slotReadyRead()
{
    zqClientDataSession::slotReadyRead();
    if (m_socket)
        m_socket->skip(m_socket->bytesAvailable());
}

void zqClientDataSessionSend::slotBytesWritten(qint64 bytes)
{
    noteTransferred(bytes);
    if (m_sentSize < m_totalSize) {
        // Over TLS the bytes written are only encrypted: what the system has
        // not taken yet is bounded here, and encryptedBytesWritten() goes on.
        if (!m_tls || TlsServerConfig::queuedBytes(m_socket) <= MaxTlsQueued)
            sendNextChunk();
        return;
    }
    if (m_ended)
        return;
    // The end counts only once the socket has passed every byte on to the
    // system: closing earlier would throw away what still waits in its buffer.
    if (TlsServerConfig::queuedBytes(m_socket) > 0) {
        restartTransferTimer();
        return;
    }
    m_ended = true;
    m_delivered = true;
    Q_EMIT dataSendEnd();
    // Over TLS the client closes once it has every byte: a close from this
    // end can overtake the last records in the client's TLS layer. The
    // inactivity timeout still ends a client that never closes.
    if (m_tls && !m_closing && m_socket->state() == QAbstractSocket::ConnectedState) {
        stopRateChecks();
        restartTransferTimer();
        return;
    }
    closeSession();
}

void zqClientDataSessionSend::slotDisconnect()
{
    zqClientDataSession::slotDisconnect();
    if (m_tls && m_ended)
        closeSession();
}

void zqClientDataSessionSend::slotErrorHandler(QAbstractSocket::SocketError err)
{
    // The client's close after the last byte ends a TLS offer as planned.
    if (m_tls && m_ended) {
        closeSession();
        return;
    }
    zqClientDataSession::slotErrorHandler(err);
}

void zqClientDataSessionSend::slotTransferTimeout()
{
    if (m_tls && m_ended) {
        closeSession();
        return;
    }
    zqClientDataSession::slotTransferTimeout();
}
