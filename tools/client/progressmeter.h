// Transfer progress on standard error, for people watching a terminal.
#ifndef PROGRESSMETER_H
#define PROGRESSMETER_H

#include <QtCore/QElapsedTimer>
#include <QtCore/QString>

// Shows bytes, rate and time left for one transfer at a time, at most a few
// times a second. Silent unless standard error is a terminal and the
// transfer is larger than 1 MiB.
class ProgressMeter
{
public:
    enum : qint64 { Threshold = 1024 * 1024 };

    explicit ProgressMeter(const QString& label);
    void update(qint64 done, qint64 total);
    void finish();

private:
    QString m_label;
    QElapsedTimer m_clock;
    qint64 m_lastShown = -1;
    bool m_shown = false;
    bool m_enabled;
};

#endif // PROGRESSMETER_H
