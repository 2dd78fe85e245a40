#include "peeraddress.h"

#ifdef Q_OS_WIN
#  include <winsock2.h>
#  include <ws2tcpip.h>
#else
#  include <sys/socket.h>
#endif

QHostAddress peerAddressOf(qintptr descriptor)
{
    sockaddr_storage storage{};
#ifdef Q_OS_WIN
    int length = int(sizeof storage);
    if (::getpeername(SOCKET(descriptor), reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return QHostAddress();
#else
    socklen_t length = sizeof storage;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return QHostAddress();
#endif
    const QHostAddress address(reinterpret_cast<const sockaddr*>(&storage));
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}
