// The listener of one data port.
#ifndef TLSDATALISTENER_H
#define TLSDATALISTENER_H

#include "common/serverstatistics.h"
#include "settings/settingsschema.h"

#include <QtCore/QSet>
#include <QtNetwork/QAbstractSocket>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>

class TlsServerConfig;
class QTcpSocket;

// A QTcpServer that, once given an enabled TLS configuration, hands out only
// connections whose handshake is done: each one is taken, encrypted, and
// only then queued as a pending connection with newConnection() emitted.
// A failed handshake is logged and its connection closed. Without TLS it is
// a plain QTcpServer.
//
// newConnection() is emitted inside the socket's own encrypted() signal:
// a receiver that turns the connection away must use deleteLater(), never
// delete, since Qt goes on using the socket after the signal.
class TlsDataListener : public QTcpServer
{
    Q_OBJECT
public:
    // Handshakes under way at once; connections beyond that are closed.
    enum : int { DefaultMaxHandshakes = SettingDefaults::MaxTlsHandshakes };

    explicit TlsDataListener(QObject* parent = nullptr);
    ~TlsDataListener() override;

    // `config` must outlive the listener; null or disabled means plain TCP.
    void setTls(const TlsServerConfig* config) { m_tls = config; }
    void setMaxHandshakes(int count) { m_maxHandshakes = qMax(1, count); }
    // Where refused connections are counted; null counts nothing.
    void setStatistics(ServerStatistics* statistics) { m_statistics = statistics; }
    // With TLS, a connection from any address but `address` (IPv4-mapped
    // IPv6 addresses compare by their IPv4 form) is closed at once, before
    // a handshake starts or takes one of the handshake places; a null
    // address admits nobody. Without TLS the receiver checks the address.
    void restrictPeer(const QHostAddress& address);
    int handshakesInProgress() const { return m_handshaking.size(); }
    // Closes every connection whose handshake has not finished.
    void abortHandshakes();

public Q_SLOTS:
    void slotEncrypted();
    void slotHandshakeError(QAbstractSocket::SocketError err);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    void drop(QTcpSocket* socket);

    const TlsServerConfig* m_tls = nullptr;
    QHostAddress m_allowedPeer;
    bool m_restrictPeer = false;
    QSet<QTcpSocket*> m_handshaking;
    int m_maxHandshakes = DefaultMaxHandshakes;
    ServerStatistics* m_statistics = nullptr;
};

#endif // TLSDATALISTENER_H
