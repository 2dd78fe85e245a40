// zqNetServer: the interface between a host application and the library.
//
// A host loads the library, calls Lib_NetServer_Init() with its own
// INetServerNotify and a JSON configuration, and drives the returned
// INetServer from the thread that runs its Qt event loop. Every event the
// server sees is reported back, synchronously and in that thread, through
// the host's INetServerNotify.
//
// The layout of NET_SERVER_INIT, ZQ_PROTOCOL_MESSAGE and ClientInfo and the
// order of the virtual operations of both interfaces are part of the binary
// contract between host and library: do not reorder them.

#ifndef ZQNETSERVER_H
#define ZQNETSERVER_H

#include "zqnetrecords.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>
#include <QtCore/QMetaObject>
#include <QtCore/QObject>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>

#if defined(ZQNETSERVER_STATIC_DEFINE)
// Linked from the library's own objects rather than loaded.
#  define ZQNETSERVER_EXPORT
#elif defined(_WIN32) || defined(__CYGWIN__)
#  if defined(ZQNETSERVER_LIBRARY)
#    define ZQNETSERVER_EXPORT __declspec(dllexport)
#  else
#    define ZQNETSERVER_EXPORT __declspec(dllimport)
#  endif
#else
#  define ZQNETSERVER_EXPORT __attribute__((visibility("default")))
#endif

// Implemented by the host; the library only calls it. Every call arrives in
// the host's thread, from inside the library's event handling, and may call
// back into INetServer. Strings and records passed by reference are valid
// only during the call; shared pointers may be kept.
class INetServerNotify
{
public:
    virtual ~INetServerNotify() {}
    // A message from an online client (neither a heartbeat nor an upload request).
    virtual void OnMessage(const QString& clientName, QSharedPointer<ZQ_PROTOCOL_MESSAGE> message) = 0;
    // A complete upload: the request's body in message->body, the bytes in data.
    virtual void OnDataReceived(const QString& clientName, QSharedPointer<ZQ_PROTOCOL_MESSAGE> message,
                                QSharedPointer<QByteArray> data) = 0;
    // An offer made with ISendBinaryData has handed all its bytes to the network.
    virtual void OnDataSendEnd() = 0;
    // A heartbeat brought an offline client online.
    virtual void OnClientOnline(const QString& clientName) = 0;
    // The control connection of an online client ended; status and sessionId are already 0.
    virtual void OnClientOffline(const ClientInfo& client) = 0;
};

// Optional, for a host that wants to hear of offers that did not reach their
// client. The host's notification object may derive from this class as well
// as from INetServerNotify; the server looks for it with dynamic_cast when it
// is created and calls it only when it is there, so a host that does not
// derive from it sees exactly the calls of INetServerNotify. (The host must
// therefore be built with RTTI, as compilers do by default.)
class INetServerOfferNotify
{
public:
    virtual ~INetServerOfferNotify() {}
    // An offer made with ISendBinaryData ended without OnDataSendEnd. Called
    // from inside ISendBinaryData with `port` 0 when no offer could be made
    // (message.body is then left as it was), and later, with the offer's
    // data port, when nobody fetched it in time or its data connection
    // failed. `reason` is a fixed English text; see docs/protocol.md.
    virtual void OnDataSendFailed(const QString& clientName, quint16 port, const QString& reason) = 0;
};

// The server, as the host drives it. Call it only from the thread that
// created it, which must run a Qt event loop.
class INetServer
{
public:
    virtual ~INetServer() {}
    // A copy of the client registry, keyed by client name.
    virtual QMap<QString, ClientInfo> IGetClients() = 0;
    // 1 while stopped (also right after creation), 0 while listening.
    virtual int IIsStopped() = 0;
    // Listen on the configured address and port; a failure is logged.
    virtual void IStartServer() = 0;
    // End every control connection (each online client goes offline) and stop listening.
    virtual void IStopServer() = 0;
    // Send one message to an online client; nothing happens for any other name.
    virtual void ISendMessage(const QString& clientName, ZQ_PROTOCOL_MESSAGE& message) = 0;
    // Offer bytes to a client over a new data port. On success message.body gains
    // "request_data_sending", "server_port" and "data_size" and is sent to the client.
    virtual void ISendBinaryData(const QString& clientName, ZQ_PROTOCOL_MESSAGE& message,
                                 const QByteArray& data) = 0;
};

// The server's live statistics, for a host that wants them. The server is a
// QObject too; these helpers find it with dynamic_cast (the host must be
// built with RTTI, as for INetServerOfferNotify) and ask it through Qt's
// meta-object system, so they need no exported function and leave the
// interfaces above as they are. Call them as the other operations, from
// the server's thread; each takes a snapshot of the counters at the call.
//
// zqNetServerStatistics(): one JSON object; see docs/operations.md for its
// keys. Empty when `server` is null or not this library's server.
inline QJsonObject zqNetServerStatistics(INetServer* server)
{
    QJsonObject statistics;
    if (QObject* object = dynamic_cast<QObject*>(server))
        QMetaObject::invokeMethod(object, "statistics", Qt::DirectConnection,
                                  Q_RETURN_ARG(QJsonObject, statistics));
    return statistics;
}

// zqNetServerMetrics(): the same counters as a page in the Prometheus text
// format, version 0.0.4, metric names prefixed "zqnet_". Empty as above.
inline QByteArray zqNetServerMetrics(INetServer* server)
{
    QByteArray page;
    if (QObject* object = dynamic_cast<QObject*>(server))
        QMetaObject::invokeMethod(object, "metrics", Qt::DirectConnection, Q_RETURN_ARG(QByteArray, page));
    return page;
}

// Handed to Lib_NetServer_Init by the host.
struct NET_SERVER_INIT
{
    INetServerNotify* notify;   // must stay alive until Lib_NetServer_Free has returned
    const char* config;         // UTF-8 JSON object: {"users": [...], "ip": "*", "port": 9090}
};

extern "C" {
// Returns the single server, creating it (stopped) on the first call. Later
// calls return the same server and do not read `init`.
ZQNETSERVER_EXPORT INetServer* Lib_NetServer_Init(NET_SERVER_INIT* init);
// Destroys the server if `server` is the live one; any other pointer is ignored.
// Must not be called from inside a notification.
ZQNETSERVER_EXPORT void Lib_NetServer_Free(INetServer* server);
}

#endif // ZQNETSERVER_H
