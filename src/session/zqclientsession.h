// One accepted control connection.
#ifndef ZQCLIENTSESSION_H
#define ZQCLIENTSESSION_H

#include "protocolparser.h"

#include <QtCore/QMetaType>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpSocket>

Q_DECLARE_METATYPE(QSharedPointer<ZQ_PROTOCOL_MESSAGE>)

// The session owns the socket of one control connection and its decoder,
// emits msgReceived() once per decoded frame and disconnected() when the
// connection ends, fails or is forced closed, and then deletes itself.
//
// It is a QThread whose thread runs only an idle event loop: the session,
// its socket and its timer all live in the thread that created them.
class zqClientSession : public QThread
{
    Q_OBJECT
public:
    // The session id is the descriptor's number. A Windows SOCKET is as wide
    // as a pointer, but its values are handle values, which stay far below
    // 2^31, so the id still fits an int.
    zqClientSession(qintptr socketDescriptor, QObject* parent);
    ~zqClientSession() override;

    void sendMessage(ZQ_PROTOCOL_MESSAGE& message);
    void closeSession();
    void forceDisconnect();

    // False when the socket could not take over the descriptor; such a
    // session has closed the descriptor and deletes itself.
    bool isAdopted() const { return m_adopted; }
    int id() const { return m_id; }
    QHostAddress peerAddress() const { return m_socket.peerAddress(); }
    // The largest frame body accepted from the peer from now on.
    void setMaxFrameLength(quint32 maxLength) { m_parser.setMaxLength(maxLength); }
    // Small frames go out at once instead of waiting for Nagle's algorithm.
    void setLowDelay(bool on);

Q_SIGNALS:
    void msgReceived(int, QSharedPointer<ZQ_PROTOCOL_MESSAGE>);
    void disconnected(int);

public Q_SLOTS:
    void readyRead();
    void disconnect();
    void slotErrorHandle(QAbstractSocket::SocketError err);
    void slotTimerClose();

private:
    QTcpSocket m_socket;
    qintptr m_descriptor;
    int m_id;
    ProtocolParser m_parser;
    bool m_closing = false;
    QTimer m_closeTimer;
    bool m_adopted = false;
};

#endif // ZQCLIENTSESSION_H
