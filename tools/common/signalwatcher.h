// Turns a request to end the program into a Qt signal delivered by the
// event loop: SIGINT and SIGTERM on Unix; on Windows the console's Ctrl-C and
// Ctrl-Break, the closing of its window and the system's shutdown.
#ifndef SIGNALWATCHER_H
#define SIGNALWATCHER_H

#include <QtCore/QObject>

class QSocketNotifier;
class QWinEventNotifier;

class SignalWatcher : public QObject
{
    Q_OBJECT
public:
    explicit SignalWatcher(QObject* parent = nullptr);
    ~SignalWatcher() override;

    // Installs the handlers; only one watcher may be installed at a time.
    bool install();

Q_SIGNALS:
    // The signal's number on Unix; on Windows the console event
    // (CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_SHUTDOWN_EVENT).
    void terminationRequested(int signalNumber);

private Q_SLOTS:
    void slotActivated();

private:
    QSocketNotifier* m_notifier = nullptr;
    QWinEventNotifier* m_eventNotifier = nullptr;
    bool m_installed = false;
};

#endif // SIGNALWATCHER_H
