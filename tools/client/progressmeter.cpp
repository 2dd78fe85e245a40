/*
 * Turns byte counts into one terminal line that is rewritten in place. update() measures elapsed
 * time from m_started, skips calls that come too soon, and hands a carriage return plus the text
 * of line() to the sink. finish() ends that line and resets the state, so one meter can serve
 * several transfers in turn.
 */
#include "progressmeter.h"

#include <QtCore/QElapsedTimer>

#include <cstdio>
#include <memory>
#ifdef Q_OS_WIN
#  include <io.h>
#else
#  include <unistd.h>
#endif

namespace {
bool stderrIsTerminal()
{
#ifdef Q_OS_WIN
    return _isatty(_fileno(stderr)) != 0;
#else
    return ::isatty(STDERR_FILENO) == 1;
#endif
}

ProgressMeter::Sink stderrSink()
{
    // An empty sink turns the meter off: update() and finish() test it before writing.
    if (!stderrIsTerminal())
        return ProgressMeter::Sink();
    return [](const QByteArray& text) {
        std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
        std::fflush(stderr);
    };
}

ProgressMeter::Clock systemClock()
{
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    return [timer] { return timer->elapsed(); };
}
}

ProgressMeter::ProgressMeter(const QString& label)
    : ProgressMeter(label, stderrSink(), systemClock())
{
}

ProgressMeter::ProgressMeter(const QString& label, Sink sink, Clock clock)
    : m_label(label)
    , m_sink(std::move(sink))
    , m_clock(std::move(clock))
{
}

void ProgressMeter::begin()
{
    if (m_shown)
        finish();
    m_started = m_clock();
    m_lastShown = -1;
}

QString ProgressMeter::line(const QString& label, qint64 done, qint64 total, qint64 elapsedMs)
{
    const double mib = 1024.0 * 1024.0;
    // With 3 of 12 MiB done after 1500 ms the rate is 2 MiB/s, and the remaining 9 MiB show as "4
    // s left", the fraction dropped. No elapsed time or no bytes gives "? s left".
    const double rate = elapsedMs > 0 ? done * 1000.0 / elapsedMs : 0.0;
    const QString left = rate > 0 ? QStringLiteral("%1 s left").arg(qint64((total - done) / rate))
                                  : QStringLiteral("? s left");
    return QStringLiteral("%1 %2 / %3 MiB  %4 MiB/s  %5   ")
        .arg(label)
        .arg(done / mib, 0, 'f', 1)
        .arg(total / mib, 0, 'f', 1)
        .arg(rate / mib, 0, 'f', 1)
        .arg(left);
}

void ProgressMeter::update(qint64 done, qint64 total)
{
    if (!m_sink || total <= Threshold)
        return;
    const qint64 now = m_clock();
    if (m_started < 0)
        m_started = now;
    const qint64 elapsed = now - m_started;
    // The first line and the completing one skip the interval, so the final count is shown.
    if (done < total && m_lastShown >= 0 && elapsed - m_lastShown < Interval)
        return;
    m_lastShown = elapsed;
    m_sink('\r' + line(m_label, done, total, elapsed).toLocal8Bit());
    m_shown = true;
}

void ProgressMeter::finish()
{
    if (m_shown && m_sink)
        m_sink(QByteArray(1, '\n'));
    m_shown = false;
    m_started = -1;
    m_lastShown = -1;
}
