#include "repeatlimiter.h"

#include <QtCore/QDebug>
#include <QtCore/QString>
#include <QtCore/QtGlobal>

RepeatLimiter::RepeatLimiter(int intervalMs)
    : m_interval(intervalMs)
{
}

bool RepeatLimiter::admit()
{
    if (!m_clock.isValid()) {
        m_clock.start();
        m_last = 0;
        return true;
    }
    const qint64 now = m_clock.elapsed();
    if (now - m_last >= m_interval) {
        m_last = now;
        return true;
    }
    ++m_held;
    return false;
}

void RepeatLimiter::markWritten()
{
    if (!m_clock.isValid())
        m_clock.start();
    m_last = m_clock.elapsed();
}

int RepeatLimiter::takeHeld()
{
    const int held = m_held;
    m_held = 0;
    return held;
}

void RepeatLimiter::appendHeld(QDebug& line, const QString& form)
{
    const int held = takeHeld();
    if (held > 0)
        line << form.arg(held).toUtf8().constData();
}

int RepeatLimiter::msUntilNext() const
{
    if (!m_clock.isValid())
        return 0;
    return int(qMax<qint64>(0, m_last + m_interval - m_clock.elapsed()));
}
