// What the tests need from below Qt: socket options and queries Qt does not
// offer, and the process's own resources. Each has a Unix and a Windows form.
#ifndef NATIVESOCKET_H
#define NATIVESOCKET_H

#include <QtCore/QtGlobal>

namespace NativeSocket {

// Makes the next close of `socket` send a reset instead of a FIN (SO_LINGER 0).
bool armReset(qintptr socket);
// The system's send buffer of `socket`. Qt on Windows leaves SO_SNDBUF alone
// (QTBUG-30478), so a test that needs a small one sets it here.
bool setSendBufferSize(qintptr socket, int bytes);
// The system's receive buffer of `socket`; set on a listener, it is what its
// connections start with.
bool setReceiveBufferSize(qintptr socket, int bytes);

// The keep-alive options of a descriptor as the system holds them: -1 for
// one that cannot be read here (on Windows only SO_KEEPALIVE can).
struct KeepAlive
{
    int on = -1;            // SO_KEEPALIVE
    int idleS = -1;         // TCP_KEEPIDLE
    int intervalS = -1;     // TCP_KEEPINTVL
    int count = -1;         // TCP_KEEPCNT
    int userTimeoutMs = -1; // TCP_USER_TIMEOUT
};
KeepAlive keepAlive(qintptr socket);

// The port of the peer of a connected descriptor; 0 when it has none.
quint16 peerPort(qintptr socket);
// A number that was a socket descriptor a moment ago and is free now.
qintptr closedDescriptor();

// Resident bytes of this process (the working set on Windows); -1 when unknown.
qint64 residentBytes();
// Open descriptors of this process (handles on Windows); -1 when unknown.
int openDescriptors();

// True when this Windows program runs under Wine, whose sockets differ from
// Windows' in a few documented ways (docs/windows.md).
bool underWine();

}

#endif // NATIVESOCKET_H
