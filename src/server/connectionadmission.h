// What lets a control connection in: the listener's accepting, the
// connection limits and the start of every session thread.
#ifndef CONNECTIONADMISSION_H
#define CONNECTIONADMISSION_H

#include "common/serverstatistics.h"
#include "descriptorbudget.h"
#include "settings/settingsschema.h"
#include "common/repeatlimiter.h"
#include "common/tcpkeepalive.h"
#include "session/unclaimedbudget.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QTimer>
#include <QtNetwork/QAbstractSocket>
#include <QtNetwork/QHostAddress>

#include <functional>

class QAbstractEventDispatcher;
class QSocketNotifier;
class QTcpServer;
class QThread;
class zqClientSession;
struct ServerSettings;

// Accepts on `listener` by itself on POSIX (Qt's own accepting spins on
// EMFILE without pausing), pauses accepting after an error, turns away
// connections over max_connections or max_connections_per_ip with one
// warning per log interval, counts the connections of each address and
// starts the idle threads of the sessions.
class ConnectionAdmission : public QObject
{
    Q_OBJECT
public:
    enum : int {
        // How long accepting pauses after the system refused an accept
        // (out of descriptors, for instance).
        AcceptPause = 250,
        // Connections taken per turn of the event loop, so a crowd cannot
        // keep it from everything else.
        AcceptBatch = 256,
    };

    // `accepted` gets every descriptor accepted on `listener`, which
    // outlives this object.
    ConnectionAdmission(QTcpServer* listener, std::function<void(qintptr)> accepted);
    ~ConnectionAdmission() override;

    // The connection limits and the settings of new control sessions; 0
    // leaves a default.
    void applySettings(const ServerSettings& settings);
    // Works the defaults out again from the process's descriptor limit, for
    // data sessions of `perDataSession` descriptors; returns the budget.
    DescriptorBudget refreshBudget(qint64 perDataSession);
    // After the listener started listening: accepting on it from now on.
    void startAccepting();
    void stopAccepting();

    // True when a connection on `descriptor`, with `open` connections open,
    // is within the limits, with its peer in *peer; otherwise it is closed
    // and counted for the next warning.
    bool admit(qintptr descriptor, int open, QHostAddress* peer);
    void connectionAdded(int id, const QHostAddress& peer);
    void connectionRemoved(int id);
    // The settings of new control sessions, the claim timer started and the
    // thread started; false when the thread could not start.
    bool setUp(zqClientSession* session);
    bool startIdleThread(QThread* thread);

    int maxConnections() const;
    int maxConnectionsPerIp() const;
    int connectionsFrom(const QHostAddress& address) const { return m_perAddress.value(address); }
    QHostAddress addressOf(int id) const { return m_sessionAddress.value(id); }
    // How often accepting has paused after an error since the server was made.
    int acceptPauses() const { return m_acceptPauses; }
    int claimTimeout() const { return m_claimTimeout; }
    quint32 unclaimedMaxFrame() const { return m_unclaimedMaxFrame; }
    qint64 maxBodyMemory() const { return m_maxBodyMemory; }
    qint64 maxClientBacklog() const { return m_maxClientBacklog; }
    UnclaimedBudget& unclaimedBudget() { return m_unclaimedBudget; }
    const UnclaimedBudget& unclaimedBudget() const { return m_unclaimedBudget; }
    bool lowDelay() const { return m_lowDelay; }
    uint stackSize() const { return m_stackSize; }
    int logInterval() const { return m_logInterval; }
    // Where refused connections are counted; null counts nothing.
    void setStatistics(ServerStatistics* statistics) { m_statistics = statistics; }

private Q_SLOTS:
    void slotAcceptError(QAbstractSocket::SocketError socketError);
    void slotResumeAccepting();
    void slotLimitWarning();
    void slotAcceptReady();
    void slotUnstartedThreadDestroyed(QObject* thread);

private:
    friend class ServerTestAccess;
    void pauseAcceptingAfterError(const QString& reason);
    void refuse(qintptr descriptor, bool perAddress);

    QTcpServer* m_listener;
    ServerStatistics* m_statistics = nullptr;
    std::function<void(qintptr)> m_accepted;
    int m_maxConnections = 0;
    int m_maxConnectionsPerIp = 0;
    int m_defaultConnections = 0;
    QHash<QHostAddress, int> m_perAddress;
    QHash<int, QHostAddress> m_sessionAddress;

    int m_claimTimeout = SettingDefaults::ClaimTimeoutMs;
    quint32 m_unclaimedMaxFrame;
    qint64 m_maxBodyMemory;
    UnclaimedBudget m_unclaimedBudget;
    qint64 m_maxClientBacklog;
    TcpKeepAlive::Settings m_keepAlive = TcpKeepAlive::probing(
        SettingDefaults::KeepAliveIdleMs, SettingDefaults::KeepAliveIntervalMs, SettingDefaults::KeepAliveCount);
    int m_clientTimeout = SettingDefaults::ClientTimeoutMs;
    bool m_lowDelay = true;
    uint m_stackSize = 0;
    int m_logInterval = RepeatLimiter::DefaultInterval;

    // Connections turned away at a limit, counted between two warnings.
    RepeatLimiter m_limitWarnings;
    QTimer m_limitWarningTimer;
    int m_closedOverTotal = 0;
    int m_closedOverPerIp = 0;
    QHostAddress m_lastClosedAddress;

    RepeatLimiter m_acceptWarnings;
    QSocketNotifier* m_acceptNotifier = nullptr;
    QTimer m_acceptPauseTimer;
    int m_acceptPause = AcceptPause;
    int m_acceptPauses = 0;
    // Dispatchers of threads that never started: a thread deletes its
    // dispatcher when it finishes, and these never will.
    QHash<QObject*, QAbstractEventDispatcher*> m_unstartedDispatchers;
};

#endif // CONNECTIONADMISSION_H
