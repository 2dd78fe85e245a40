// Failed claims by source address, and the lockout that follows too many.
#ifndef CLAIMTHROTTLE_H
#define CLAIMTHROTTLE_H

#include "settings/settingsschema.h"

#include <QtCore/QHash>
#include <QtCore/QtGlobal>
#include <QtNetwork/QHostAddress>

#include <list>

// A claim (heartbeat or identify) that names no configured client or gives
// a wrong secret is a failure of its source. Once a source has failed
// maxFailures times within one lockout period, its claims are refused
// unjudged for the next lockout period, and the refusals are counted. A
// source is an IPv4 address, or the /64 network of an IPv6 address (one
// host commonly holds a whole /64). At most maxSources sources are tracked;
// a new one past that replaces the one whose last failure lies furthest
// back. Times are milliseconds on a monotonic clock of the caller's.
class ClaimThrottle
{
public:
    enum : int {
        DefaultMaxFailures = SettingDefaults::MaxClaimFailures,
        DefaultLockout = SettingDefaults::ClaimLockoutMs,
        DefaultMaxSources = SettingDefaults::MaxClaimFailureSources,
    };

    struct Lockout
    {
        QHostAddress source;
        int failures = 0;          // failures that led to it
        qint64 refusedBefore = 0;  // claims refused during the source's previous lockout
    };

    void setLimits(int maxFailures, int lockoutMs, int maxSources);
    int maxFailures() const { return m_maxFailures; }
    int lockout() const { return m_lockout; }
    int maxSources() const { return m_maxSources; }

    // The address a source is tracked under.
    static QHostAddress sourceOf(const QHostAddress& address);

    // False while `address`'s source is locked out; the refusal is counted.
    bool admit(const QHostAddress& address, qint64 now);
    // Counts a failed claim; true when it starts a lockout, described in *lockout.
    bool fail(const QHostAddress& address, qint64 now, Lockout* lockout);

    int sources() const { return int(m_entries.size()); }
    qint64 failures() const { return m_failures; }
    qint64 refused() const { return m_refused; }

private:
    struct Entry
    {
        qint64 windowStart = 0;
        qint64 lockedUntil = 0;
        qint64 refused = 0;        // during the current or last lockout
        int failures = 0;
        std::list<QHostAddress>::iterator order;
    };

    void touch(Entry& entry);

    int m_maxFailures = DefaultMaxFailures;
    int m_lockout = DefaultLockout;
    int m_maxSources = DefaultMaxSources;
    QHash<QHostAddress, Entry> m_entries;
    std::list<QHostAddress> m_order;   // least recently failed first
    qint64 m_failures = 0;
    qint64 m_refused = 0;
};

#endif // CLAIMTHROTTLE_H
