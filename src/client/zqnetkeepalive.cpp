#include "zqnetkeepalive.h"
#include "common/tcpkeepalive.h"

#include <QtCore/QDebug>
#include <QtNetwork/QAbstractSocket>

#ifdef _WIN32
#  include <winsock2.h>
#else
#  include <cerrno>
#  include <cstring>
#  include <netinet/in.h>
#  include <netinet/tcp.h>
#  include <sys/socket.h>
#endif

namespace ZqNetKeepAlive {

// The options themselves are the server's too (TcpKeepAlive); probing is
// on while the idle time is above 0, with at least one probe.
bool apply(QAbstractSocket* socket, const ZqNetClient::KeepAlive& settings, QString* error)
{
    const bool on = settings.idleMs > 0;
    socket->setSocketOption(QAbstractSocket::KeepAliveOption, on ? 1 : 0);
    TcpKeepAlive::Settings options;
    if (on) {
        options.idleMs = settings.idleMs;
        options.intervalMs = qMax(1, settings.intervalMs);
        options.count = qMax(1, settings.count);
    }
    options.userTimeoutMs = qMax(0, settings.userTimeoutMs);
    return TcpKeepAlive::apply(socket->socketDescriptor(), options, error);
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
