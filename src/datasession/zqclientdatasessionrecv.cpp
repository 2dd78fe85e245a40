#include "zqclientdatasessionrecv.h"
#include "common/logline.h"
#include "protocol/zqvalue.h"
#include "tls/tlsserverconfig.h"

#include <QtCore/QDebug>

#include <climits>
#include <new>

zqClientDataSessionRecv::zqClientDataSessionRecv(const QString& clientName, qint64 id,
                                                 QObject* parent)
    : zqClientDataSession(clientName, id, parent)
{
    m_direction = ServerStatistics::Upload;
}

zqClientDataSessionRecv::~zqClientDataSessionRecv() = default;

void zqClientDataSessionRecv::startTransfer()
{
    m_received.clear();
    m_receivedCount = 0;
    m_expectedSize = ZqValue::dataSize(m_msgBody);
    m_tls = TlsServerConfig::isTls(m_socket);
}

void zqClientDataSessionRecv::slotReadyRead()
{
    const qint64 available = m_socket->bytesAvailable();
    if (available > 0) {
        const qint64 total = m_receivedCount + available;
        if (total <= qint64(m_expectedSize) && total <= MaxSize) {
            // Read straight into the buffer: one copy per byte, amortised growth.
            const int old = m_received.size();
            if (!grow(int(total)))
                return;
            const qint64 got = m_socket->read(m_received.data() + old, available);
            m_received.resize(old + int(qMax<qint64>(got, 0)));
            m_receivedCount = m_received.size();
        } else {
            // Past the announced size, or past what one byte array holds, the
            // upload can never be delivered: count what arrives, keep nothing.
            m_receivedCount += m_socket->skip(available);
            m_received = QByteArray();
        }
        noteTransferred(available);
    }
    restartTransferTimer();
    // Over TLS the upload is complete with its last announced byte. A
    // client that closes right after writing can have its connection reset
    // by the TLS 1.3 session tickets that reach it after its close, and a
    // reset drops what this end has not read yet; waiting for its close
    // would lose uploads that arrived whole.
    // The close is left to the event loop: this runs inside the socket's
    // own decrypting loop, which must not see its connection go under it.
    if (m_tls && !m_finished && !m_completionQueued && m_expectedSize > 0
        && m_receivedCount == qint64(m_expectedSize)) {
        m_completionQueued = true;
        QMetaObject::invokeMethod(this, "slotDisconnect", Qt::QueuedConnection);
    }
}

bool zqClientDataSessionRecv::grow(int size)
{
    // The one allocation a peer controls. Qt reports a failed allocation by
    // throwing, which must not leave the library: the upload is given up.
    try {
        m_received.resize(size);
        return true;
    } catch (const std::bad_alloc&) {
    }
    LogLine::critical("zqClientDataSessionRecv::slotReadyRead")
        << "Out of memory, could not hold " << size << " bytes";
    m_received = QByteArray();
    closeSession();
    return false;
}

void zqClientDataSessionRecv::slotDisconnect()
{
    if (m_finished) {
        closeSession();
        return;
    }
    m_finished = true;

    if (m_receivedCount == qint64(m_expectedSize) && m_received.size() == m_expectedSize) {
        auto bytes = QSharedPointer<QByteArray>::create(std::move(m_received));
        m_received = QByteArray();
        auto body = QSharedPointer<QJsonObject>::create(m_msgBody);
        m_delivered = true;
        Q_EMIT dataRecvEnd(m_clientName, bytes, body);
    } else {
        LogLine::warning("zqClientDataSessionRecv::slotDisconnect")
            << "Received incomplete data! Should receive: " << m_expectedSize
            << ". Actually received: " << int(qMin<qint64>(m_receivedCount, INT_MAX));
    }
    closeSession();
}

void zqClientDataSessionRecv::slotErrorHandler(QAbstractSocket::SocketError err)
{
    // What a TLS socket decrypted together with the peer's close.
    if (m_tls && m_socket && !m_closing && !m_finished && m_socket->bytesAvailable() > 0)
        slotReadyRead();
    switch (err) {
    case QAbstractSocket::ConnectionRefusedError:
    case QAbstractSocket::HostNotFoundError:
    case QAbstractSocket::AddressInUseError:
        LogLine::warning("zqClientDataSessionRecv::slotErrorHandler") << socketErrorText(err);
        break;
    case QAbstractSocket::RemoteHostClosedError:
        LogLine::debug("zqClientDataSessionRecv::slotErrorHandler") << socketErrorText(err);
        break;
    default:
        break;
    }
    closeSession();
}
