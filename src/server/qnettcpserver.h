// The control server: the control port's listener and all shared state.
#ifndef QNETTCPSERVER_H
#define QNETTCPSERVER_H

#include "zqnetserver.h"
#include "claimthrottle.h"
#include "clientregistry.h"
#include "dataportallocator.h"
#include "common/repeatlimiter.h"
#include "common/serverstatistics.h"
#include "session/unclaimedbudget.h"
#include "session/zqclientsession.h"
#include "datasession/dataticketgate.h"
#include "tls/tlsdatalistener.h"
#include "tls/tlsserverconfig.h"
#include "settings/serversettings.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QMap>
#include <QtCore/QPointer>
#include <QtCore/QStringList>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>

#include <functional>

class QSocketNotifier;
class zqClientDataSession;
class zqClientDataSessionSend;

struct DataSessionEntry
{
    qint64 created = 0;                       // ms since the epoch
    zqClientDataSession* session = nullptr;   // not owning
};

// Accepts control connections, keeps the client and session registries,
// dispatches every control message and coordinates the data transfers.
// Everything runs in the thread that created it; no locks are taken.
class QNetTcpServer : public QTcpServer
{
    Q_OBJECT
public:
    enum : int {
        ClearInterval = 5000,
        DataSessionLifetime = 120000,
        ClaimTimeout = 30000,
        // How long accepting pauses after the system refused an accept
        // (out of descriptors, for instance).
        AcceptPause = 250,
        // Connections taken per turn of the event loop, so a crowd cannot
        // keep it from everything else.
        AcceptBatch = 256,
        // The default share of max_data_sessions never goes below this many
        // sessions per client.
        DataSessionShareFloor = 4,
    };
    // What all uploads in flight may announce together, by default: two of
    // the largest uploads a byte array can hold.
    static constexpr qint64 DefaultUploadBudget = qint64(4) << 30;

    explicit QNetTcpServer(QObject* parent);
    ~QNetTcpServer() override;

    bool Begin(const QHostAddress& address, quint16 port);
    void Stop();
    void loadClients(const QJsonArray& users);
    // Every limit and switch of `settings` except TLS, which setTls() loads
    // when the server starts; from the next connection or transfer on.
    void applySettings(const ServerSettings& settings);
    void sendMessage(const QString& clientName, ZQ_PROTOCOL_MESSAGE& message);
    void sendBinaryData(const QString& clientName, ZQ_PROTOCOL_MESSAGE& message,
                        const QByteArray& data);

    const QMap<QString, ClientInfo>& clients() const { return m_registry.clients(); }
    const QMap<int, zqClientSession*>& sessions() const { return m_sessions; }
    const QMap<qint64, DataSessionEntry>& dataSessions() const { return m_dataSessions; }
    quint16 dataPort() const { return m_dataPorts.lastTried(); }
    qint64 dataSessionId() const { return m_dataSessionId; }
    const QTimer& clearTimer() const { return m_clearTimer; }
    ServerStatistics& statistics() { return m_statistics; }

