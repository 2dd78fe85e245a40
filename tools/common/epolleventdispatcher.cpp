#include "epolleventdispatcher.h"

#ifdef Q_OS_LINUX

#include <QtCore/QCoreApplication>
#include <QtCore/QDebug>
#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>
#include <QtCore/QVarLengthArray>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {
// The epoll data of the wake-up descriptor; a socket's holds its
// descriptor in the low and its registration's generation in the high half.
constexpr quint64 WakeUpKey = ~quint64(0);
// A crowd that closes at once is handled in a few passes, not one per
// handful: the timers due between passes wait for the sockets ready before.
constexpr int MaxEventsPerPass = 4096;
// A pass inside a handler (a nested event loop) has a small buffer of its own.
constexpr int MaxEventsPerNestedPass = 64;

quint64 keyOf(int fd, quint32 generation)
{
    return (quint64(generation) << 32) | quint32(fd);
}

int roundedInterval(int interval, Qt::TimerType type)
{
    // As Qt does: a very coarse timer runs at whole seconds.
    if (type == Qt::VeryCoarseTimer && interval > 0)
        return ((interval + 500) / 1000) * 1000;
    return interval;
}
}

EpollEventDispatcher::EpollEventDispatcher(QObject* parent)
    : QAbstractEventDispatcher(parent)
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epoll < 0 || m_wakeFd < 0) {
        QMessageLogger().critical() << "EpollEventDispatcher: no epoll or eventfd descriptor:"
                                    << std::strerror(errno);
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = WakeUpKey;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeFd, &ev) != 0) {
        QMessageLogger().critical() << "EpollEventDispatcher: cannot watch the wake-up descriptor:"
                                    << std::strerror(errno);
        ::close(m_wakeFd);
        m_wakeFd = -1;
    }
}

EpollEventDispatcher::~EpollEventDispatcher()
{
    qDeleteAll(m_timers);
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
    if (m_epoll >= 0)
        ::close(m_epoll);
}

qint64 EpollEventDispatcher::nowNs()
{
    // Deadlines finer than the milliseconds Qt's timers are given in: a
    // timer never fires early by rounding.
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---- socket notifiers -------------------------------------------------------

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier* notifier)
{
    Q_ASSERT(notifier);
    const int fd = int(notifier->socket());
    const int type = int(notifier->type());
    if (fd < 0 || type < 0 || type > 2)
        return;
    if (notifier->thread() != thread() || thread() != QThread::currentThread()) {
        QMessageLogger().warning() << "EpollEventDispatcher: socket notifiers cannot be enabled from another thread";
        return;
    }
    auto it = m_watches.find(fd);
    if (it == m_watches.end()) {
        it = m_watches.insert(fd, Watch());
        it->generation = m_nextGeneration++;
        if (m_nextGeneration == 0)
            m_nextGeneration = 1;
    }
    if (it->notifiers[type] && it->notifiers[type] != notifier)
        QMessageLogger().warning() << "EpollEventDispatcher: multiple socket notifiers of one type for socket"
                                   << fd << "; the last one is kept";
    it->notifiers[type] = notifier;
    updateWatch(fd, *it);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier)
{
    Q_ASSERT(notifier);
    const int fd = int(notifier->socket());
    const int type = int(notifier->type());
    auto it = m_watches.find(fd);
    if (it == m_watches.end() || type < 0 || type > 2 || it->notifiers[type] != notifier)
        return;
    it->notifiers[type] = nullptr;
    updateWatch(fd, *it);
    if (it->events == 0 && !it->notifiers[0] && !it->notifiers[1] && !it->notifiers[2])
        m_watches.erase(it);
}

void EpollEventDispatcher::updateWatch(int fd, Watch& watch)
{
    quint32 events = 0;
    if (watch.notifiers[QSocketNotifier::Read])
        events |= EPOLLIN;
    if (watch.notifiers[QSocketNotifier::Write])
        events |= EPOLLOUT;
    if (watch.notifiers[QSocketNotifier::Exception])
        events |= EPOLLPRI;
    if (events == watch.events)
        return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = keyOf(fd, watch.generation);
    int op = EPOLL_CTL_MOD;
    if (events == 0)
        op = EPOLL_CTL_DEL;
    else if (watch.events == 0)
        op = EPOLL_CTL_ADD;
    if (::epoll_ctl(m_epoll, op, fd, &ev) != 0) {
        if (op == EPOLL_CTL_MOD && errno == ENOENT) {
            // The descriptor was closed and its number reused while its old
            // notifier was still registered: the kernel dropped the old one.
            if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) == 0) {
                watch.events = events;
                return;
            }
        }
        if (op == EPOLL_CTL_DEL) {
            // Closed before its notifier went: already out of the set.
            watch.events = 0;
            return;
        }
        QMessageLogger().warning() << "EpollEventDispatcher: cannot watch socket" << fd << ":"
                                   << std::strerror(errno);
        if (op == EPOLL_CTL_ADD)
            watch.events = 0;
        return;
    }
    watch.events = events;
}

