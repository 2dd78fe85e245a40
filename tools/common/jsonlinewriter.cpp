#include "jsonlinewriter.h"
#include "compactjsonwriter.h"

#include <QtCore/QAtomicPointer>
#include <QtCore/QCoreApplication>
#include <QtCore/QDebug>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonDocument>

#include <cerrno>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_THREAD__)
#define ZQ_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZQ_THREAD_SANITIZER 1
#endif
#endif
#ifdef ZQ_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace {
QAtomicPointer<JsonLineWriter> g_current;

// QMutexLocker that also tells ThreadSanitizer about the lock: Qt's QMutex
// waits on a futex of its own, which the sanitizer does not see.
class Guard
{
public:
    explicit Guard(QMutex* mutex)
        : m_mutex(mutex)
    {
        relock();
    }
    ~Guard()
    {
        if (m_locked)
            unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    void relock()
    {
        m_mutex->lock();
        acquired();
        m_locked = true;
    }
    void unlock()
    {
        m_locked = false;
        released();
        m_mutex->unlock();
    }
    void wait(QWaitCondition* condition)
    {
        released();
        condition->wait(m_mutex);
        acquired();
    }
    void wait(QWaitCondition* condition, unsigned long ms)
    {
        released();
        condition->wait(m_mutex, ms);
        acquired();
    }

private:
    void acquired()
    {
#ifdef ZQ_THREAD_SANITIZER
        __tsan_acquire(m_mutex);
#endif
    }
    void released()
    {
#ifdef ZQ_THREAD_SANITIZER
        __tsan_release(m_mutex);
#endif
    }

    QMutex* m_mutex;
    bool m_locked = false;
};

bool writeAll(std::FILE* out, const QByteArray& bytes)
{
    return std::fwrite(bytes.constData(), 1, size_t(bytes.size()), out) == size_t(bytes.size());
}
}

JsonLineWriter::JsonLineWriter(std::FILE* out, QObject* parent)
    : QThread(parent)
    , m_out(out)
    , m_program(QCoreApplication::applicationName())
{
    // Takes the slot only when it is empty, so a second writer leaves the first in place; the
    // destructor clears it only if it holds this writer.
    g_current.testAndSetOrdered(nullptr, this);
}

JsonLineWriter::~JsonLineWriter()
{
    g_current.testAndSetOrdered(this, nullptr);
    bool overflowed = false;
    if (isRunning()) {
        {
            Guard lock(&m_mutex);
            m_stopping = true;
            overflowed = m_overflowed;
            m_wake.wakeOne();
        }
        if (overflowed) {
            // Its reader has stopped: the thread may sit in a write that never
            // returns, and can then be neither joined nor destroyed.
            if (!wait(1000)) {
                std::fflush(stderr);
                std::_Exit(m_overflowStatus);
            }
        } else {
            wait();
        }
    }
    // Lines queued while the thread never ran still go out.
    Guard lock(&m_mutex);
    for (const QByteArray& line : qAsConst(m_queue)) {
        if (m_failed || m_overflowed || !writeAll(m_out, line))
            break;
    }
    std::fflush(m_out);
}

void JsonLineWriter::setBacklogLimit(qint64 bytes)
{
    Guard lock(&m_mutex);
    m_limit = bytes;
}

void JsonLineWriter::setOverflowLimit(qint64 bytes, int stallMs, int exitStatus)
{
    Guard lock(&m_mutex);
    m_overflowLimit = bytes;
    m_stallMs = stallMs;
    m_overflowStatus = exitStatus;
}

void JsonLineWriter::writeLine(const QByteArray& line)
{
    Guard lines(&m_lineMutex);
    take(line);
}

bool JsonLineWriter::take(const QByteArray& chunk)
{
    qint64 queued = 0;
    {
        Guard lock(&m_mutex);
        if (m_failed || m_overflowed)
            return false;
        m_queue.append(chunk);
        m_queued += chunk.size();
        m_wake.wakeOne();
        if (m_overflowLimit > 0 && m_queued > m_overflowLimit) {
            lock.unlock();
            return pause();
        }
        if (m_overLimit || m_queued <= m_limit)
            return true;
        m_overLimit = true;
        queued = m_queued;
    }
    QMessageLogger().warning().noquote()
        << QStringLiteral("%1: standard output is not being read fast enough: %2 bytes of events "
                          "wait for it; all are kept, in order")
               .arg(m_program)
               .arg(queued);
    return true;
}

