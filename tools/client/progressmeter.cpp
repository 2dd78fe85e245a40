#include "progressmeter.h"

#include <cstdio>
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
}

ProgressMeter::ProgressMeter(const QString& label)
    : m_label(label)
    , m_enabled(stderrIsTerminal())
{
    m_clock.start();
}

void ProgressMeter::update(qint64 done, qint64 total)
{
    if (!m_enabled || total <= Threshold)
        return;
    const qint64 elapsed = m_clock.elapsed();
    if (done < total && m_lastShown >= 0 && elapsed - m_lastShown < 200)
        return;
    m_lastShown = elapsed;
    const double mib = 1024.0 * 1024.0;
    const double rate = elapsed > 0 ? done * 1000.0 / elapsed : 0.0;
    const QString left = rate > 0 ? QStringLiteral("%1 s left").arg(qint64((total - done) / rate))
                                  : QStringLiteral("? s left");
    std::fprintf(stderr, "\r%s %.1f / %.1f MiB  %.1f MiB/s  %s   ", qPrintable(m_label), done / mib,
                 total / mib, rate / mib, qPrintable(left));
    std::fflush(stderr);
    m_shown = true;
}

void ProgressMeter::finish()
{
    if (m_shown) {
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    m_shown = false;
    m_lastShown = -1;
}
