// The library-wide state: the single server and the host's notification object,
// defined with the exported entry points that create and destroy them.
#ifndef NETSERVERGLOBALS_H
#define NETSERVERGLOBALS_H

class QNetServer;
class INetServerNotify;
class INetServerOfferNotify;

extern QNetServer* g_netServer;
extern INetServerNotify* g_notify;
// The host's notification object as an INetServerOfferNotify, when it is one.
extern INetServerOfferNotify* g_offerNotify;

#endif // NETSERVERGLOBALS_H