int EpollEventDispatcher::activateSockets(const epoll_event* events, int ready)
{
    int activated = 0;
    for (int i = 0; i < ready; ++i) {
        const quint64 key = events[i].data.u64;
        if (key == WakeUpKey) {
            drainWakeUps();
            continue;
        }
        const int fd = int(quint32(key));
        const quint32 generation = quint32(key >> 32);
        const quint32 what = events[i].events;
        const bool failed = what & (EPOLLHUP | EPOLLERR);
        const bool wanted[3] = {failed || (what & EPOLLIN), failed || (what & EPOLLOUT),
                                failed || (what & EPOLLPRI)};
        for (int type = 0; type < 3; ++type) {
            if (!wanted[type])
                continue;
            // Looked up again for each type: the previous activation may
            // have removed this notifier, or the socket and its descriptor.
            const auto it = m_watches.constFind(fd);
            if (it == m_watches.constEnd() || it->generation != generation)
                break;
            QSocketNotifier* notifier = it->notifiers[type];
            if (!notifier)
                continue;
            QEvent event(QEvent::SockAct);
            QCoreApplication::sendEvent(notifier, &event);
            ++activated;
        }
    }
    return activated;
}

// ---- timers -------------------------------------------------------------------

void EpollEventDispatcher::schedule(Timer* timer, qint64 deadline)
{
    // Moves the queue's node: no allocation per firing.
    auto node = m_queue.extract(timer->position);
    node.key() = deadline;
    timer->position = m_queue.insert(std::move(node));
}

void EpollEventDispatcher::registerTimer(int timerId, int interval, Qt::TimerType timerType, QObject* object)
{
    if (timerId < 1 || interval < 0 || !object) {
        QMessageLogger().warning() << "EpollEventDispatcher::registerTimer: invalid arguments";
        return;
    }
    if (object->thread() != thread() || thread() != QThread::currentThread()) {
        QMessageLogger().warning() << "EpollEventDispatcher: timers cannot be started from another thread";
        return;
    }
    if (m_timers.contains(timerId))
        unregisterTimer(timerId);
    Timer* timer = new Timer;
    timer->id = timerId;
    timer->interval = roundedInterval(interval, timerType);
    timer->type = timerType;
    timer->object = object;
    timer->position = m_queue.emplace(nowNs() + qint64(timer->interval) * 1000000, timer);
    m_timers.insert(timerId, timer);
    m_timersByObject.insert(object, timerId);
}

bool EpollEventDispatcher::unregisterTimer(int timerId)
{
    const auto it = m_timers.find(timerId);
    if (it == m_timers.end())
        return false;
    Timer* timer = it.value();
    m_timers.erase(it);
    m_queue.erase(timer->position);
    m_timersByObject.remove(timer->object, timerId);
    delete timer;
    return true;
}

bool EpollEventDispatcher::unregisterTimers(QObject* object)
{
    const QList<int> ids = m_timersByObject.values(object);
    for (int id : ids)
        unregisterTimer(id);
    return !ids.isEmpty();
}

QList<QAbstractEventDispatcher::TimerInfo> EpollEventDispatcher::registeredTimers(QObject* object) const
{
    QList<TimerInfo> list;
    for (auto it = m_timersByObject.constFind(object); it != m_timersByObject.constEnd() && it.key() == object;
         ++it) {
        if (const Timer* timer = m_timers.value(it.value()))
            list.append(TimerInfo(timer->id, timer->interval, timer->type));
    }
    return list;
}

int EpollEventDispatcher::remainingTime(int timerId)
{
    const Timer* timer = m_timers.value(timerId);
    if (!timer)
        return -1;
    const qint64 left = timer->position->first - nowNs();
    if (left <= 0)
        return 0;
    return int((left + 999999) / 1000000);
}

