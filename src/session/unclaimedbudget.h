// The memory that unclaimed control connections may hold between them.
#ifndef UNCLAIMEDBUDGET_H
#define UNCLAIMEDBUDGET_H

#include "settings/settingsschema.h"

#include "common/repeatlimiter.h"

#include <QtCore/QtGlobal>

// A connection that has not named a configured client yet reserves the
// announced length of the frame it is sending before the body is buffered,
// and gives it back when the frame is complete, when the connection claims
// a client and when it closes. A reservation that would take the total past
// the limit fails, and the connection's frame is refused.
class UnclaimedBudget
{
public:
    enum : qint64 { DefaultLimit = SettingDefaults::UnclaimedBufferBudget };

    bool reserve(qint64 bytes);
    void release(qint64 bytes);

    qint64 used() const { return m_used; }
    qint64 limit() const { return m_limit; }
    void setLimit(qint64 bytes) { m_limit = bytes; }
    // For the refusal warnings, shared by every unclaimed connection.
    RepeatLimiter& warnings() { return m_warnings; }

private:
    qint64 m_used = 0;
    qint64 m_limit = DefaultLimit;
    RepeatLimiter m_warnings;
};

#endif // UNCLAIMEDBUDGET_H
