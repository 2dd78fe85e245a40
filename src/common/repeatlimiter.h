// Holds back a log line that keeps repeating.
#ifndef REPEATLIMITER_H
#define REPEATLIMITER_H

#include <QtCore/QElapsedTimer>

class QDebug;
class QString;

// Lets one line through per interval (1 s unless set) and counts the
// repeats it held back, so the next line written can say how many there
// were. A peer that repeats the same fault cannot grow the log faster than
// one line a second.
class RepeatLimiter
{
public:
    enum : int { DefaultInterval = 1000 };

    explicit RepeatLimiter(int intervalMs = DefaultInterval);

    // True when a line may be written now; otherwise the repeat is counted.
    bool admit();
    // The repeats held back since the last line that was let through.
    int held() const { return m_held; }
    int takeHeld();
    // Ends `line` with `form`, its %1 filled with the repeats held back,
    // when there were any; the count starts again from 0.
    void appendHeld(QDebug& line, const QString& form);
    // A line was written now without asking (a summary on a timer).
    void markWritten();
    // Milliseconds until admit() lets a line through again, 0 when it would now.
    int msUntilNext() const;

    void setInterval(int ms) { m_interval = ms; }
    int interval() const { return m_interval; }

private:
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    int m_held = 0;
    int m_interval;
};

#endif // REPEATLIMITER_H
