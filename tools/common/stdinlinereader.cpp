#include "stdinlinereader.h"

#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>
#include <QtCore/QTimer>

#include "stdinthread.h"

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/epoll.h>
#endif

namespace {
const int kChunk = 64 * 1024;

#ifdef Q_OS_UNIX
// Whether a readiness notifier can watch standard input. A regular file,
// /dev/null and the like have nothing to wait for: poll() calls them always
// readable, but epoll refuses them (EPERM), so the epoll dispatcher would
// never report them at all.
bool stdinPollable()
{
#ifdef Q_OS_LINUX
    const int probe = ::epoll_create1(EPOLL_CLOEXEC);
    if (probe < 0)
        return true;
    epoll_event ev{};
    ev.events = EPOLLIN;
    const bool refused = ::epoll_ctl(probe, EPOLL_CTL_ADD, STDIN_FILENO, &ev) != 0 && errno == EPERM;
    ::close(probe);
    return !refused;
#else
    // Qt's dispatchers here poll or select, which take any descriptor.
    return true;
#endif
}
#endif
}

StdinLineReader::StdinLineReader(QObject* parent, int maxLineLength)
    : QObject(parent)
    , m_maxLineLength(maxLineLength > 0 ? maxLineLength : int(MaxLineLength))
{
}

StdinLineReader::~StdinLineReader()
{
    stop();
}

void StdinLineReader::start()
{
#ifdef Q_OS_UNIX
    if (::fcntl(STDIN_FILENO, F_GETFD) == -1) {
        finish();
        return;
    }
    if (!stdinPollable()) {
        // Always readable: one chunk per pass of the event loop, as a
        // notifier would deliver it, until the end of the file.
        m_fileTimer = new QTimer(this);
        m_fileTimer->setInterval(0);
        connect(m_fileTimer, &QTimer::timeout, this, &StdinLineReader::slotReadable);
        m_fileTimer->start();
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
    stopWatching();
#ifndef Q_OS_UNIX
    if (m_thread) {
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

void StdinLineReader::stopWatching()
{
    // Either may be stopped inside its own activation.
    if (m_notifier) {
        m_notifier->setEnabled(false);
        m_notifier->deleteLater();
        m_notifier = nullptr;
    }
    if (m_fileTimer) {
        m_fileTimer->stop();
        m_fileTimer->deleteLater();
        m_fileTimer = nullptr;
    }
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
        const int newline = m_buffer.indexOf('\n', m_scanned);
        if (newline < 0)
            break;
        const int lineBegin = begin;
        int length = newline - lineBegin;
        begin = newline + 1;
        m_scanned = begin;
        if (m_discarding) {
            m_discarding = false;
            continue;
        }
        if (length > 0 && m_buffer.at(newline - 1) == '\r')
            --length;
        // The whole line counts, wherever the reads happened to split it.
        if (length > m_maxLineLength) {
            Q_EMIT lineTooLong();
            if (m_stopped)
                return;
            continue;
        }
        Q_EMIT lineReceived(m_buffer.mid(lineBegin, length));
        if (m_stopped)
            return;
    }
    if (begin > 0)
        m_buffer.remove(0, begin);
    m_scanned = m_buffer.size();
    // What waits for its newline is already too long once it is more than
    // the limit and a '\r' that may still turn out to end it.
    const int pending = m_buffer.size();
    if (pending > m_maxLineLength && !(pending == m_maxLineLength + 1 && m_buffer.endsWith('\r'))) {
        m_buffer.clear();
        m_scanned = 0;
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
    stopWatching();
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
