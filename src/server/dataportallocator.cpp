/*
 * Hands out port numbers in turn: allocate() draws candidates from next() until the caller's
 * function accepts one, and the position carries over to the following call.
 */
#include "dataportallocator.h"

bool DataPortAllocator::setRange(int first, int last)
{
    if (first < 1 || last > 65535 || first > last)
        return false;
    m_first = quint16(first);
    m_last = quint16(last);
    // One below the range, so that next() lands on `first`: 20000 stores 19999.
    m_lastTried = quint16(first - 1);
    return true;
}

quint16 DataPortAllocator::next()
{
    // Starts over after the last port, and also when setLastTried() left a port too far below the
    // range.
    m_lastTried = (m_lastTried >= m_last || int(m_lastTried) < int(m_first) - 1)
        ? m_first
        : quint16(m_lastTried + 1);
    return m_lastTried;
}

bool DataPortAllocator::allocate(const std::function<bool(quint16)>& bind, quint16* port)
{
    const int attempts = qMin(int(Attempts), int(m_last) - int(m_first) + 1);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const quint16 candidate = next();
        if (bind(candidate)) {
            *port = candidate;
            return true;
        }
    }
    return false;
}
