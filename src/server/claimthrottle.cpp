#include "claimthrottle.h"

void ClaimThrottle::setLimits(int maxFailures, int lockoutMs, int maxSources)
{
    m_maxFailures = maxFailures > 0 ? maxFailures : int(DefaultMaxFailures);
    m_lockout = lockoutMs > 0 ? lockoutMs : int(DefaultLockout);
    m_maxSources = maxSources > 0 ? maxSources : int(DefaultMaxSources);
    while (int(m_order.size()) > m_maxSources) {
        m_entries.remove(m_order.front());
        m_order.pop_front();
    }
}

QHostAddress ClaimThrottle::sourceOf(const QHostAddress& address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4)
        return QHostAddress(v4);
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return address;
    Q_IPV6ADDR bytes = address.toIPv6Address();
    for (int i = 8; i < 16; ++i)
        bytes[i] = 0;
    return QHostAddress(bytes);
}

bool ClaimThrottle::admit(const QHostAddress& address, qint64 now)
{
    if (m_entries.isEmpty())
        return true;
    const auto it = m_entries.find(sourceOf(address));
    if (it == m_entries.end() || now >= it->lockedUntil)
        return true;
    ++it->refused;
    ++m_refused;
    return false;
}

void ClaimThrottle::touch(Entry& entry)
{
    m_order.splice(m_order.end(), m_order, entry.order);
}

bool ClaimThrottle::fail(const QHostAddress& address, qint64 now, Lockout* lockout)
{
    ++m_failures;
    const QHostAddress source = sourceOf(address);
    auto it = m_entries.find(source);
    if (it == m_entries.end()) {
        if (int(m_entries.size()) >= m_maxSources) {
            m_entries.remove(m_order.front());
            m_order.pop_front();
        }
        m_order.push_back(source);
        Entry fresh;
        fresh.windowStart = now;
        fresh.order = std::prev(m_order.end());
        it = m_entries.insert(source, fresh);
    } else {
        touch(*it);
    }
    Entry& entry = *it;
    if (now < entry.lockedUntil)
        return false;   // judged before the lockout began
    if (now - entry.windowStart >= m_lockout) {
        entry.windowStart = now;
        entry.failures = 0;
    }
    if (++entry.failures < m_maxFailures)
        return false;
    if (lockout) {
        lockout->source = source;
        lockout->failures = entry.failures;
        lockout->refusedBefore = entry.refused;
    }
    entry.lockedUntil = now + m_lockout;
    entry.refused = 0;
    // The next period of failures starts when the lockout ends.
    entry.windowStart = entry.lockedUntil;
    entry.failures = 0;
    return true;
}
