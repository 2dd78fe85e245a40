// One accepted control connection.
#ifndef ZQCLIENTSESSION_H
#define ZQCLIENTSESSION_H

#include "settings/settingsschema.h"

#include "protocol/protocolparser.h"
#include "common/repeatlimiter.h"
#include "common/tcpkeepalive.h"
#include "common/serverstatistics.h"

class TlsServerConfig;
class UnclaimedBudget;
class QSocketNotifier;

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
    enum : quint32 { UnclaimedMaxFrameLength = SettingDefaults::UnclaimedMaxFrame };
    // What may wait unsent for one connection, by default (see setMaxBacklog).
    static constexpr qint64 DefaultMaxBacklog = SettingDefaults::MaxClientBacklog;
    // A TLS connection is handed to OpenSSL only once the ClientHello its
    // first bytes announce has arrived: until then it is a descriptor
    // watched for readability, and nothing of it is read. OpenSSL sets
    // aside the full length a ClientHello announces as soon as its first
    // 9 bytes are in; here that happens only for bytes the peer has sent.
    // From then until the handshake ends the connection holds a share of
    // the unclaimed budget: a fixed part for OpenSSL's and Qt's state and
    // buffers during a handshake, plus the length of the hello. A handshake
    // stopped after a whole 517-byte hello measured 90 KiB over a
    // connection still waiting for one (zqattack tls-whole-hello, tls-idle).
    static constexpr qint64 TlsHandshakeFixed = qint64(96) * 1024;
    // The longest ClientHello OpenSSL accepts.
    static constexpr qint64 TlsMaxClientHello = 131396;
    // A hello whose bytes stop growing once this much of it has arrived goes
    // to OpenSSL as it is: the system's receive window may be full.
    static constexpr qint64 TlsHelloStalled = qint64(16) * 1024;
    static qint64 tlsHandshakeShare(qint64 helloLength) { return TlsHandshakeFixed + 9 + helloLength; }

    // The session id is the descriptor's number. A Windows SOCKET is as wide
    // as a pointer, but its values are handle values, which stay far below
    // 2^31, so the id still fits an int.
    // With an enabled `tls` (which must outlive the session) the connection
    // begins with the server side of a TLS handshake, once its ClientHello
    // has arrived; without, it is plain TCP. With a `budget` (see setBudget)
    // the handshake first reserves tlsHandshakeShare() there; when that
    // fails the connection is closed with a warning. A connection that does
    // not begin with a ClientHello is closed before OpenSSL sees it.
    zqClientSession(qintptr socketDescriptor, QObject* parent, const TlsServerConfig* tls = nullptr,
                    UnclaimedBudget* budget = nullptr);
    // Releases a descriptor that no socket took over.
    static void closeNativeSocket(qintptr descriptor);
    ~zqClientSession() override;

    // With `plain`, the outline of the text message.body was decoded from,
    // the body is written from that text.
    void sendMessage(ZQ_PROTOCOL_MESSAGE& message, const PlainJsonText* plain = nullptr);
    // While msgReceived() is emitted: the text of that message's body.
    ProtocolParser::Text receivedText() const { return m_parser.firstText(); }
    void closeSession();
    void forceDisconnect();

    // False when the socket could not take over the descriptor; such a
    // session has closed the descriptor and deletes itself.
    bool isAdopted() const { return m_adopted; }
    int id() const { return m_id; }
    QHostAddress peerAddress() const { return m_awaitingHello ? m_helloPeer : m_socket->peerAddress(); }
    // The largest frame body accepted from the peer from now on.
    void setMaxFrameLength(quint32 maxLength) { m_parser.setMaxLength(maxLength); }
    // The most memory a decoded body from the peer may take.
    void setMaxDecodedBody(qint64 bytes) { m_parser.setMaxDecodedBytes(bytes); }
    // Small frames go out at once instead of waiting for Nagle's algorithm.
    void setLowDelay(bool on);

    // While unclaimed, the frame being received reserves its announced
    // length in `budget`, and so do the bytes waiting to be sent and a TLS
    // handshake under way. `budget` must outlive the session or be detached
    // with setBudget(nullptr) first. When what waits to be sent does not fit,
    // the connection ends as one over its backlog does.
    void setBudget(UnclaimedBudget* budget);
    // Bytes that may wait unsent for this connection, claimed or not. A
    // frame is queued when what already waits, less the rest of the last
    // frame larger than the bound, is within it, so one frame of any size
    // still goes out to a client that reads. Past it the connection ends at
    // the next turn of the event loop, with a warning and disconnected(),
    // and nothing more is queued for it. 0 gives the default.
    void setMaxBacklog(qint64 bytes) { m_maxBacklog = bytes > 0 ? bytes : DefaultMaxBacklog; }
    qint64 maxBacklog() const { return m_maxBacklog; }
    // What waits unsent: gathered replies and the socket's queue (for TLS
    // also the encrypted bytes the system has not taken yet).
    qint64 queuedBytes() const;
    // An unclaimed connection is closed when this runs out; 0 never closes it.
    void startClaimTimer(int ms);
    // The peer named a configured client: full-size frames, no claim
    // timeout, nothing reserved in the budget any more.
    void setClaimed();
    bool isClaimed() const { return m_claimed; }
    // Keep-alive probes and the bound on unacknowledged data for this
    // connection; without a call it has the defaults of the settings. A peer
    // that stops answering ends the connection as a peer that closes it.
    void setKeepAlive(const TcpKeepAlive::Settings& settings);
    const TcpKeepAlive::Settings& keepAlive() const { return m_keepAlive; }
    // A claimed connection that sends no frame for `ms` is closed with a
    // warning and disconnected(); 0 (the default) never closes it. Runs
    // from the claim on, and restarts with every frame received.
    void setClientTimeout(int ms);
    int clientTimeout() const { return m_clientTimeoutMs; }
    // A TLS connection whose ClientHello has not arrived yet.
    bool isAwaitingHello() const { return m_awaitingHello; }
    qint64 reservedBytes() const { return m_reserved; }
    // Repeats of one warning about this connection are logged once a second.
    RepeatLimiter& warnings() { return m_warnings; }
    // Where the connection's traffic and its end are counted; null counts
    // nothing. It must outlive the session.
    void setStatistics(ServerStatistics* statistics) { m_statistics = statistics; }

