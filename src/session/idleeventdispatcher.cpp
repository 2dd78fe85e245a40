#include "idleeventdispatcher.h"
#include "common/logline.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDebug>
#include <QtCore/QThread>

IdleEventDispatcher::IdleEventDispatcher(QObject* parent)
    : QAbstractEventDispatcher(parent)
{
}

IdleEventDispatcher::~IdleEventDispatcher()
{
    // A QThread::quit() from another thread may have interrupted this
    // dispatcher just before its thread finished; Qt orders that call
    // before this deletion, and taking the mutex shows the order to
    // ThreadSanitizer as well.
    const std::lock_guard<std::mutex> lock(m_mutex);
    s_endedThreads.fetch_add(1, std::memory_order_release);
}

std::atomic<unsigned> IdleEventDispatcher::s_endedThreads{0};

void IdleEventDispatcher::endThread(QThread* thread)
{
    thread->quit();
    thread->wait();
    (void)s_endedThreads.load(std::memory_order_acquire);
}

bool IdleEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    // Events posted before the wait are delivered first; a wakeUp() or
    // interrupt() that comes at any time after that is kept in m_woken, so
    // the wait below can never miss it (QThread::quit() sets the loop's
    // exit flag first and interrupts afterwards).
    QCoreApplication::sendPostedEvents();

    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if ((flags & QEventLoop::WaitForMoreEvents) && !m_woken) {
            lock.unlock();
            Q_EMIT aboutToBlock();
            lock.lock();
            m_condition.wait(lock, [this] { return m_woken; });
            lock.unlock();
            Q_EMIT awake();
            lock.lock();
        }
        m_woken = false;
    }

    QCoreApplication::sendPostedEvents();
    return false;
}

bool IdleEventDispatcher::hasPendingEvents()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_woken;
}

void IdleEventDispatcher::registerSocketNotifier(QSocketNotifier*)
{
    LogLine::warning("IdleEventDispatcher::registerSocketNotifier")
        << "An idle session thread cannot watch sockets";
}

void IdleEventDispatcher::unregisterSocketNotifier(QSocketNotifier*)
{
}

void IdleEventDispatcher::registerTimer(int, int, Qt::TimerType, QObject*)
{
    LogLine::warning("IdleEventDispatcher::registerTimer")
        << "An idle session thread cannot run timers";
}

bool IdleEventDispatcher::unregisterTimer(int)
{
    return false;
}

bool IdleEventDispatcher::unregisterTimers(QObject*)
{
    return false;
}

QList<QAbstractEventDispatcher::TimerInfo> IdleEventDispatcher::registeredTimers(QObject*) const
{
    return {};
}

int IdleEventDispatcher::remainingTime(int)
{
    return -1;
}

#ifdef Q_OS_WIN
bool IdleEventDispatcher::registerEventNotifier(QWinEventNotifier*)
{
    LogLine::warning("IdleEventDispatcher::registerEventNotifier")
        << "An idle session thread cannot watch events";
    return false;
}

void IdleEventDispatcher::unregisterEventNotifier(QWinEventNotifier*)
{
}
#endif

void IdleEventDispatcher::wakeUp()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_woken = true;
    m_condition.notify_all();
}

void IdleEventDispatcher::interrupt()
{
    // Not through the virtual table: QThread::quit() may call this from
    // another thread while this thread is finishing.
    IdleEventDispatcher::wakeUp();
}

void IdleEventDispatcher::flush()
{
}
