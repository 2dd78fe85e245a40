// Chooses the ports the data sessions listen on.
#ifndef DATAPORTALLOCATOR_H
#define DATAPORTALLOCATOR_H

#include "settings/settingsschema.h"

#include <QtCore/QtGlobal>

#include <functional>

// Counts upward from the first port of its range, one port per attempt, and
// wraps from the last port back to the first: port 0 would make the system
// choose a port other than the one announced. The range is FirstPort to
// LastPort unless setRange() narrows it.
class DataPortAllocator
{
public:
    enum : quint16 { FirstPort = SettingDefaults::FirstDataPort, LastPort = SettingDefaults::LastDataPort };
    enum : int { Attempts = 6 };

    // Limits the ports to `first`..`last`; the next attempt takes `first`.
    // False, and nothing changed, unless 1 <= first <= last <= 65535.
    bool setRange(int first, int last);
    quint16 firstPort() const { return m_first; }
    quint16 lastPort() const { return m_last; }

    // The port tried last; the next attempt takes the one after it.
    quint16 lastTried() const { return m_lastTried; }
    void setLastTried(quint16 port) { m_lastTried = port; }
    // Advances to the next port of the range and returns it.
    quint16 next();
    // Offers up to Attempts successive ports to `bind` (each port of a
    // smaller range once), stopping at the first it accepts; true with that
    // port in `port`.
    bool allocate(const std::function<bool(quint16)>& bind, quint16* port);

private:
    quint16 m_first = FirstPort;
    quint16 m_last = LastPort;
    quint16 m_lastTried = FirstPort - 1;
};

#endif // DATAPORTALLOCATOR_H
