#include "signalwatcher.h"

#include <atomic>

#ifdef Q_OS_UNIX
#include <QtCore/QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#ifdef Q_OS_WIN
#include <QtCore/QWinEventNotifier>

#include <windows.h>
#endif

namespace {
// The request not yet delivered; -1: none (CTRL_C_EVENT is 0).
std::atomic<int> g_pending{-1};

#ifdef Q_OS_UNIX
// A handler may only do async-signal-safe work: it writes one byte, and the
// event loop picks it up from the other end.
int g_pipe[2] = {-1, -1};

extern "C" void onTerminationSignal(int signalNumber)
{
    const int savedErrno = errno;
    g_pending.store(signalNumber);
    const char byte = char(signalNumber);
    ssize_t written = ::write(g_pipe[0], &byte, 1);
    (void)written;
    errno = savedErrno;
}
#endif

#ifdef Q_OS_WIN
// Set by the handler, watched by the event loop. Made once and never closed:
// a handler may still be running on its own thread when the watcher goes.
HANDLE g_event = nullptr;

// Windows ends the process as soon as the handler of a close or shutdown
// returns (and after about 5 s, or 20 s for a service at shutdown, in any
// case), so that handler waits for the main thread's orderly exit, which ends
// the process and this thread with it. Bounded, should the exit hang.
const DWORD kExitWaitMs = 20000;

// Windows calls a console handler for logoff and shutdown only in a program
// that loads neither user32.dll nor gdi32.dll; Qt5Core loads user32, so
// here those two arrive only with a Qt that does not.
BOOL WINAPI onConsoleEvent(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        g_pending.store(int(type));
        ::SetEvent(g_event);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        g_pending.store(int(type));
        ::SetEvent(g_event);
        ::Sleep(kExitWaitMs);
        return TRUE;
    case CTRL_LOGOFF_EVENT:
        // Some user is logging off; only a program run as a service sees
        // this, and a server keeps serving the other users.
        return TRUE;
    default:
        return FALSE;
    }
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
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    delete m_notifier;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
#endif
#ifdef Q_OS_WIN
    ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    delete m_eventNotifier;
#endif
}

bool SignalWatcher::install()
{
    if (m_installed)
        return true;
#ifdef Q_OS_UNIX
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_pipe) != 0)
        return false;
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
#endif
#ifdef Q_OS_WIN
    // The handler runs on a thread of its own, which Windows starts for each
    // event: it sets an event object, and the event loop takes it from there.
    // A program started with Ctrl-C turned off (CREATE_NEW_PROCESS_GROUP, or
    // by a parent that ignores it) keeps it off, as its parent wanted;
    // Ctrl-Break still reaches it.
    if (!g_event)
        g_event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!g_event)
        return false;
    m_eventNotifier = new QWinEventNotifier(g_event, this);
    connect(m_eventNotifier, &QWinEventNotifier::activated, this, &SignalWatcher::slotActivated);
    if (!::SetConsoleCtrlHandler(onConsoleEvent, TRUE))
        return false;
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
    const int signalNumber = g_pending.exchange(-1);
    if (signalNumber >= 0)
        Q_EMIT terminationRequested(signalNumber);
}
