// Transfer progress on standard error, for people watching a terminal.
#ifndef PROGRESSMETER_H
#define PROGRESSMETER_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <functional>

// Shows bytes, rate and time left for one transfer at a time, at most a few
// times a second. Silent unless standard error is a terminal and the
// transfer is larger than 1 MiB. The rate is that of the transfer alone: its
// clock starts at begin(), or at its first update() when begin() was not
// called, never earlier.
class ProgressMeter
{
public:
    enum : qint64 { Threshold = 1024 * 1024, Interval = 200 };
    // Milliseconds of a monotonic clock.
    using Clock = std::function<qint64()>;
    using Sink = std::function<void(const QByteArray&)>;

    // Writes to standard error, if that is a terminal, on the system's clock.
    explicit ProgressMeter(const QString& label);
    ProgressMeter(const QString& label, Sink sink, Clock clock);

    // A transfer starts: the rate is measured from now.
    void begin();
    void update(qint64 done, qint64 total);
    // The transfer is over; ends the line if one was shown.
    void finish();

    // One progress line, without the leading carriage return.
    static QString line(const QString& label, qint64 done, qint64 total, qint64 elapsedMs);

private:
    QString m_label;
    Sink m_sink;
    Clock m_clock;
    qint64 m_started = -1;   // clock time of the transfer's start; -1 between transfers
    qint64 m_lastShown = -1;
    bool m_shown = false;
};

#endif // PROGRESSMETER_H
