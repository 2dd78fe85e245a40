// A host that records every notification, with optional hooks that let a
// test call back into the server from inside a notification.
#ifndef RECORDINGHOST_H
#define RECORDINGHOST_H

#include "zqnetserver.h"

#include <QtCore/QList>
#include <QtCore/QStringList>

#include <functional>

class RecordingHost : public INetServerNotify
{
public:
    enum Kind { Message, DataReceived, DataSendEnd, Online, Offline };
    struct Event
    {
        Kind kind;
        QString client;
        QSharedPointer<ZQ_PROTOCOL_MESSAGE> message;
        QSharedPointer<QByteArray> data;
        ClientInfo info;   // Offline only
    };

    void OnMessage(const QString& clientName, QSharedPointer<ZQ_PROTOCOL_MESSAGE> message) override;
    void OnDataReceived(const QString& clientName, QSharedPointer<ZQ_PROTOCOL_MESSAGE> message,
                        QSharedPointer<QByteArray> data) override;
    void OnDataSendEnd() override;
    void OnClientOnline(const QString& clientName) override;
    void OnClientOffline(const ClientInfo& client) override;

    int count(Kind kind) const;
    QList<Event> ofKind(Kind kind) const;
    // Client names of the events of one kind, in order.
    QStringList clients(Kind kind) const;
    void clear() { events.clear(); }

    QList<Event> events;

    std::function<void(const QString&, QSharedPointer<ZQ_PROTOCOL_MESSAGE>)> onMessage;
    std::function<void(const QString&, QSharedPointer<ZQ_PROTOCOL_MESSAGE>, QSharedPointer<QByteArray>)> onDataReceived;
    std::function<void()> onDataSendEnd;
    std::function<void(const QString&)> onClientOnline;
    std::function<void(const ClientInfo&)> onClientOffline;
};

#endif // RECORDINGHOST_H
