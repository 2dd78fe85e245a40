// One upload over a data connection: connect, send every byte, close.
#ifndef ZQNETUPLOAD_H
#define ZQNETUPLOAD_H

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpSocket>

// Writes the bytes in chunks, each next chunk handed to the socket only when
// it has passed earlier ones on, so the socket never buffers more than a few
// chunks whatever the size of the upload. The connection is closed once
// every byte is written; that close is what tells the server the upload is
// complete. Exactly one of finished() and failed() is emitted.
class ZqNetUpload : public QObject
{
    Q_OBJECT
public:
    enum : int { ChunkSize = 64 * 1024, MaxBuffered = 4 * ChunkSize };

    ZqNetUpload(const QByteArray& data, int inactivityTimeoutMs, QObject* parent = nullptr);
    ~ZqNetUpload() override;

    void start(const QHostAddress& host, quint16 port);
    qint64 size() const { return m_data.size(); }

Q_SIGNALS:
    void progress(qint64 sent, qint64 total);
    void finished(qint64 size);
    void failed(const QString& reason);

private Q_SLOTS:
    void slotConnected();
    void slotBytesWritten(qint64 bytes);
    void slotDisconnected();
    void slotError(QAbstractSocket::SocketError err);
    void slotTimeout();

private:
    void writeMore();
    void fail(const QString& reason);

    QByteArray m_data;
    qint64 m_handedOver = 0;   // bytes given to the socket
    qint64 m_written = 0;      // bytes the socket has passed on
    bool m_closing = false;
    bool m_done = false;
    QTcpSocket m_socket;
    QTimer m_timer;
};

#endif // ZQNETUPLOAD_H