bool JsonLineWriter::pause()
{
    qint64 limit;
    int stallMs;
    bool warn;
    {
        Guard lock(&m_mutex);
        limit = m_overflowLimit;
        stallMs = m_stallMs;
        // A line past the bound waits again at each chunk: said once, and
        // again only after the reader has caught up with half the bound.
        warn = !m_waitWarned;
        m_waitWarned = true;
    }
    if (warn)
        QMessageLogger().warning().noquote()
            << QStringLiteral("%1: more than %2 bytes of events wait for standard output; the program waits "
                              "for its reader")
                   .arg(m_program)
                   .arg(limit);
    Guard lock(&m_mutex);
    QElapsedTimer still;
    still.start();
    qint64 seen = m_queued;
    while (m_queued > limit && !m_failed && !m_overflowed) {
        lock.wait(&m_drained, 100);
        // Only the writer changes the count meanwhile, and only downwards.
        if (m_queued < seen) {
            seen = m_queued;
            still.restart();
        } else if (still.elapsed() >= stallMs) {
            const qint64 queued = m_queued;
            lock.unlock();
            overflow(QStringLiteral("standard output is not being read: nothing taken for %1 ms with %2 bytes of "
                                    "events waiting, more than the limit of %3")
                         .arg(stallMs)
                         .arg(queued)
                         .arg(limit));
            return false;
        }
    }
    if (m_failed || m_overflowed)
        return false;
    lock.unlock();
    if (warn)
        QMessageLogger().debug().noquote() << m_program + QStringLiteral(": standard output is being read; the "
                                                                         "program goes on");
    return true;
}

void JsonLineWriter::overflow(const QString& reason)
{
    int status = 0;
    {
        Guard lock(&m_mutex);
        if (m_overflowed)
            return;
        m_overflowed = true;
        status = m_overflowStatus;
        // What the writer has taken is counted down by nobody any more.
        m_queue.clear();
        m_queued = 0;
        m_drained.wakeAll();
    }
    QMessageLogger().warning().noquote()
        << QStringLiteral("%1: %2; every further event is discarded and the program exits with status %3")
               .arg(m_program, reason)
               .arg(status);
    // Queued, so that it is safe from any thread and ends the loop even
    // before it runs.
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, [status] { QCoreApplication::exit(status); }, Qt::QueuedConnection);
}

void JsonLineWriter::writeObject(const QJsonObject& object)
{
    Guard lines(&m_lineMutex);
    try {
        CompactJsonWriter::writeLine(object, [this](const QByteArray& chunk) { return take(chunk); });
    } catch (const std::bad_alloc&) {
        bool limited;
        {
            Guard lock(&m_mutex);
            limited = m_overflowLimit > 0;
        }
        // Without a limit there is no status to end with: as before.
        if (!limited)
            throw;
        overflow(QStringLiteral("out of memory while an event was written to standard output"));
    }
}

void JsonLineWriter::write(const QJsonObject& object)
{
    JsonLineWriter* writer = g_current.loadAcquire();
    if (writer && writer->isRunning()) {
        writer->writeObject(object);
        return;
    }
    CompactJsonWriter::writeLine(object, [](const QByteArray& chunk) { return writeAll(stdout, chunk); });
    std::fflush(stdout);
}

void JsonLineWriter::run()
{
    QList<QByteArray> batch;
    Guard lock(&m_mutex);
    for (;;) {
        while (m_queue.isEmpty() && !m_stopping)
            lock.wait(&m_wake);
        if (m_queue.isEmpty())
            break;   // stopping, and everything is written
        batch.swap(m_queue);
        lock.unlock();

        bool ok = true;
        while (!batch.isEmpty()) {
            // Freed as soon as it is written, and counted down a chunk at a
            // time: a program waiting for its reader sees every bit of
            // progress, and what it counts is what is held.
            const QByteArray line = batch.takeFirst();
            if (!writeAll(m_out, line)) {
                ok = false;
                break;
            }
            lock.relock();
            if (!m_overflowed)
                m_queued -= line.size();
            m_drained.wakeAll();
            lock.unlock();
        }
        ok = ok && std::fflush(m_out) == 0;
        const int error = errno;
        batch.clear();

        lock.relock();
        if (m_overflowed)
            break;   // nothing more is wanted; the program is ending
        if (m_waitWarned && m_queued <= m_overflowLimit / 2)
            m_waitWarned = false;
        bool caughtUp = false;
        if (!ok) {
            m_failed = true;
            m_queue.clear();
            m_queued = 0;
            m_drained.wakeAll();
        } else if (m_overLimit && m_queued <= m_limit / 2) {
            // Warned again only after the reader has caught up with half of it.
            m_overLimit = false;
            caughtUp = true;
        }
        if (!ok || caughtUp) {
            const bool failed = !ok;
            lock.unlock();
            if (failed) {
                QMessageLogger().warning().noquote()
                    << QStringLiteral("%1: cannot write standard output (%2); further events are discarded")
                           .arg(m_program, qt_error_string(error));
            } else {
                QMessageLogger().debug().noquote() << m_program + QStringLiteral(": standard output has caught up");
            }
            lock.relock();
            if (failed) {
                m_queue.clear();
                m_queued = 0;
            }
        }
        if (m_failed && m_stopping)
            break;
    }
}
