#include "tlsdatalistener.h"
#include "tlsserverconfig.h"
#include "common/logline.h"

#include <QtCore/QDebug>
#include <QtNetwork/QTcpSocket>

TlsDataListener::TlsDataListener(QObject* parent)
    : QTcpServer(parent)
{
}

TlsDataListener::~TlsDataListener()
{
    abortHandshakes();
}

void TlsDataListener::restrictPeer(const QHostAddress& address)
{
    m_restrictPeer = true;
    m_allowedPeer = address;
}

void TlsDataListener::incomingConnection(qintptr socketDescriptor)
{
    if (!m_tls || !m_tls->isEnabled()) {
        QTcpServer::incomingConnection(socketDescriptor);
        return;
    }
    QTcpSocket* socket = m_tls->newSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        LogLine::critical("TlsDataListener::incomingConnection")
            << "Could not adopt socket descriptor" << qint64(socketDescriptor) << ":"
            << socket->errorString();
        delete socket;
        return;
    }
    // Before the handshake: a stranger costs neither a handshake place nor
    // the CPU of one.
    const QHostAddress peer = socket->peerAddress();
    if (m_restrictPeer
        && (m_allowedPeer.isNull() || !m_allowedPeer.isEqual(peer, QHostAddress::ConvertV4MappedToIPv4))) {
        LogLine::warning("TlsDataListener::incomingConnection")
            << "Refused data connection from" << peer.toString() << ": not the transfer's client";
        if (m_statistics)
            m_statistics->add(ServerStatistics::DataRefusedWrongPeer);
        socket->abort();
        delete socket;
        return;
    }
    if (m_handshaking.size() >= m_maxHandshakes) {
        LogLine::warning("TlsDataListener::incomingConnection")
            << "Refused data connection from" << socket->peerAddress().toString() << ":"
            << m_handshaking.size() << "TLS handshakes already under way";
        if (m_statistics)
            m_statistics->add(ServerStatistics::DataRefusedTlsHandshakes);
        socket->abort();
        delete socket;
        return;
    }
    m_handshaking.insert(socket);
    connect(socket, SIGNAL(encrypted()), this, SLOT(slotEncrypted()));
    connect(socket, SIGNAL(error(QAbstractSocket::SocketError)),
            this, SLOT(slotHandshakeError(QAbstractSocket::SocketError)));
    m_tls->startHandshake(socket);
}

// At most m_maxHandshakes sockets to look at: walking them is cheaper than a
// helper object per connection.
void TlsDataListener::slotEncrypted()
{
    const QSet<QTcpSocket*> sockets = m_handshaking;
    for (QTcpSocket* socket : sockets) {
        // A receiver of an earlier newConnection() may have dropped the rest.
        if (!m_handshaking.contains(socket) || TlsServerConfig::isHandshaking(socket))
            continue;
        m_handshaking.remove(socket);
        QObject::disconnect(socket, nullptr, this, nullptr);
        // A child of the listener, as QTcpServer's own sockets are; the
        // session takes it over from here.
        addPendingConnection(socket);
        Q_EMIT newConnection();
    }
}

void TlsDataListener::slotHandshakeError(QAbstractSocket::SocketError)
{
    const QSet<QTcpSocket*> sockets = m_handshaking;
    for (QTcpSocket* socket : sockets) {
        if (!m_handshaking.contains(socket) || socket->error() == QAbstractSocket::UnknownSocketError)
            continue;
        LogLine::warning("TlsDataListener::slotHandshakeError")
            << "TLS handshake with" << socket->peerAddress().toString() << "failed:"
            << socket->errorString() << ", data connection closed";
        if (m_statistics)
            m_statistics->add(ServerStatistics::DataRefusedTlsHandshake);
        drop(socket);
    }
}

void TlsDataListener::abortHandshakes()
{
    const QSet<QTcpSocket*> sockets = m_handshaking;
    for (QTcpSocket* socket : sockets)
        drop(socket);
}

void TlsDataListener::drop(QTcpSocket* socket)
{
    m_handshaking.remove(socket);
    QObject::disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    // Possibly inside one of the socket's own signals.
    socket->deleteLater();
}
