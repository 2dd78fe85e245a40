// Dead-peer detection for one TCP connection, through the system's own
// keep-alive probes: nothing changes in the bytes the peer sees.
#ifndef TCPKEEPALIVE_H
#define TCPKEEPALIVE_H

#include <QtCore/QtGlobal>

// A peer whose machine loses power, whose cable is pulled or whose NAT box
// forgets the connection sends no FIN and no reset: without probes such a
// connection stays open for ever, and unacknowledged data to it is retried
// for a quarter of an hour. With probing an idle dead peer is found after
// idle + interval * count, and data it never acknowledges ends the
// connection after userTimeoutMs.
class TcpKeepAlive
{
public:
    struct Settings
    {
        // Quiet time before the first probe, time between probes, and
        // probes left unanswered before the connection is given up.
        // 0 in any of the three switches probing off.
        int idleMs = 0;
        int intervalMs = 0;
        int count = 0;
        // How long sent data may stay unacknowledged (Linux TCP_USER_TIMEOUT,
        // Windows TCP_MAXRT in whole seconds); 0 leaves the system's own.
        int userTimeoutMs = 0;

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

    // Probing with these values, and unacknowledged data given up after the
    // same idle + interval * count; all off when one of them is 0.
    static Settings probing(int idleMs, int intervalMs, int count);

    // Applies `settings` to the connected socket `descriptor`; false, with
    // the system's reason in `error`, when an option was refused. Values
    // the system counts in seconds are rounded up.
    static bool apply(qintptr descriptor, const Settings& settings, QString* error = nullptr);
};

#endif // TCPKEEPALIVE_H
