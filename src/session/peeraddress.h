// The peer of a socket descriptor before any Qt socket has adopted it.
#ifndef PEERADDRESS_H
#define PEERADDRESS_H

#include <QtCore/qglobal.h>
#include <QtNetwork/QHostAddress>

// The address `descriptor` is connected to, an IPv4-mapped IPv6 address in
// its IPv4 form; a null address when the system cannot tell.
QHostAddress peerAddressOf(qintptr descriptor);

#endif // PEERADDRESS_H
