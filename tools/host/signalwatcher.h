// Turns SIGINT and SIGTERM into a Qt signal delivered by the event loop.
#ifndef SIGNALWATCHER_H
#define SIGNALWATCHER_H

#include <QtCore/QObject>
#include <QtCore/QTimer>

class QSocketNotifier;

class SignalWatcher : public QObject
{
    Q_OBJECT
public:
    explicit SignalWatcher(QObject* parent = nullptr);
    ~SignalWatcher() override;

    // Installs the handlers; only one watcher may be installed at a time.
    bool install();

Q_SIGNALS:
    void terminationRequested(int signalNumber);

private Q_SLOTS:
    void slotActivated();
    void slotPoll();

private:
    QSocketNotifier* m_notifier = nullptr;
    QTimer m_poll;
    bool m_installed = false;
};

#endif // SIGNALWATCHER_H