Q_SIGNALS:
    void msgReceived(int, QSharedPointer<ZQ_PROTOCOL_MESSAGE>);
    void disconnected(int);

public Q_SLOTS:
    void readyRead();
    void disconnect();
    void slotErrorHandle(QAbstractSocket::SocketError err);
    void slotTimerClose();
    void slotClaimTimeout();
    void slotClientTimeout();

private Q_SLOTS:
    void slotWriteHeld();
    void slotOutputMoved();
    void slotEncrypted();
    void slotEndOverBacklog();
    void slotHelloCheck();

private:
    bool overBacklog() const;
    // Ends the connection at the next turn of the event loop: the host may
    // be in the middle of a call that queued the frame.
    void endOverBacklog();
    // Writes what sendMessage() gathered while the frames of one read
    // were handled, or the one frame it was given otherwise.
    void writeGathered();
    void updateReservation();
    void releaseReservation();
    // Starts the TLS handshake over the descriptor, with `helloLength`'s
    // share of the budget; false when the session ended instead.
    bool beginHandshake(qint64 helloLength);
    void endAwaitingHello();
    void applyKeepAlive();
    void count(ServerStatistics::Counter counter, qint64 amount = 1)
    {
        if (m_statistics)
            m_statistics->add(counter, amount);
    }

    // A QSslSocket over TLS; a child of the session.
    QTcpSocket* m_socket;
    bool m_tls = false;
    qintptr m_descriptor;
    int m_id;
    ProtocolParser m_parser;
    bool m_closing = false;
    bool m_disconnectLogged = false;   // the abort in closeSession() raises disconnected() once more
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
    // Replies behind the socket's own queue, written to it a block at a time.
    static constexpr int HeldBlock = 16384;
    QByteArray m_held;
    qint64 m_maxBacklog = DefaultMaxBacklog;
    // Bytes of frames handed on for sending, from the start; with what waits
    // this gives how far the peer has taken them.
    qint64 m_offered = 0;
    // The last frame larger than m_maxBacklog: where it ends in m_offered
    // and its size.
    qint64 m_largeEnd = 0;
    qint64 m_largeSize = 0;
    bool m_ending = false;
    qint64 m_handshakeReserve = 0;
    // Waiting for the ClientHello: the watched descriptor, the retry timer
    // where the system cannot wake us at a given fill, the bytes seen at the
    // last look and the delay before the next.
    const TlsServerConfig* m_tlsConfig = nullptr;
    bool m_awaitingHello = false;
    QHostAddress m_helloPeer;
    QSocketNotifier* m_helloNotifier = nullptr;
    QTimer m_helloTimer;
    qint64 m_helloSeen = 0;
    int m_helloDelay = 0;
    bool m_lowDelay = false;
    TcpKeepAlive::Settings m_keepAlive = TcpKeepAlive::probing(
        SettingDefaults::KeepAliveIdleMs, SettingDefaults::KeepAliveIntervalMs, SettingDefaults::KeepAliveCount);
    int m_clientTimeoutMs = 0;
    QTimer m_clientTimer;
    ServerStatistics* m_statistics = nullptr;
};

#endif // ZQCLIENTSESSION_H
