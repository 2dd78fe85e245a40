/*
 * Turns each notification into an Event in one list, in order of arrival, then calls the matching
 * hook if the test has set one. Recording comes first, so a hook already finds its own
 * notification in the list, and events it causes by calling back into the server land after it.
 * The queries filter that list by kind.
 */
#include "recordinghost.h"

void RecordingHost::OnMessage(const QString& clientName, QSharedPointer<ZQ_PROTOCOL_MESSAGE> message)
{
    events.append({Message, clientName, message, {}, {}});
    if (onMessage)
        onMessage(clientName, message);
}

void RecordingHost::OnDataReceived(const QString& clientName, QSharedPointer<ZQ_PROTOCOL_MESSAGE> message,
                                   QSharedPointer<QByteArray> data)
{
    events.append({DataReceived, clientName, message, data, {}});
    if (onDataReceived)
        onDataReceived(clientName, message, data);
}

void RecordingHost::OnDataSendEnd()
{
    events.append({DataSendEnd, {}, {}, {}, {}});
    if (onDataSendEnd)
        onDataSendEnd();
}

void RecordingHost::OnClientOnline(const QString& clientName)
{
    events.append({Online, clientName, {}, {}, {}});
    if (onClientOnline)
        onClientOnline(clientName);
}

void RecordingHost::OnClientOffline(const ClientInfo& client)
{
    // The name is stored in the client field as well, so that clients(Offline) works as for the
    // other kinds.
    events.append({Offline, client.name, {}, {}, client});
    if (onClientOffline)
        onClientOffline(client);
}

int RecordingHost::count(Kind kind) const
{
    int n = 0;
    for (const Event& e : events)
        n += e.kind == kind;
    return n;
}

QList<RecordingHost::Event> RecordingHost::ofKind(Kind kind) const
{
    QList<Event> out;
    for (const Event& e : events)
        if (e.kind == kind)
            out.append(e);
    return out;
}

// Repeats are kept: a client that came online twice is listed twice.
QStringList RecordingHost::clients(Kind kind) const
{
    QStringList out;
    for (const Event& e : events)
        if (e.kind == kind)
            out.append(e.client);
    return out;
}
