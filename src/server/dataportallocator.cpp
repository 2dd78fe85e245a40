#include "dataportallocator.h"

quint16 DataPortAllocator::next()
{
    m_lastTried = (m_lastTried >= LastPort || m_lastTried < FirstPort - 1) ? quint16(FirstPort)
                                                                        : quint16(m_lastTried + 1);
    return m_lastTried;
}

bool DataPortAllocator::allocate(const std::function<bool(quint16)>& bind, quint16* port)
{
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        const quint16 candidate = next();
        if (bind(candidate)) {
            *port = candidate;
            return true;
        }
    }
    return false;
}
