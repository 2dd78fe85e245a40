// TCP keep-alive and the user timeout, set on a connected socket through the
// system's own options (Qt knows only keep-alive on or off).
#ifndef ZQNETKEEPALIVE_H
#define ZQNETKEEPALIVE_H

#include "zqnetclient.h"

#include <QtCore/QString>

class QAbstractSocket;

namespace ZqNetKeepAlive {

// Sets `settings` on the connected `socket`; false and *error when the
// system refused one of them (what could be set stays set).
bool apply(QAbstractSocket* socket, const ZqNetClient::KeepAlive& settings, QString* error);

// Whether a socket error ending an established connection means that the
// peer stopped answering (the keep-alive probes or the user timeout ran
// out) rather than that it closed or reset the connection.
bool isTimeout(QAbstractSocket* socket, int socketError);

} // namespace ZqNetKeepAlive

#endif // ZQNETKEEPALIVE_H
