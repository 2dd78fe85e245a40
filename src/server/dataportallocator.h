// Chooses the ports the data sessions listen on.
#ifndef DATAPORTALLOCATOR_H
#define DATAPORTALLOCATOR_H

#include <QtCore/QtGlobal>

#include <functional>

// Counts upward from FirstPort, one port per attempt, and wraps from the
// top of the port range back to FirstPort: port 0 would make the system
// choose a port other than the one announced.
class DataPortAllocator
{
public:
    enum : quint16 { FirstPort = 11025, LastPort = 65535 };
    enum : int { Attempts = 6 };

    // The port tried last; the next attempt takes the one after it.
    quint16 lastTried() const { return m_lastTried; }
    void setLastTried(quint16 port) { m_lastTried = port; }
    // Advances to the next port of the range and returns it.
    quint16 next();
    // Offers up to Attempts successive ports to `bind`, stopping at the
    // first it accepts; true with that port in `port`.
    bool allocate(const std::function<bool(quint16)>& bind, quint16* port);

private:
    quint16 m_lastTried = FirstPort - 1;
};

#endif // DATAPORTALLOCATOR_H
