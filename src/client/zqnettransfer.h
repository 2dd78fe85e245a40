// What an upload and a download share: one data connection, plain or TLS as
// the control connection speaks it, the ticket sent first on it, and its
// inactivity timer.
#ifndef ZQNETTRANSFER_H
#define ZQNETTRANSFER_H

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpSocket>

#include "zqnettls.h"

#include <memory>

class ZqNetTransfer : public QObject
{
    Q_OBJECT
public:
    ~ZqNetTransfer() override;

    // Bytes sent first on the data connection (the server's data ticket);
    // call it before start().
    void setTicket(const QByteArray& ticket) { m_ticket = ticket; }
    // TLS as the control connection speaks it, the server's certificate
    // checked against `peerName`; call it before start().
    void setTls(const ZqNetTls& tls, const QString& peerName);
    void start(const QHostAddress& host, quint16 port);

protected:
    ZqNetTransfer(int inactivityTimeoutMs, QObject* parent);

    // What the socket reports; the connection is up (over TLS: encrypted)
    // at onConnected(). Called from the socket's signals, never from the
    // destructor.
    virtual void onConnected() = 0;
    virtual void onDisconnected() = 0;
    virtual void onError(QAbstractSocket::SocketError err) = 0;
    virtual void onTimeout() = 0;
    virtual void onReadyRead() {}
    virtual void onBytesWritten(qint64) {}
    // Over TLS: the system took encrypted bytes, handshake bytes too.
    virtual void onEncryptedBytesWritten(qint64) {}
    // Just before the connection is made.
    virtual void aboutToStart() {}

    // A QSslSocket over TLS.
    std::unique_ptr<QTcpSocket> m_socket;
    ZqNetTls m_tls;
    QByteArray m_ticket;
    QTimer m_timer;

private:
    void makeSocket();

    QString m_peerName;
};

#endif // ZQNETTRANSFER_H
