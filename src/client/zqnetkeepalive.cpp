#include "zqnetkeepalive.h"

#include <QtCore/QDebug>
#include <QtNetwork/QAbstractSocket>

#ifdef _WIN32
#  include <winsock2.h>
#  include <ws2tcpip.h>
#  include <mstcpip.h>
// The options of ws2ipdef.h that MinGW's headers may lack, with Windows'
// values: keep-alive per socket from Windows 10 version 1703 on, the
// retransmission limit from Vista on.
#  ifndef TCP_KEEPALIVE
#    define TCP_KEEPALIVE 3
#  endif
#  ifndef TCP_KEEPIDLE
#    define TCP_KEEPIDLE TCP_KEEPALIVE
#  endif
#  ifndef TCP_KEEPCNT
#    define TCP_KEEPCNT 16
#  endif
#  ifndef TCP_KEEPINTVL
#    define TCP_KEEPINTVL 17
#  endif
#  ifndef TCP_MAXRT
#    define TCP_MAXRT 5
#  endif
#else
#  include <cerrno>
#  include <cstring>
#  include <netinet/in.h>
#  include <netinet/tcp.h>
#  include <sys/socket.h>
#endif

namespace ZqNetKeepAlive {

int toSeconds(int ms)
{
    return ms <= 1000 ? 1 : int((qint64(ms) + 999) / 1000);
}

namespace {
#ifdef _WIN32
using Native = SOCKET;

// `optional`: a system without the option keeps its own behaviour.
bool setInt(Native fd, int level, int name, DWORD value, const char* what, QString* error, bool optional = false)
{
    if (::setsockopt(fd, level, name, reinterpret_cast<const char*>(&value), int(sizeof value)) == 0)
        return true;
    // Wine, for one, has no TCP_MAXRT.
    if (optional && ::WSAGetLastError() == WSAENOPROTOOPT) {
        QMessageLogger().debug("ZqNetClient: this system has no %s; its own limit applies", what);
        return true;
    }
    *error = QStringLiteral("%1: Windows socket error %2").arg(QLatin1String(what)).arg(::WSAGetLastError());
    return false;
}

// The idle time and the interval in milliseconds; the count is the
// system's own (10 probes) on Windows before 10 version 1703.
bool keepAliveValues(Native fd, const ZqNetClient::KeepAlive& settings, QString* error)
{
    tcp_keepalive values = {};
    values.onoff = 1;
    values.keepalivetime = ULONG(qMax(1, settings.idleMs));
    values.keepaliveinterval = ULONG(qMax(1, settings.intervalMs));
    DWORD returned = 0;
    if (::WSAIoctl(fd, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr) == 0)
        return true;
    *error = QStringLiteral("SIO_KEEPALIVE_VALS: Windows socket error %1").arg(::WSAGetLastError());
    return false;
}
#else
using Native = int;

bool setInt(Native fd, int level, int name, int value, const char* what, QString* error)
{
    if (::setsockopt(fd, level, name, &value, socklen_t(sizeof value)) == 0)
        return true;
    *error = QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
    return false;
}
#endif
}

bool apply(QAbstractSocket* socket, const ZqNetClient::KeepAlive& settings, QString* error)
{
    const bool on = settings.idleMs > 0;
    socket->setSocketOption(QAbstractSocket::KeepAliveOption, on ? 1 : 0);
    const qintptr descriptor = socket->socketDescriptor();
    if (descriptor < 0) {
        *error = QStringLiteral("the socket has no descriptor");
        return false;
    }
    const Native fd = Native(descriptor);
    bool ok = true;
#ifdef _WIN32
    if (on) {
        // Windows 10 version 1703 and later take all three, the count too;
        // earlier ones only the two times, in one call.
        QString ignored;
        const bool set = setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, DWORD(toSeconds(settings.idleMs)), "TCP_KEEPIDLE", &ignored)
            && setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, DWORD(toSeconds(settings.intervalMs)), "TCP_KEEPINTVL",
                      &ignored)
            && setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, DWORD(qMax(1, settings.count)), "TCP_KEEPCNT", &ignored);
        if (!set)
            ok = keepAliveValues(fd, settings, error);
    }
    // Seconds of retransmission before the connection is given up.
    if (settings.userTimeoutMs > 0)
        ok = setInt(fd, IPPROTO_TCP, TCP_MAXRT, DWORD(toSeconds(settings.userTimeoutMs)), "TCP_MAXRT", error, true)
            && ok;
#else
    if (on) {
#  ifdef TCP_KEEPIDLE
        ok = setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, toSeconds(settings.idleMs), "TCP_KEEPIDLE", error) && ok;
#  elif defined(TCP_KEEPALIVE)
        ok = setInt(fd, IPPROTO_TCP, TCP_KEEPALIVE, toSeconds(settings.idleMs), "TCP_KEEPALIVE", error) && ok;
#  endif
#  ifdef TCP_KEEPINTVL
        ok = setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, toSeconds(settings.intervalMs), "TCP_KEEPINTVL", error) && ok;
#  endif
#  ifdef TCP_KEEPCNT
        ok = setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, qMax(1, settings.count), "TCP_KEEPCNT", error) && ok;
#  endif
    }
#  ifdef TCP_USER_TIMEOUT
    // 0 is the system's default: retransmissions decide alone.
    ok = setInt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, qMax(0, settings.userTimeoutMs), "TCP_USER_TIMEOUT", error)
        && ok;
#  endif
#endif
    return ok;
}

bool isTimeout(QAbstractSocket* socket, int socketError)
{
    if (socketError == QAbstractSocket::SocketTimeoutError)
        return true;
    // A close or a reset by the peer, and TLS, have errors of their own.
    switch (socketError) {
    case QAbstractSocket::RemoteHostClosedError:
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return false;
    default:
        break;
    }
#ifdef Q_OS_LINUX
    // Qt reports ETIMEDOUT as SocketTimeoutError from a read, but from a
    // write as an error of no particular kind: the system still knows the
    // connection was given up after unanswered probes or retransmissions.
    tcp_info info = {};
    socklen_t len = sizeof info;
    if (::getsockopt(int(socket->socketDescriptor()), IPPROTO_TCP, TCP_INFO, &info, &len) == 0)
        return info.tcpi_state == TCP_CLOSE
            && (info.tcpi_probes > 0 || info.tcpi_retransmits > 0 || info.tcpi_backoff > 0);
    return false;
#else
    if (socketError != QAbstractSocket::NetworkError)
        return false;
#  ifdef _WIN32
    const QString timedOut = QStringLiteral("timed out");
#  else
    const QString timedOut = QString::fromLocal8Bit(std::strerror(ETIMEDOUT));
#  endif
    // Where a build reports the timeout as a network error, its text is the
    // system's.
    return socket->errorString().contains(timedOut, Qt::CaseInsensitive);
#endif
}

} // namespace ZqNetKeepAlive
