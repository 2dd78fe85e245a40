// The two exported entry points. They create and destroy the server and do nothing else.
#include "zqnetserver.h"
#include "server/netserverglobals.h"
#include "server/qnetserver.h"

QNetServer* g_netServer = nullptr;
INetServerNotify* g_notify = nullptr;
INetServerOfferNotify* g_offerNotify = nullptr;

extern "C" {

ZQNETSERVER_EXPORT INetServer* Lib_NetServer_Init(NET_SERVER_INIT* init)
{
    if (g_netServer)
        return g_netServer;
    g_netServer = new QNetServer(init);
    return g_netServer;
}

ZQNETSERVER_EXPORT void Lib_NetServer_Free(INetServer* server)
{
    if (!g_netServer || server != static_cast<INetServer*>(g_netServer))
        return;
    delete g_netServer;
    g_netServer = nullptr;
}

}
