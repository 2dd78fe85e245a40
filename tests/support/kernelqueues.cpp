#include "kernelqueues.h"

#include <QtNetwork/QTcpSocket>
#include <QtTest/QTest>

#ifdef Q_OS_WIN
// SIO_TCP_INFO came with Windows 10 1703; before it the call fails cleanly.
#  ifndef NTDDI_VERSION
#    define NTDDI_VERSION 0x0A000003
#  endif
#  include <winsock2.h>
#  include <mstcpip.h>
#else
#  include <sys/ioctl.h>
#endif

int KernelQueues::unreadBytes(qintptr fd)
{
#ifdef Q_OS_WIN
    u_long n = 0;
    return ::ioctlsocket(SOCKET(fd), FIONREAD, &n) == 0 ? int(n) : -1;
#else
    int n = 0;
    return ::ioctl(int(fd), FIONREAD, &n) == 0 ? n : -1;
#endif
}

int KernelQueues::unsentBytes(qintptr fd)
{
#ifdef Q_OS_WIN
    // Windows 10 1703 and later report the bytes in flight. Where the ioctl is
    // missing (older Windows, Wine) a descriptor that is still a socket counts
    // as drained: over loopback send() hands the bytes straight to the peer's
    // receive queue, which unreadBytes() sees.
    DWORD version = 0;
    TCP_INFO_v0 info = {};
    DWORD got = 0;
    if (::WSAIoctl(SOCKET(fd), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &got, nullptr,
                   nullptr) == 0)
        return int(info.BytesInFlight);
    const int error = ::WSAGetLastError();
    if (error == WSAENOTSOCK || error == WSAEBADF)
        return -1;
    u_long unread = 0;
    return ::ioctlsocket(SOCKET(fd), FIONREAD, &unread) == 0 ? 0 : -1;
#else
    int n = 0;
    return ::ioctl(int(fd), TIOCOUTQ, &n) == 0 ? n : -1;
#endif
}

bool KernelQueues::writeAndWaitUntilRead(QTcpSocket& sender, const QByteArray& bytes, qintptr receiverFd,
                                         Closed closed, int timeoutMs)
{
    sender.write(bytes);
    sender.flush();
    const auto drained = [closed](int queued) { return queued == 0 || (closed == ClosedCountsAsRead && queued < 0); };
    return QTest::qWaitFor([&] {
        return sender.bytesToWrite() == 0 && drained(unsentBytes(sender.socketDescriptor()))
            && drained(unreadBytes(receiverFd));
    }, timeoutMs);
}
