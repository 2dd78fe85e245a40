/*
 * Collects chunks of standard input in one buffer and emits the lines found in it. slotReadable()
 * and slotChunk() both feed append(), which cuts the lines; the end of input or a read error leads
 * to finish(), which closes the sequence. m_stopped is set once and not cleared, so a stopped
 * reader cannot be used again. Connect the signals before start(), which may emit endOfInput()
 * before it returns.
 */
#include "stdinlinereader.h"

#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>

#include "stdinthread.h"

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {
const int kChunk = 64 * 1024;
}

StdinLineReader::StdinLineReader(QObject* parent)
    : QObject(parent)
{
}

StdinLineReader::~StdinLineReader()
{
    stop();
}

void StdinLineReader::start()
{
#ifdef Q_OS_UNIX
    // A closed descriptor cannot be watched, so it counts as input that has already ended.
    if (::fcntl(STDIN_FILENO, F_GETFD) == -1) {
        finish();
        return;
    }
    m_notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &StdinLineReader::slotReadable);
#else
    auto* thread = new StdinThread(this);
    connect(thread, &StdinThread::chunk, this, &StdinLineReader::slotChunk);
    connect(thread, &StdinThread::end, this, &StdinLineReader::slotEnd);
    m_thread = thread;
    m_thread->start();
#endif
}

void StdinLineReader::stop()
{
    m_stopped = true;
    if (m_notifier) {
        // stop() may run inside the notifier's own activation.
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
#ifndef Q_OS_UNIX
    if (m_thread) {
        // Requested before cancel(), so that run() sees it when the cancelled read returns.
        m_thread->requestInterruption();
        static_cast<StdinThread*>(m_thread)->cancel();
        // A console read that cannot be cancelled must not hold up the exit.
        if (!m_thread->wait(1000))
            m_thread->setParent(nullptr);
        else
            delete m_thread;
        m_thread = nullptr;
    }
#endif
}

void StdinLineReader::slotReadable()
{
#ifdef Q_OS_UNIX
    // The descriptor is readable, so one read() does not block; reading only
    // once per wake-up keeps the event loop responsive under a flood of input.
    char chunk[kChunk];
    ssize_t got;
    do {
        got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        append(chunk, got);
        return;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    finish();
#endif
}

void StdinLineReader::slotChunk(const QByteArray& bytes)
{
    append(bytes.constData(), bytes.size());
}

void StdinLineReader::slotEnd()
{
    finish();
}

void StdinLineReader::append(const char* data, qint64 size)
{
    if (m_stopped)
        return;
    m_buffer.append(data, int(size));
    int begin = 0;
    for (;;) {
        // The search resumes where the last one stopped: with "ab" held and "c", newline, "d"
        // arriving, it starts at 2, finds the newline at 3, emits "abc" and keeps "d" with
        // m_scanned at 1.
        const int newline = m_buffer.indexOf('\n', m_scanned);
        if (newline < 0)
            break;
        QByteArray line = m_buffer.mid(begin, newline - begin);
        begin = newline + 1;
        m_scanned = begin;
        // This newline ends the line already reported as too long, so its tail is dropped and
        // normal reading resumes.
        if (m_discarding) {
            m_discarding = false;
            continue;
        }
        if (line.endsWith('\r'))
            line.chop(1);
        Q_EMIT lineReceived(line);
        // The receiver may have called stop() while handling the line.
        if (m_stopped)
            return;
    }
    if (begin > 0)
        m_buffer.remove(0, begin);
    m_scanned = m_buffer.size();
    if (m_buffer.size() > MaxLineLength) {
        m_buffer.clear();
        m_scanned = 0;
        // The rest of a long line can fill the buffer again; it is emptied each time without a
        // second signal.
        if (!m_discarding) {
            m_discarding = true;
            Q_EMIT lineTooLong();
        }
    }
}

void StdinLineReader::finish()
{
    if (m_ended)
        return;
    m_ended = true;
    // At the end of input the descriptor stays readable, so an enabled notifier would keep firing.
    if (m_notifier) {
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    // A last line without a newline still counts.
    if (!m_stopped && !m_discarding && !m_buffer.isEmpty()) {
        QByteArray line = m_buffer;
        m_buffer.clear();
        if (line.endsWith('\r'))
            line.chop(1);
        Q_EMIT lineReceived(line);
    }
    if (!m_stopped)
        Q_EMIT endOfInput();
}
