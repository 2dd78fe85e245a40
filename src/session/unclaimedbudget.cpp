/*
 * Keeps one total that callers raise and lower by equal amounts.
 */
#include "unclaimedbudget.h"

bool UnclaimedBudget::reserve(qint64 bytes)
{
    if (bytes <= 0)
        return true;
    // Reaching the limit exactly succeeds; a refusal changes nothing.
    if (m_used + bytes > m_limit)
        return false;
    m_used += bytes;
    return true;
}

void UnclaimedBudget::release(qint64 bytes)
{
    if (bytes <= 0)
        return;
    Q_ASSERT(bytes <= m_used);
    m_used -= bytes;
}
