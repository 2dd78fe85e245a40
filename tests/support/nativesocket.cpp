#include "nativesocket.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#ifdef Q_OS_WIN
#  include <winsock2.h>
#  include <ws2tcpip.h>
#  include <windows.h>
#  include <psapi.h>
#else
#  include <netinet/in.h>
#  include <sys/socket.h>
#  include <unistd.h>
#endif

namespace NativeSocket {

bool armReset(qintptr socket)
{
    // Lingering is on with a time of zero, so close() drops unsent data and resets the connection
    // instead of finishing it in the background.
    const linger hard{1, 0};
#ifdef Q_OS_WIN
    return ::setsockopt(SOCKET(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
                        int(sizeof hard)) == 0;
#else
    return ::setsockopt(int(socket), SOL_SOCKET, SO_LINGER, &hard, sizeof hard) == 0;
#endif
}

// Linux doubles the value it is given to cover its own bookkeeping: asking for 8192 reads back as
// 16384.
bool setSendBufferSize(qintptr socket, int bytes)
{
#ifdef Q_OS_WIN
    return ::setsockopt(SOCKET(socket), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes),
                        int(sizeof bytes)) == 0;
#else
    return ::setsockopt(int(socket), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
#endif
}

quint16 peerPort(qintptr socket)
{
    // Large enough for an address of either family, which is known only after the call.
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
#ifdef Q_OS_WIN
    if (::getpeername(SOCKET(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
#else
    if (::getpeername(int(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
#endif
    // The port is stored in network byte order: 8080 is 0x1F90, and without ntohs a little-endian
    // machine would read 0x901F.
    if (addr.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return 0;
}

qintptr closedDescriptor()
{
#ifdef Q_OS_WIN
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return -1;
    ::closesocket(s);
    // The system may give this number to the next socket opened, so use it before anything else
    // opens one.
    return qintptr(s);
#else
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    ::close(fd);
    return fd;
#endif
}

int openDescriptors()
{
#ifdef Q_OS_WIN
    DWORD count = 0;
    return ::GetProcessHandleCount(::GetCurrentProcess(), &count) ? int(count) : -1;
#else
    const QDir fds(QStringLiteral("/proc/self/fd"));
    if (!fds.exists())
        return -1;
    // QDir::System brings in sockets and pipes, which are neither files nor directories to QDir.
    return int(fds.entryList(QDir::NoDotAndDotDot | QDir::System).size());
#endif
}

bool underWine()
{
#ifdef Q_OS_WIN
    // ntdll is loaded in every Windows process, so a handle lookup is enough; Wine's own exports
    // wine_get_version, Windows' does not.
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

}
