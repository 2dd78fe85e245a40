/*
 * Writes JSON lines from a thread of its own, so that a slow reader of the output does not block
 * the callers. The static write() finds the writer through g_current and queues the line; run()
 * takes the whole queue at once and writes it with the mutex released. The queue, its byte count
 * and the flags are shared under m_mutex. Until the thread is started, write() goes straight to
 * stdout.
 */
#include "jsonlinewriter.h"

#include <QtCore/QAtomicPointer>
#include <QtCore/QDebug>
#include <QtCore/QJsonDocument>

#include <cerrno>

namespace {
QAtomicPointer<JsonLineWriter> g_current;

bool writeAll(std::FILE* out, const QByteArray& bytes)
{
    return std::fwrite(bytes.constData(), 1, size_t(bytes.size()), out) == size_t(bytes.size());
}
}

JsonLineWriter::JsonLineWriter(std::FILE* out, QObject* parent)
    : QThread(parent)
    , m_out(out)
{
    // Only the first writer registers itself; a later one leaves the pointer alone. The destructor
    // likewise clears it only if it still points to this object.
    g_current.testAndSetOrdered(nullptr, this);
}

JsonLineWriter::~JsonLineWriter()
{
    g_current.testAndSetOrdered(this, nullptr);
    if (isRunning()) {
        {
            QMutexLocker lock(&m_mutex);
            // Set under the mutex, so that run() cannot test the flag, miss the wake-up and then
            // sleep for good.
            m_stopping = true;
            m_wake.wakeOne();
        }
        wait();
    }
    // Lines queued while the thread never ran still go out.
    for (const QByteArray& line : qAsConst(m_queue)) {
        if (m_failed || !writeAll(m_out, line))
            break;
    }
    std::fflush(m_out);
}

void JsonLineWriter::setBacklogLimit(qint64 bytes)
{
    QMutexLocker lock(&m_mutex);
    m_limit = bytes;
}

void JsonLineWriter::writeLine(const QByteArray& line)
{
    qint64 queued = 0;
    {
        QMutexLocker lock(&m_mutex);
        if (m_failed)
            return;
        m_queue.append(line);
        m_queued += line.size();
        m_wake.wakeOne();
        // Warns once per episode. With a limit of 1000, two lines of 600 bytes make 1200 and warn;
        // the next warning needs the count to drop to 500 or less first. Bytes of a batch still
        // being written count too, as run() subtracts them only afterwards.
        if (m_overLimit || m_queued <= m_limit)
            return;
        m_overLimit = true;
        queued = m_queued;
    }
    QMessageLogger().warning().noquote()
        << QStringLiteral("zqnet-host: standard output is not being read fast enough: %1 bytes of events "
                          "wait for it; all are kept, in order")
               .arg(queued);
}

void JsonLineWriter::write(const QJsonObject& object)
{
    // Compact output has no line breaks, and those inside strings are escaped, so the newline
    // added below is the only one.
    QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
    line.append('\n');
    JsonLineWriter* writer = g_current.loadAcquire();
    if (writer && writer->isRunning()) {
        writer->writeLine(line);
        return;
    }
    writeAll(stdout, line);
    std::fflush(stdout);
}

void JsonLineWriter::run()
{
    QList<QByteArray> batch;
    QMutexLocker lock(&m_mutex);
    for (;;) {
        while (m_queue.isEmpty() && !m_stopping)
            m_wake.wait(&m_mutex);
        if (m_queue.isEmpty())
            break;   // stopping, and everything is written
        // batch is empty at this point, so the swap empties the queue and callers can go on adding
        // lines during the write.
        batch.swap(m_queue);
        lock.unlock();

        qint64 written = 0;
        bool ok = true;
        for (const QByteArray& line : qAsConst(batch)) {
            if (!writeAll(m_out, line)) {
                ok = false;
                break;
            }
            written += line.size();
        }
        ok = ok && std::fflush(m_out) == 0;
        // Read at once, before another call can change errno; it is used only if the write failed.
        const int error = errno;
        batch.clear();

        lock.relock();
        m_queued -= written;
        bool caughtUp = false;
        if (!ok) {
            m_failed = true;
            m_queue.clear();
            m_queued = 0;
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
                    << QStringLiteral("zqnet-host: cannot write standard output (%1); further events are discarded")
                           .arg(qt_error_string(error));
            } else {
                QMessageLogger().debug() << "zqnet-host: standard output has caught up";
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