    // Knobs for tests and benchmarks; the defaults are the protocol's.
    void setDataPort(quint16 lastTried) { m_dataPorts.setLastTried(lastTried); }
    // The data ports first..last; false, and the range unchanged, unless
    // 1 <= first <= last <= 65535. The next transfer takes `first`.
    bool setDataPortRange(int first, int last) { return m_dataPorts.setRange(first, last); }
    quint16 dataPortMin() const { return m_dataPorts.firstPort(); }
    quint16 dataPortMax() const { return m_dataPorts.lastPort(); }
    void setDataSessionTimeouts(int listenMs, int transferMs);
    // Upload requests above `maxSize` bytes, or that would take the sizes
    // announced by the uploads in flight above `budget`, are refused.
    void setUploadLimits(qint64 maxSize, qint64 budget);
    // Minimum rate (bytes per second, over windows of `windowMs`) and
    // deadline of every data session; see zqClientDataSession.
    void setTransferLimits(qint64 minRate, int windowMs, int deadlineMs);
    qint64 maxUploadSize() const { return m_maxUploadSize; }
    qint64 uploadBudget() const { return m_uploadBudget; }
    qint64 uploadsInFlight() const { return m_uploadsInFlight; }
    qint64 minTransferRate() const { return m_minTransferRate; }
    int transferRateWindow() const { return m_rateWindow; }
    int transferDeadline() const { return m_transferDeadline; }
    // Age after which the housekeeping sweep closes a data session: never
    // below DataSessionLifetime, never before the session's own deadline;
    // 0 when there is no deadline and the sweep closes nothing.
    qint64 dataSessionLifetime() const;
    void setClock(std::function<qint64()> clock);
    // TCP_NODELAY on control and data connections; on unless switched off.
    void setLowDelay(bool on) { m_lowDelay = on; }
    // TLS on the control port and every data port from the next connection
    // on: false, TLS off and *error set when the certificate or key cannot be
    // loaded or this build cannot speak TLS.
    bool setTls(const QString& certPath, const QString& keyPath, QString* error);
    void clearTls() { m_tls.clear(); }
    bool isTls() const { return m_tls.isEnabled(); }
    // TLS handshakes under way at once on one data port.
    void setMaxTlsHandshakes(int count) { m_maxTlsHandshakes = qMax(1, count); }
    int maxTlsHandshakes() const { return m_maxTlsHandshakes; }
    // Stack size of the session threads; 0 is the system's default.
    void setSessionStackSize(uint bytes) { m_stackSize = bytes; }

    // Client secrets, by client name, as SecretText::digest() of the text.
    // A listed client's heartbeat or identify counts only with the right
    // "client_secret"; an empty digest is never right. Once set, even to
    // none, "client_secret" is taken out of every record the host gets.
    void setSecrets(const QHash<QString, QByteArray>& digests);
    bool hasSecrets() const { return m_secretsSet; }
    // Data tickets: every upload reply and offer carries a new one, and a
    // data connection counts only once it has sent it (DataTicketGate).
    void setDataTickets(bool on) { m_dataTickets = on; }
    bool dataTickets() const { return m_dataTickets; }
    // 0 leaves a default.
    void setTicketLimits(int maxCandidates, int timeoutMs);
    int maxTicketCandidates() const { return m_maxTicketCandidates; }
    int ticketTimeout() const { return m_ticketTimeout; }

