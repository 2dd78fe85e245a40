// One accepted control connection.
#ifndef ZQCLIENTSESSION_H
#define ZQCLIENTSESSION_H

#include "protocol/protocolparser.h"
#include "repeatlimiter.h"

class TlsServerConfig;
class UnclaimedBudget;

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
    // Until the peer names a configured client nothing it sends needs a
    // large frame: a heartbeat is about 120 bytes.
    enum : quint32 { UnclaimedMaxFrameLength = 64 * 1024 };

    // The session id is the descriptor's number. A Windows SOCKET is as wide
    // as a pointer, but its values are handle values, which stay far below
    // 2^31, so the id still fits an int.
    // With an enabled `tls` (which must outlive the session) the connection
    // begins with the server side of a TLS handshake; without, it is plain
    // TCP.
    zqClientSession(qintptr socketDescriptor, QObject* parent, const TlsServerConfig* tls = nullptr);
    // Releases a descriptor that no socket took over.
    static void closeNativeSocket(qintptr descriptor);
    ~zqClientSession() override;

    void sendMessage(ZQ_PROTOCOL_MESSAGE& message);
    void closeSession();
    void forceDisconnect();

    // False when the socket could not take over the descriptor; such a
    // session has closed the descriptor and deletes itself.
    bool isAdopted() const { return m_adopted; }
    int id() const { return m_id; }
    QHostAddress peerAddress() const { return m_socket->peerAddress(); }
    // The largest frame body accepted from the peer from now on.
    void setMaxFrameLength(quint32 maxLength) { m_parser.setMaxLength(maxLength); }
    // The most memory a decoded body from the peer may take.
    void setMaxDecodedBody(qint64 bytes) { m_parser.setMaxDecodedBytes(bytes); }
    // Small frames go out at once instead of waiting for Nagle's algorithm.
    void setLowDelay(bool on);

    // While unclaimed, the frame being received reserves its announced
    // length in `budget`, which must outlive the session or be detached
    // with setBudget(nullptr) first.
    void setBudget(UnclaimedBudget* budget);
    // An unclaimed connection is closed when this runs out; 0 never closes it.
    void startClaimTimer(int ms);
    // The peer named a configured client: full-size frames, no claim
    // timeout, nothing reserved in the budget any more.
    void setClaimed();
    bool isClaimed() const { return m_claimed; }
    qint64 reservedBytes() const { return m_reserved; }
    // Repeats of one warning about this connection are logged once a second.
    RepeatLimiter& warnings() { return m_warnings; }

Q_SIGNALS:
    void msgReceived(int, QSharedPointer<ZQ_PROTOCOL_MESSAGE>);
    void disconnected(int);

public Q_SLOTS:
    void readyRead();
    void disconnect();
    void slotErrorHandle(QAbstractSocket::SocketError err);
    void slotTimerClose();
    void slotClaimTimeout();

private:
    // Writes what sendMessage() gathered while the frames of one read
    // were handled, or the one frame it was given otherwise.
    void writeGathered();
    void updateReservation();
    void releaseReservation();

    // A QSslSocket over TLS; a child of the session.
    QTcpSocket* m_socket;
    bool m_tls = false;
    qintptr m_descriptor;
    int m_id;
    ProtocolParser m_parser;
    bool m_closing = false;
    QTimer m_closeTimer;
    bool m_adopted = false;
    bool m_claimed = false;
    UnclaimedBudget* m_budget = nullptr;
    qint64 m_reserved = 0;
    QTimer m_claimTimer;
    RepeatLimiter m_warnings;
    // Frames gathered for one write; its room is reused from write to write
    // up to this many bytes.
    static constexpr int KeptGatherCapacity = 16384;
    QByteArray m_gathered;
    bool m_gathering = false;
};

#endif // ZQCLIENTSESSION_H
