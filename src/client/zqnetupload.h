// One upload over a data connection: connect, send every byte, close.
#ifndef ZQNETUPLOAD_H
#define ZQNETUPLOAD_H

#include <QtCore/QBuffer>
#include <QtCore/QByteArray>
#include <QtCore/QIODevice>

#include "zqnettransfer.h"

#include <memory>

// Reads the bytes from a device in chunks and writes them to the data
// connection, each next chunk read only when the socket has passed earlier
// ones on, so neither the socket nor this object holds more than a few chunks
// whatever the size of the upload. The connection is closed once every byte
// is written; that close is what tells the server the upload is complete. A
// device that ends before `size` bytes fails the upload. Exactly one of
// finished() and failed() is emitted.
class ZqNetUpload : public ZqNetTransfer
{
    Q_OBJECT
public:
    enum : int { ChunkSize = 64 * 1024, MaxBuffered = 4 * ChunkSize };

    // Sends `data`, held by the upload.
    ZqNetUpload(const QByteArray& data, int inactivityTimeoutMs, QObject* parent = nullptr);
    // Sends `size` bytes read from `device`, which is open for reading and is
    // neither owned nor closed by the upload; it must outlive it.
    ZqNetUpload(QIODevice* device, qint64 size, int inactivityTimeoutMs, QObject* parent = nullptr);
    // The bytes of the data, without the ticket (setTicket()), which goes
    // ahead of them.
    qint64 size() const { return m_size; }

Q_SIGNALS:
    void progress(qint64 sent, qint64 total);
    void finished(qint64 size);
    void failed(const QString& reason);

protected:
    void onConnected() override;
    void onBytesWritten(qint64 bytes) override;
    void onEncryptedBytesWritten(qint64 bytes) override;
    void onDisconnected() override;
    void onError(QAbstractSocket::SocketError err) override;
    void onTimeout() override;

private:
    void writeMore();
    void fail(const QString& reason);

    std::unique_ptr<QBuffer> m_buffer;   // the device of a QByteArray upload
    QIODevice* m_device;
    qint64 m_size;
    qint64 m_ticketLeft = 0;   // ticket bytes the socket has not passed on yet
    QByteArray m_chunk;        // one chunk read from the device
    qint64 m_handedOver = 0;   // bytes given to the socket
    qint64 m_written = 0;      // bytes the socket has passed on
    bool m_closing = false;
    bool m_connected = false;   // the data connection is up (over TLS: encrypted)
    bool m_done = false;
};

#endif // ZQNETUPLOAD_H