int EpollEventDispatcher::activateTimers()
{
    if (m_queue.empty())
        return 0;
    const qint64 now = nowNs();
    // The timers due now, each fired at most once in this pass: a zero
    // timer or one restarted from its own event waits for the next pass.
    QVarLengthArray<int, 64> due;
    for (auto it = m_queue.begin(); it != m_queue.end() && it->first <= now; ++it)
        due.append(it->second->id);
    int activated = 0;
    for (int id : due) {
        Timer* timer = m_timers.value(id);
        if (!timer || timer->delivering || timer->position->first > now)
            continue;
        const qint64 interval = qint64(timer->interval) * 1000000;
        qint64 next = timer->position->first + interval;
        if (next <= now)
            next = now + interval;
        schedule(timer, next);
        timer->delivering = true;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(timer->object, &event);
        ++activated;
        // The event may have stopped the timer, or stopped it and started
        // another under the same id.
        if (Timer* still = m_timers.value(id))
            still->delivering = false;
    }
    return activated;
}

// ---- the pass -----------------------------------------------------------------

void EpollEventDispatcher::wakeUp()
{
    if (m_wakeUpPending.exchange(true, std::memory_order_acq_rel))
        return;
    const quint64 one = 1;
    while (::write(m_wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void EpollEventDispatcher::interrupt()
{
    m_interrupted.store(true, std::memory_order_release);
    wakeUp();
}

void EpollEventDispatcher::flush()
{
}

bool EpollEventDispatcher::hasPendingEvents()
{
    return m_wakeUpPending.load(std::memory_order_acquire);
}

void EpollEventDispatcher::drainWakeUps()
{
    // Read first, clear second: a wakeUp() in between finds the flag still
    // set and writes nothing, and its events are sent at the next pass's
    // start, which comes after this.
    quint64 count = 0;
    while (::read(m_wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    m_wakeUpPending.store(false, std::memory_order_release);
    m_woken = true;
}

int EpollEventDispatcher::waitTimeout(QEventLoop::ProcessEventsFlags flags) const
{
    if (!(flags & QEventLoop::WaitForMoreEvents) || m_interrupted.load(std::memory_order_acquire))
        return 0;
    if ((flags & QEventLoop::X11ExcludeTimers) || m_queue.empty())
        return -1;
    const qint64 left = m_queue.begin()->first - nowNs();
    if (left <= 0)
        return 0;
    const qint64 ms = (left + 999999) / 1000000;
    return ms > 0x7fffffff ? 0x7fffffff : int(ms);
}

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    m_interrupted.store(false, std::memory_order_release);
    Q_EMIT awake();
    QCoreApplication::sendPostedEvents();
    if (m_interrupted.load(std::memory_order_acquire))
        return false;

    const int timeout = waitTimeout(flags);
    if (timeout != 0)
        Q_EMIT aboutToBlock();

    int activated = 0;
    m_woken = false;
    if (flags & QEventLoop::ExcludeSocketNotifiers) {
        pollfd wake{m_wakeFd, POLLIN, 0};
        int n;
        do {
            n = ::poll(&wake, 1, timeout);
        } while (n < 0 && errno == EINTR);
        if (n > 0)
            drainWakeUps();
    } else {
        epoll_event nested[MaxEventsPerNestedPass];
        const bool outermost = !m_inPass;
        if (outermost && m_events.empty())
            m_events.resize(MaxEventsPerPass);
        epoll_event* events = outermost ? m_events.data() : nested;
        const int capacity = outermost ? MaxEventsPerPass : MaxEventsPerNestedPass;
        int ready;
        do {
            ready = ::epoll_wait(m_epoll, events, capacity, timeout);
        } while (ready < 0 && errno == EINTR);
        if (ready > 0) {
            m_inPass = true;
            activated += activateSockets(events, ready);
            m_inPass = !outermost;
        }
    }
    if (!(flags & QEventLoop::X11ExcludeTimers))
        activated += activateTimers();
    // What woke the wait is handled in the same pass, as with the timers
    // and sockets, not left for the next one.
    if (m_woken && !m_interrupted.load(std::memory_order_acquire))
        QCoreApplication::sendPostedEvents();
    return activated > 0;
}

#endif // Q_OS_LINUX
