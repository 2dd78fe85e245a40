// What the listeners need to speak TLS: the server's certificate and key.
#ifndef TLSSERVERCONFIG_H
#define TLSSERVERCONFIG_H

#include "common/tlssocket.h"

#include <QtCore/QString>
#include <QtNetwork/qtnetworkglobal.h>

#if QT_CONFIG(ssl)
#  include <QtNetwork/QSslConfiguration>
#endif

class QObject;
class QTcpSocket;

// Off until load() succeeds. While off, newSocket() makes a plain QTcpSocket
// and nothing of Qt's TLS support is touched, so a server without a "tls"
// key costs what it always did.
class TlsServerConfig
{
public:
    TlsServerConfig();

    // Whether this build, and the OpenSSL found at run time, can speak TLS;
    // *why says what is missing when not.
    static bool isAvailable(QString* why) { return TlsSocket::isAvailable(why); }

    // Reads the PEM certificate (chain) and private key and checks that they
    // belong together. False, the configuration off and *error set when
    // anything is wrong; it never leaves TLS half set up.
    bool load(const QString& certPath, const QString& keyPath, QString* error);
    void clear();
    bool isEnabled() const { return m_enabled; }

    // A socket for one accepted connection: a QSslSocket set up for the
    // server side of the handshake when enabled, a QTcpSocket otherwise.
    QTcpSocket* newSocket(QObject* parent) const;
    // Begins the server side of the handshake on a socket from newSocket()
    // that has adopted its descriptor; does nothing while off.
    void startHandshake(QTcpSocket* socket) const;
    // True when `socket` still has its handshake ahead of it.
    static bool isHandshaking(const QTcpSocket* socket);
    static bool isTls(const QTcpSocket* socket) { return TlsSocket::isTls(socket); }
    // What the socket still holds to send: for TLS also the encrypted bytes
    // that the system has not taken yet.
    static qint64 queuedBytes(const QTcpSocket* socket) { return TlsSocket::queuedBytes(socket); }

private:
    bool m_enabled = false;
#if QT_CONFIG(ssl)
    QSslConfiguration m_configuration;
#endif
};

#endif // TLSSERVERCONFIG_H
