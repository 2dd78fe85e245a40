// The sending end of an offer.
#ifndef ZQCLIENTDATASESSIONSEND_H
#define ZQCLIENTDATASESSIONSEND_H

#include "zqclientdatasession.h"

// Streams the host's bytes to the client that connects, one chunk of at most
// 8192 bytes per written-bytes notification, and emits dataSendEnd() once the
// last chunk has left the socket's own buffer.
class zqClientDataSessionSend : public zqClientDataSession
{
    Q_OBJECT
public:
    // Over TLS, the most bytes held for sending before the next chunk waits.
    enum : int { MaxTlsQueued = 32 * ChunkSize };

    zqClientDataSessionSend(const QString& clientName, qint64 id, QObject* parent);
    ~zqClientDataSessionSend() override;

    // The bytes are shared, not copied: QByteArray detaches when either side
    // changes its copy, so the caller's later changes never reach the session.
    void setData(const QByteArray& data);
    void sendNextChunk();

    qint64 totalSize() const { return m_totalSize; }
    qint64 sentSize() const { return m_sentSize; }

Q_SIGNALS:
    void dataSendEnd();

public Q_SLOTS:
    void slotReadyRead() override;
    void slotBytesWritten(qint64) override;
    void slotDisconnect() override;
    void slotErrorHandler(QAbstractSocket::SocketError err) override;
    void slotTransferTimeout() override;
    // TLS: the system took encrypted bytes; the end may have come.
    void slotEncryptedBytesWritten(qint64);

protected:
    void startTransfer() override;

private:
    // Handed-over bytes are not removed from m_data: the next chunk starts at
    // m_sentSize, so a transfer of N bytes costs O(N).
    QByteArray m_data;
    qint64 m_totalSize = 0;
    qint64 m_sentSize = 0;
    bool m_ended = false;
    bool m_tls = false;
};

#endif // ZQCLIENTDATASESSIONSEND_H