    // Limits; 0 means the default. The defaults of the connection and data
    // session limits come from the process's descriptor limit as it is when
    // the server starts (DescriptorBudget); the per-address limit defaults
    // to the total one.
    void setConnectionLimits(int total, int perAddress);
    void setMaxDataSessions(int count) { m_maxDataSessions = qMax(0, count); }
    int maxConnections() const;
    int maxConnectionsPerIp() const;
    int maxDataSessions() const;
    // What one data session can hold in descriptors with the TLS and ticket
    // settings as they are; the defaults above follow it at each start.
    qint64 dataSessionDescriptors() const;
    // Unclaimed connections: closed after `ms` (default 30000), frames of
    // at most `maxFrame` bytes (default 65536), and all of them together
    // buffering at most `budget` bytes (default 64 MiB).
    void setClaimTimeout(int ms) { m_claimTimeout = ms > 0 ? ms : int(ClaimTimeout); }
    int claimTimeout() const { return m_claimTimeout; }
    void setUnclaimedMaxFrame(quint32 bytes);
    quint32 unclaimedMaxFrame() const { return m_unclaimedMaxFrame; }
    // The most memory the decoded body of one frame may take, as estimated
    // before it is built; 0 or less gives ZqFrame::DefaultMaxDecodedBytes.
    // Applies to connections accepted from then on.
    void setMaxBodyMemory(qint64 bytes);
    qint64 maxBodyMemory() const { return m_maxBodyMemory; }
    void setUnclaimedBufferBudget(qint64 bytes);
    const UnclaimedBudget& unclaimedBudget() const { return m_unclaimedBudget; }
    // What may wait unsent for one control connection before it is closed
    // (zqClientSession::setMaxBacklog); 0 gives the default, 64 MiB. Applies
    // from the next connection on.
    void setMaxClientBacklog(qint64 bytes)
    {
        m_maxClientBacklog = bytes > 0 ? bytes : zqClientSession::DefaultMaxBacklog;
    }
    qint64 maxClientBacklog() const { return m_maxClientBacklog; }
    // The least time between two lines of a repeating warning; 1000 ms.
    void setLogInterval(int ms);
    void setAcceptPause(int ms) { m_acceptPause = ms; }
    int liveDataSessions() const { return m_liveDataSessions; }
    // Each client's share of the data sessions and of the upload budget, so
    // that one client cannot take them all: the data sessions alive for one
    // client name (its uploads and the host's offers to it), and what its
    // uploads in flight announce together. 0 sessions or a negative budget
    // leaves the default: a quarter of maxDataSessions() but at least 4 (or
    // all of them, when there are fewer), and half the upload budget but at
    // least one upload of maxUploadSize() (or the whole budget, when smaller).
    void setMaxDataSessionsPerClient(int count) { m_maxDataSessionsPerClient = qMax(0, count); }
    void setUploadBudgetPerClient(qint64 bytes) { m_uploadBudgetPerClient = bytes; }
    int maxDataSessionsPerClient() const;
    qint64 uploadBudgetPerClient() const;
    int dataSessionsOf(const QString& clientName) const { return m_clientDataSessions.value(clientName); }
    qint64 uploadsInFlightOf(const QString& clientName) const { return m_clientUploads.value(clientName); }
    // How often accepting has paused after an error since the server was made.
    int acceptPauses() const { return m_acceptPauses; }
    int connectionsFrom(const QHostAddress& address) const;
    // Failed claims allowed from one address (default 10) within one
    // lockout period (default 60000 ms) before its claims are refused for
    // the next period; at most `maxSources` addresses (default 10000) are
    // remembered. 0 leaves a default.
    void setClaimThrottle(int maxFailures, int lockoutMs, int maxSources);
    const ClaimThrottle& claimThrottle() const { return m_claimThrottle; }

public Q_SLOTS:
    void slotMsgReceived(int, QSharedPointer<ZQ_PROTOCOL_MESSAGE> message);
    void slotDisconnected(int);
    void slotClearExpiredDataSess();
    void slotDataSessClosed(qint64 sessID);
    void slotDataRecvEnd(const QString& strClient, QSharedPointer<QByteArray>,
                         QSharedPointer<QJsonObject>);
    void slotDataSendEnd();
    void slotAcceptError(QAbstractSocket::SocketError socketError);
    void slotResumeAccepting();
    void slotLimitWarning();
    void slotDataSessionDestroyed();
    void slotAcceptReady();
    void slotUnstartedThreadDestroyed(QObject* thread);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    enum class Claim { Heartbeat, Identify };
    bool claimClient(int id, const QString& name, Claim kind, const QJsonObject& body,
                     bool* wasOffline);
    void forwardMessage(int id, const QSharedPointer<ZQ_PROTOCOL_MESSAGE>& message);
    // True when `name` is configured and `body` carries its secret, if it has one.
    bool claimAccepted(const QString& name, const QJsonObject& body) const;
    // False while claims from session `id`'s address are locked out.
    bool claimAdmitted(int id, const QString& name);
    void claimFailed(int id);
    void warnUnknownClient(int id, const QString& clientIp);
    // `body` as the host may see it.
    QJsonObject withoutSecret(QJsonObject body) const;
    // A new ticket for `session` when tickets are on; empty otherwise.
    QByteArray issueTicket(zqClientDataSession* session);
    void handleUploadRequest(int id, const ZQ_PROTOCOL_MESSAGE& message);
    void registerDataSession(zqClientDataSession* session, const QHostAddress& peer);
    bool bindDataPort(zqClientDataSession* session, quint16* port);
    QHostAddress controlPeerOf(const QString& clientName) const;
    void refuseConnection(qintptr socketDescriptor, bool perAddress);
    void pauseAcceptingAfterError(const QString& reason);
    void stopOwnAccepting();
    bool startIdleThread(QThread* thread);
    void refuseUpload(const QString& clientName, const QString& reason);
    // Tells a host that listens for it that an offer ended without OnDataSendEnd.
    void offerFailed(const QString& clientName, quint16 port, const QString& reason);

