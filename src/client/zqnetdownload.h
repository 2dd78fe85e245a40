// One offer fetched over a data connection: connect, read exactly N bytes.
#ifndef ZQNETDOWNLOAD_H
#define ZQNETDOWNLOAD_H

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>

#include "zqnettransfer.h"

// Reads the announced number of bytes straight into one buffer, or through a
// chunk buffer into a device given with setDevice(), and closes the
// connection. A connection that ends early, or a peer that sends more
// than announced, fails the transfer. Exactly one of finished() and failed()
// is emitted.
class ZqNetDownload : public ZqNetTransfer
{
    Q_OBJECT
public:
    ZqNetDownload(const QJsonObject& body, qint64 size, int inactivityTimeoutMs,
                  QObject* parent = nullptr);

    // Write the bytes to `device` (open for writing, not owned) as they
    // arrive instead of holding them; call it before start().
    void setDevice(QIODevice* device) { m_device = device; }
    QIODevice* device() const { return m_device; }
    QJsonObject body() const { return m_body; }
    qint64 size() const { return m_size; }
    qint64 received() const { return m_received; }
    // The bytes, once finished() has been emitted; leaves the download empty.
    // Empty when they went to a device.
    QByteArray takeData();

Q_SIGNALS:
    void progress(qint64 received, qint64 total);
    void finished(ZqNetDownload* download);
    void failed(ZqNetDownload* download, const QString& reason);

protected:
    void aboutToStart() override;
    void onConnected() override;
    void onBytesWritten(qint64 bytes) override;
    void onReadyRead() override;
    void onDisconnected() override;
    void onError(QAbstractSocket::SocketError err) override;
    void onTimeout() override;

private:
    void complete();
    void fail(const QString& reason);

    QJsonObject m_body;
    qint64 m_size;
    QByteArray m_data;         // the bytes, or one chunk on its way to m_device
    QIODevice* m_device = nullptr;
    qint64 m_received = 0;
    // An empty offer ends once the ticket has gone out.
    bool m_endsWithTicket = false;
    bool m_done = false;
};

#endif // ZQNETDOWNLOAD_H
