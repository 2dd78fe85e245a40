// One offer fetched over a data connection: connect, read exactly N bytes.
#ifndef ZQNETDOWNLOAD_H
#define ZQNETDOWNLOAD_H

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QObject>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpSocket>

#include "zqnettls.h"

#include <memory>

// Reads the announced number of bytes straight into one buffer, or through a
// chunk buffer into a device given with setDevice(), and closes the
// connection. A connection that ends early, or a peer that sends more
// than announced, fails the transfer. Exactly one of finished() and failed()
// is emitted.
class ZqNetDownload : public QObject
{
    Q_OBJECT
public:
    ZqNetDownload(const QJsonObject& body, qint64 size, int inactivityTimeoutMs,
                  QObject* parent = nullptr);
    ~ZqNetDownload() override;

    // Write the bytes to `device` (open for writing, not owned) as they
    // arrive instead of holding them; call it before start().
    void setDevice(QIODevice* device) { m_device = device; }
    QIODevice* device() const { return m_device; }
    // Bytes sent first on the data connection (the server's data ticket);
    // call it before start().
    void setTicket(const QByteArray& ticket) { m_ticket = ticket; }
    // TLS as the control connection speaks it, the server's certificate
    // checked against `peerName`; call it before start().
    void setTls(const ZqNetTls& tls, const QString& peerName);
    void start(const QHostAddress& host, quint16 port);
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

private Q_SLOTS:
    void slotConnected();
    void slotBytesWritten();
    void slotReadyRead();
    void slotDisconnected();
    void slotError(QAbstractSocket::SocketError err);
    void slotTimeout();

private:
    void makeSocket();
    void complete();
    void fail(const QString& reason);

    QJsonObject m_body;
    qint64 m_size;
    QByteArray m_data;         // the bytes, or one chunk on its way to m_device
    QIODevice* m_device = nullptr;
    QByteArray m_ticket;
    qint64 m_received = 0;
    bool m_done = false;
    // A QSslSocket over TLS.
    std::unique_ptr<QTcpSocket> m_socket;
    ZqNetTls m_tls;
    QString m_peerName;
    QTimer m_timer;
};

#endif // ZQNETDOWNLOAD_H