    ServerStatistics m_statistics;
    QMap<int, zqClientSession*> m_sessions;
    ClientRegistry m_registry;
    DataPortAllocator m_dataPorts;
    qint64 m_dataSessionId = 0;
    QMap<qint64, DataSessionEntry> m_dataSessions;
    QTimer m_clearTimer;

    QHostAddress m_dataAddress = QHostAddress(QHostAddress::Any);
    int m_listenTimeout;
    int m_transferTimeout;
    std::function<qint64()> m_clock;
    bool m_lowDelay = true;
    uint m_stackSize = 0;
    TlsServerConfig m_tls;
    int m_maxTlsHandshakes = TlsDataListener::DefaultMaxHandshakes;

    QHash<QString, QByteArray> m_secrets;
    // Compared with the digest of a claim for a name without a secret, so
    // that every claim costs the same.
    QByteArray m_decoySecret;
    ClaimThrottle m_claimThrottle;
    QElapsedTimer m_claimClock;
    RepeatLimiter m_lockoutWarnings;
    bool m_secretsSet = false;
    bool m_dataTickets = false;
    int m_maxTicketCandidates = DataTicketGate::DefaultMaxCandidates;
    int m_ticketTimeout = DataTicketGate::DefaultTimeout;

    qint64 m_maxUploadSize;
    qint64 m_uploadBudget = DefaultUploadBudget;
    qint64 m_uploadsInFlight = 0;
    struct UploadReservation
    {
        QString clientName;
        qint64 size = 0;
    };
    QHash<qint64, UploadReservation> m_uploadReservations;   // by data session id
    QHash<QString, qint64> m_clientUploads;                  // client name -> sizes reserved
    qint64 m_uploadBudgetPerClient = -1;
    int m_maxDataSessionsPerClient = 0;
    QHash<QString, int> m_clientDataSessions;                // client name -> sessions alive
    QHash<QObject*, QString> m_dataSessionClients;           // data session -> its client name
    // The offers made, by data session id, until their sessions close.
    struct Offer
    {
        QPointer<zqClientDataSessionSend> session;
        quint16 port = 0;
    };
    QHash<qint64, Offer> m_offers;
    qint64 m_minTransferRate;
    int m_rateWindow;
    int m_transferDeadline;

    int m_maxConnections = 0;
    int m_maxConnectionsPerIp = 0;
    int m_maxDataSessions = 0;
    int m_defaultConnections = 0;
    int m_defaultDataSessions = 0;
    QHash<QHostAddress, int> m_perAddress;
    QHash<int, QHostAddress> m_sessionAddress;
    int m_claimTimeout = ClaimTimeout;
    quint32 m_unclaimedMaxFrame = zqClientSession::UnclaimedMaxFrameLength;
    qint64 m_maxBodyMemory = ZqFrame::DefaultMaxDecodedBytes;
    UnclaimedBudget m_unclaimedBudget;
    qint64 m_maxClientBacklog = zqClientSession::DefaultMaxBacklog;
    int m_logInterval = RepeatLimiter::DefaultInterval;
    int m_liveDataSessions = 0;

    // Connections turned away at a limit, counted between two warnings.
    RepeatLimiter m_limitWarnings;
    QTimer m_limitWarningTimer;
    int m_closedOverTotal = 0;
    int m_closedOverPerIp = 0;
    QHostAddress m_lastClosedAddress;

    RepeatLimiter m_acceptWarnings;
    // POSIX: the server accepts by itself (Qt's own accepting spins on
    // EMFILE without pausing), through this notifier on the listener.
    QSocketNotifier* m_acceptNotifier = nullptr;
    QTimer m_acceptPauseTimer;
    int m_acceptPause = AcceptPause;
    int m_acceptPauses = 0;
    // Dispatchers of threads that never started: a thread deletes its
    // dispatcher when it finishes, and these never will.
    QHash<QObject*, QAbstractEventDispatcher*> m_unstartedDispatchers;
};

#endif // QNETTCPSERVER_H
