// Dead-peer detection for one TCP connection, through the system's own
// keep-alive probes: nothing changes in the bytes the peer sees.
#ifndef TCPKEEPALIVE_H
#define TCPKEEPALIVE_H

#include <QtCore/QtGlobal>

// A peer whose machine loses power, whose cable is pulled or whose NAT box
// forgets the connection sends no FIN and no reset: without probes such a
// connection stays open for ever, and unacknowledged data to it is retried
// for a quarter of an hour. With the defaults an idle dead peer is found
// after idle + interval * count = 90 s, and data it never acknowledges ends
// the connection after userTimeoutMs, the same 90 s; both within 2 minutes.
class TcpKeepAlive
{
public:
    static constexpr int DefaultIdleMs = 60000;
    static constexpr int DefaultIntervalMs = 10000;
    static constexpr int DefaultCount = 3;
    static constexpr int DefaultUserTimeoutMs = DefaultIdleMs + DefaultIntervalMs * DefaultCount;

    struct Settings
    {
        // Quiet time before the first probe, time between probes, and
        // probes left unanswered before the connection is given up.
        // 0 in any of the three switches probing off.
        int idleMs = DefaultIdleMs;
        int intervalMs = DefaultIntervalMs;
        int count = DefaultCount;
        // How long sent data may stay unacknowledged (Linux TCP_USER_TIMEOUT,
        // Windows TCP_MAXRT in whole seconds); 0 leaves the system's own.
        int userTimeoutMs = DefaultUserTimeoutMs;

        bool probing() const { return idleMs > 0 && intervalMs > 0 && count > 0; }
        // The longest a dead peer can go unnoticed, 0 when nothing bounds it.
        qint64 bound() const;
        bool operator==(const Settings& other) const
        {
            return idleMs == other.idleMs && intervalMs == other.intervalMs && count == other.count
                && userTimeoutMs == other.userTimeoutMs;
        }
        bool operator!=(const Settings& other) const { return !(*this == other); }
    };

    // The settings a connection gets when nobody chose others: the defaults
    // above, unless the environment variable ZQNET_KEEPALIVE holds
    // "idle_ms,interval_ms,count[,user_timeout_ms]" (read once; for tests
    // that cannot wait minutes for a dead peer).
    static Settings defaults();
    // Parses the environment variable's form; false when it is not one.
    static bool parse(const QByteArray& text, Settings* settings);

    // Applies `settings` to the connected socket `descriptor`; false, with
    // the system's reason in `error`, when an option was refused. Values
    // the system counts in seconds are rounded up.
    static bool apply(qintptr descriptor, const Settings& settings, QString* error = nullptr);
};

#endif // TCPKEEPALIVE_H
