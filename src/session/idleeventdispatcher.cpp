#include "idleeventdispatcher.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDebug>

IdleEventDispatcher::IdleEventDispatcher(QObject* parent)
    : QAbstractEventDispatcher(parent)
{
}

IdleEventDispatcher::~IdleEventDispatcher() = default;

bool IdleEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    // Events posted before the wait are delivered first; a wakeUp() or
    // interrupt() that comes at any time after that is kept in m_woken, so
    // the wait below can never miss it (QThread::quit() sets the loop's
    // exit flag first and interrupts afterwards).
    QCoreApplication::sendPostedEvents();

    {
        QMutexLocker lock(&m_mutex);
        if ((flags & QEventLoop::WaitForMoreEvents) && !m_woken.load(std::memory_order_acquire)) {
            lock.unlock();
            Q_EMIT aboutToBlock();
            lock.relock();
            while (!m_woken.load(std::memory_order_acquire))
                m_condition.wait(&m_mutex);
            lock.unlock();
            Q_EMIT awake();
            lock.relock();
        }
        m_woken.store(false, std::memory_order_release);
    }

    QCoreApplication::sendPostedEvents();
    return false;
}

bool IdleEventDispatcher::hasPendingEvents()
{
    return m_woken.load(std::memory_order_acquire);
}

void IdleEventDispatcher::registerSocketNotifier(QSocketNotifier*)
{
    QMessageLogger().warning() << "IdleEventDispatcher::registerSocketNotifier" << "\n"
                               << "An idle session thread cannot watch sockets";
}

void IdleEventDispatcher::unregisterSocketNotifier(QSocketNotifier*)
{
}

void IdleEventDispatcher::registerTimer(int, int, Qt::TimerType, QObject*)
{
    QMessageLogger().warning() << "IdleEventDispatcher::registerTimer" << "\n"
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
    QMessageLogger().warning() << "IdleEventDispatcher::registerEventNotifier" << "\n"
                               << "An idle session thread cannot watch events";
    return false;
}

void IdleEventDispatcher::unregisterEventNotifier(QWinEventNotifier*)
{
}
#endif

void IdleEventDispatcher::wakeUp()
{
    QMutexLocker lock(&m_mutex);
    m_woken.store(true, std::memory_order_release);
    m_condition.wakeAll();
}

void IdleEventDispatcher::interrupt()
{
    wakeUp();
}

void IdleEventDispatcher::flush()
{
}
