// The library-wide state: the single server and the host's notification object,
// defined with the exported entry points that create and destroy them.
#ifndef NETSERVERGLOBALS_H
#define NETSERVERGLOBALS_H

class QNetServer;
class INetServerNotify;

extern QNetServer* g_netServer;
extern INetServerNotify* g_notify;

#endif // NETSERVERGLOBALS_H
