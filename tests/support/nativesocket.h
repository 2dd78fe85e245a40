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
