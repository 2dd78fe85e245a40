// How the client's connections speak TLS: one set of settings for the control
// connection and every data connection.
#ifndef ZQNETTLS_H
#define ZQNETTLS_H

#include "common/tlssocket.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtNetwork/QAbstractSocket>
#include <QtNetwork/qtnetworkglobal.h>

#include <functional>
#include <memory>

#if QT_CONFIG(ssl)
#  include <QtNetwork/QSslCertificate>
#endif

class QObject;
class QTcpSocket;

class ZqNetTls
{
public:
    static bool isAvailable() { return TlsSocket::isAvailable(); }

    bool enabled = false;
    // No check of the server's certificate at all.
    bool insecure = false;
    // PEM file of the CA certificates the server's certificate must chain to;
    // empty: the system's.
    QString caFile;

    // Reads caFile; false and *error when TLS is unavailable or the file
    // holds no certificate. Call before connecting.
    bool prepare(QString* error);

    // A QSslSocket when enabled, a QTcpSocket otherwise.
    QTcpSocket* newSocket(QObject* parent) const;

    // What a connection's owner hears of its socket; each may be empty.
    struct Handlers
    {
        std::function<void()> tcpConnected;   // the TCP connection is up
        std::function<void()> up;             // the connection is usable: over TLS, encrypted
        std::function<void()> disconnected;
        std::function<void(QAbstractSocket::SocketError)> error;
    };
    // Puts a new socket from newSocket(), a child of `context`, in *socket
    // and connects `handlers` to it with `context` as their context. The old
    // socket, whose signal may be being handled right now, is cut off and
    // goes later.
    void renewSocket(std::unique_ptr<QTcpSocket>* socket, QObject* context, const Handlers& handlers) const;
    // Connects `socket` (from newSocket()) to host:port; with TLS the
    // server's certificate is checked against `peerName`.
    void connectSocket(QTcpSocket* socket, const QString& host, quint16 port,
                       const QString& peerName) const;

    // Whether `socket` (from newSocket()) speaks TLS.
    static bool isTls(const QTcpSocket* socket) { return TlsSocket::isTls(socket); }
    // What the socket still holds to send; over TLS also the encrypted
    // bytes that the system has not taken yet.
    static qint64 queuedBytes(const QTcpSocket* socket) { return TlsSocket::queuedBytes(socket); }

private:
#if QT_CONFIG(ssl)
    QList<QSslCertificate> m_caCertificates;
#endif
};

#endif // ZQNETTLS_H
