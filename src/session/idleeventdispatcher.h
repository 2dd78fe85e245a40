// The event dispatcher of the idle session threads.
#ifndef IDLEEVENTDISPATCHER_H
#define IDLEEVENTDISPATCHER_H

#include <QtCore/QAbstractEventDispatcher>

#include <atomic>
#include <condition_variable>
#include <mutex>

class QThread;

// The threads of the control and data sessions only run an empty event
// loop: no socket, timer or other notifier is ever registered in them.
// Qt's own dispatchers cost each such thread a wake-up descriptor (an
// eventfd or a pipe, through GLib or not) and abort the process when none
// is left; this one waits on a condition variable instead, so a session
// thread costs no descriptor at all.
//
// Install it with QThread::setEventDispatcher() before start(); the thread
// takes ownership and deletes it when it finishes.
class IdleEventDispatcher : public QAbstractEventDispatcher
{
    Q_OBJECT
public:
    explicit IdleEventDispatcher(QObject* parent = nullptr);
    ~IdleEventDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    bool hasPendingEvents() override;

    // Nothing of this kind is ever used in an idle thread; a registration
    // is refused with a warning.
    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;
    void registerTimer(int timerId, int interval, Qt::TimerType timerType, QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;
#ifdef Q_OS_WIN
    bool registerEventNotifier(QWinEventNotifier* notifier) override;
    void unregisterEventNotifier(QWinEventNotifier* notifier) override;
#endif

    void wakeUp() override;
    void interrupt() override;
    void flush() override;

    // Ends `thread`, which runs this dispatcher, and waits for it. Qt 5
    // starts its threads detached and waits on a futex of its own, so to
    // ThreadSanitizer nothing orders what Qt did in the ended thread (its
    // start and finish read the QThread object) before the owner frees the
    // object. Suppressions that name Qt's functions cover that while TSan
    // still has the ended thread's stacks; under load it recycles them after
    // a few more threads end. Each dispatcher's destruction, the ended
    // thread's last step that runs code of ours, therefore publishes through
    // one atomic, which this reads after the wait.
    static void endThread(QThread* thread);

private:
    static std::atomic<unsigned> s_endedThreads;

    // The standard library's mutex rather than QMutex: Qt hands a finished
    // thread's dispatcher over to its deletion under a mutex of its own,
    // which ThreadSanitizer cannot see into; it does see this one, which
    // every wake-up and the destructor take.
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_woken = false;   // guarded by m_mutex
};

#endif // IDLEEVENTDISPATCHER_H
