/*
 * Signal handlers record the signal number in an atomic, and the event loop later takes it out and
 * emits terminationRequested from ordinary code. On Unix the handler also writes a byte to a
 * socket pair whose other end wakes a notifier; elsewhere a timer polls the atomic. The pending
 * number and the descriptors are globals because a plain C handler receives no object pointer.
 */
#include "signalwatcher.h"

#include <QtCore/QSocketNotifier>

#include <atomic>
#include <csignal>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {
std::atomic<int> g_pending{0};

#ifdef Q_OS_UNIX
// A handler may only do async-signal-safe work: it writes one byte, and the
// event loop picks it up from the other end.
int g_pipe[2] = {-1, -1};

extern "C" void onTerminationSignal(int signalNumber)
{
    const int savedErrno = errno;
    // Stored before the write, so the number is already there when the byte wakes the loop.
    g_pending.store(signalNumber);
    const char byte = char(signalNumber);
    ssize_t written = ::write(g_pipe[0], &byte, 1);
    (void)written;
    errno = savedErrno;
}
#else
extern "C" void onTerminationSignal(int signalNumber)
{
    g_pending.store(signalNumber);
    // The C runtime may reset the handler to the default on delivery, so it is registered again.
    std::signal(signalNumber, onTerminationSignal);
}
#endif
}

SignalWatcher::SignalWatcher(QObject* parent)
    : QObject(parent)
{
}

SignalWatcher::~SignalWatcher()
{
    if (!m_installed)
        return;
#ifdef Q_OS_UNIX
    // Default actions come back first, so no later signal runs the handler on closed descriptors.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    delete m_notifier;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
#else
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
#endif
}

bool SignalWatcher::install()
{
    if (m_installed)
        return true;
#ifdef Q_OS_UNIX
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_pipe) != 0)
        return false;
    // Non-blocking mode keeps a full socket from stalling the handler and lets the drain loop in
    // slotActivated end once the socket is empty.
    for (int fd : g_pipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    m_notifier = new QSocketNotifier(g_pipe[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalWatcher::slotActivated);

    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0)
        return false;
#else
    // No self-pipe here: the handler sets a flag that a timer looks at.
    std::signal(SIGINT, onTerminationSignal);
    std::signal(SIGTERM, onTerminationSignal);
    connect(&m_poll, &QTimer::timeout, this, &SignalWatcher::slotPoll);
    m_poll.start(100);
#endif
    m_installed = true;
    return true;
}

void SignalWatcher::slotActivated()
{
#ifdef Q_OS_UNIX
    char bytes[16];
    while (::read(g_pipe[1], bytes, sizeof bytes) > 0) {
    }
#endif
    slotPoll();
}

void SignalWatcher::slotPoll()
{
    // Taking and clearing in one step reports a number once. If SIGINT and then SIGTERM arrive
    // before this runs, only SIGTERM is emitted.
    const int signalNumber = g_pending.exchange(0);
    if (signalNumber != 0)
        Q_EMIT terminationRequested(signalNumber);
}
