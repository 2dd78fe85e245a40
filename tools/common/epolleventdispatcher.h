// An event dispatcher on Linux's epoll, for the programs that run the server
// with thousands of connections. Qt's own dispatchers pay for every open
// connection on each pass (the UNIX one builds a poll array over all of its
// socket notifiers, GLib's walks lists of them to add or remove one) and
// keep their timers in a list that is searched to stop one. Here a socket
// notifier is one epoll_ctl call to add or remove, a pass costs what is
// ready, and timers sit in an ordered map with a hash beside it.
//
// Timer types: Precise and Coarse timers both fire at their millisecond;
// VeryCoarse ones have their interval rounded to whole seconds, as Qt does.
#ifndef EPOLLEVENTDISPATCHER_H
#define EPOLLEVENTDISPATCHER_H

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QHash>

#ifdef Q_OS_LINUX

#include <atomic>
#include <map>
#include <vector>

#include <sys/epoll.h>

class QSocketNotifier;

class EpollEventDispatcher : public QAbstractEventDispatcher
{
    Q_OBJECT
public:
    explicit EpollEventDispatcher(QObject* parent = nullptr);
    ~EpollEventDispatcher() override;

    // False when the kernel refused the epoll or eventfd descriptor; the
    // dispatcher then must not be installed.
    bool isValid() const { return m_epoll >= 0 && m_wakeFd >= 0; }

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    bool hasPendingEvents() override;

    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;

    void registerTimer(int timerId, int interval, Qt::TimerType timerType, QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;
    void flush() override;

private:
    struct Watch
    {
        QSocketNotifier* notifiers[3] = {nullptr, nullptr, nullptr};   // Read, Write, Exception
        quint32 generation = 0;
        quint32 events = 0;
    };
    struct Timer;
    using TimerQueue = std::multimap<qint64, Timer*>;
    struct Timer
    {
        int id = 0;
        int interval = 0;
        Qt::TimerType type = Qt::CoarseTimer;
        QObject* object = nullptr;
        TimerQueue::iterator position;
        bool delivering = false;   // its event is being delivered: no nested firing
    };

    static qint64 nowNs();
    void updateWatch(int fd, Watch& watch);
    void schedule(Timer* timer, qint64 deadline);
    int waitTimeout(QEventLoop::ProcessEventsFlags flags) const;
    void drainWakeUps();
    int activateSockets(const epoll_event* events, int ready);
    int activateTimers();

    int m_epoll = -1;
    int m_wakeFd = -1;
    quint32 m_nextGeneration = 1;
    QHash<int, Watch> m_watches;
    QHash<int, Timer*> m_timers;
    QMultiHash<QObject*, int> m_timersByObject;
    TimerQueue m_queue;
    std::atomic<bool> m_wakeUpPending{false};
    std::atomic<bool> m_interrupted{false};
    bool m_woken = false;    // this pass drained the wake-up descriptor
    bool m_inPass = false;   // the outermost pass is activating sockets from m_events
    std::vector<epoll_event> m_events;
};

#endif // Q_OS_LINUX
#endif // EPOLLEVENTDISPATCHER_H
