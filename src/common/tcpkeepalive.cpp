#include "tcpkeepalive.h"

#include <QtCore/QString>

#include <limits>

#ifdef Q_OS_WIN
#  include <winsock2.h>
#  include <ws2tcpip.h>
#  include <mstcpip.h>
// Windows 10's own values (ws2ipdef.h), which MinGW's headers lack; where
// the system does not know them the options are refused, and the older
// SIO_KEEPALIVE_VALS takes over.
#  ifndef TCP_KEEPIDLE
#    define TCP_KEEPIDLE 3
#  endif
#  ifndef TCP_MAXRT
#    define TCP_MAXRT 5
#  endif
#  ifndef TCP_KEEPCNT
#    define TCP_KEEPCNT 16
#  endif
#  ifndef TCP_KEEPINTVL
#    define TCP_KEEPINTVL 17
#  endif
#else
#  include <cerrno>
#  include <cstring>
#  include <netinet/in.h>
#  include <netinet/tcp.h>
#  include <sys/socket.h>
#endif

namespace {
int wholeSeconds(int ms)
{
    return ms <= 0 ? 0 : (ms + 999) / 1000;
}

QString systemError()
{
#ifdef Q_OS_WIN
    return QStringLiteral("WSA error %1").arg(::WSAGetLastError());
#else
    return QString::fromLocal8Bit(std::strerror(errno));
#endif
}

// One option at the given level; false with the reason when refused.
bool setOption(qintptr descriptor, int level, int name, int value, const char* what, QString* error)
{
#ifdef Q_OS_WIN
    const int result = ::setsockopt(SOCKET(descriptor), level, name, reinterpret_cast<const char*>(&value),
                                    int(sizeof value));
#else
    const int result = ::setsockopt(int(descriptor), level, name, &value, socklen_t(sizeof value));
#endif
    if (result == 0)
        return true;
    if (error)
        *error = QStringLiteral("%1: %2").arg(QLatin1String(what), systemError());
    return false;
}
}

qint64 TcpKeepAlive::Settings::bound() const
{
    const qint64 probes = probing() ? qint64(idleMs) + qint64(intervalMs) * count : 0;
    if (probes == 0)
        return userTimeoutMs > 0 ? userTimeoutMs : 0;
    return userTimeoutMs > 0 ? qMax(probes, qint64(userTimeoutMs)) : probes;
}

TcpKeepAlive::Settings TcpKeepAlive::probing(int idleMs, int intervalMs, int count)
{
    Settings settings;
    settings.idleMs = qMax(0, idleMs);
    settings.intervalMs = qMax(0, intervalMs);
    settings.count = qMax(0, count);
    settings.userTimeoutMs = settings.probing()
        ? int(qMin(qint64(settings.idleMs) + qint64(settings.intervalMs) * settings.count,
                   qint64(std::numeric_limits<int>::max())))
        : 0;
    return settings;
}

bool TcpKeepAlive::apply(qintptr descriptor, const Settings& settings, QString* error)
{
    if (descriptor < 0) {
        if (error)
            *error = QStringLiteral("no socket");
        return false;
    }
    const bool on = settings.probing();
    bool ok = setOption(descriptor, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0, "SO_KEEPALIVE", error);
#ifdef Q_OS_WIN
    if (ok && on) {
        // Windows 10 1709 and later take the three values one by one.
        ok = setOption(descriptor, IPPROTO_TCP, TCP_KEEPIDLE, wholeSeconds(settings.idleMs), "TCP_KEEPIDLE", nullptr)
            && setOption(descriptor, IPPROTO_TCP, TCP_KEEPINTVL, wholeSeconds(settings.intervalMs), "TCP_KEEPINTVL",
                         nullptr)
            && setOption(descriptor, IPPROTO_TCP, TCP_KEEPCNT, settings.count, "TCP_KEEPCNT", nullptr);
        if (!ok) {
            // Older systems: idle time and interval in milliseconds, the
            // count fixed by the system (10).
            tcp_keepalive values;
            values.onoff = 1;
            values.keepalivetime = ULONG(settings.idleMs);
            values.keepaliveinterval = ULONG(settings.intervalMs);
            DWORD returned = 0;
            ok = ::WSAIoctl(SOCKET(descriptor), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
                            nullptr, nullptr)
                == 0;
            if (!ok && error)
                *error = QStringLiteral("SIO_KEEPALIVE_VALS: %1").arg(systemError());
        }
    }
    // Best effort: a system without it still has the probes.
    if (ok && settings.userTimeoutMs > 0)
        setOption(descriptor, IPPROTO_TCP, TCP_MAXRT, wholeSeconds(settings.userTimeoutMs), "TCP_MAXRT", nullptr);
#else
    if (ok && on) {
#  if defined(TCP_KEEPIDLE)
        ok = setOption(descriptor, IPPROTO_TCP, TCP_KEEPIDLE, wholeSeconds(settings.idleMs), "TCP_KEEPIDLE", error);
#  elif defined(TCP_KEEPALIVE)
        // macOS names the idle time TCP_KEEPALIVE.
        ok = setOption(descriptor, IPPROTO_TCP, TCP_KEEPALIVE, wholeSeconds(settings.idleMs), "TCP_KEEPALIVE",
                       error);
#  endif
#  ifdef TCP_KEEPINTVL
        ok = ok
            && setOption(descriptor, IPPROTO_TCP, TCP_KEEPINTVL, wholeSeconds(settings.intervalMs), "TCP_KEEPINTVL",
                         error);
#  endif
#  ifdef TCP_KEEPCNT
        ok = ok && setOption(descriptor, IPPROTO_TCP, TCP_KEEPCNT, settings.count, "TCP_KEEPCNT", error);
#  endif
    }
#  ifdef TCP_USER_TIMEOUT
    // 0 gives the system's own behaviour back.
    ok = ok
        && setOption(descriptor, IPPROTO_TCP, TCP_USER_TIMEOUT, qMax(settings.userTimeoutMs, 0), "TCP_USER_TIMEOUT",
                     error);
#  endif
#endif
    return ok;
}
