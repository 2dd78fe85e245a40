/*
 * Builds the JSON bodies of control messages, each from the caller's values plus one key that
 * tells the message's kind. That key holds the flag 1, except in identify(), where it holds the
 * name itself.
 */
#include "zqmessage.h"
#include "zqkey.h"
#include "zqvalue.h"

QJsonObject ZqMessage::heartbeat(const QString& clientName, const QString& clientIp,
                                 const QString& serverIp)
{
    QJsonObject body;
    body.insert(ZqKey::Heartbeat, ZqValue::Flag);
    body.insert(ZqKey::ClientName, clientName);
    body.insert(ZqKey::ClientIp, clientIp);
    body.insert(ZqKey::ServerIp, serverIp);
    return body;
}

QJsonObject ZqMessage::identify(const QString& clientName)
{
    QJsonObject body;
    body.insert(ZqKey::Identify, clientName);
    return body;
}

QJsonObject ZqMessage::uploadRequest(const QString& clientName, qint64 dataSize,
                                     QJsonObject extra)
{
    // Inserted after the caller's own keys because insert() overwrites: an `extra` that already
    // holds "data_size" leaves with `dataSize` in its place.
    extra.insert(ZqKey::RequestDataSending, ZqValue::Flag);
    extra.insert(ZqKey::ClientName, clientName);
    extra.insert(ZqKey::DataSize, dataSize);
    return extra;
}

QJsonObject ZqMessage::acceptUpload(quint16 port)
{
    QJsonObject body;
    body.insert(ZqKey::AcceptDataSending, ZqValue::Flag);
    body.insert(ZqKey::ServerPort, int(port));
    return body;
}

QJsonObject ZqMessage::refuseUpload(const QString& reason)
{
    QJsonObject body;
    body.insert(ZqKey::RefuseDataRequest, ZqValue::Flag);
    body.insert(ZqKey::RefuseReason, reason);
    return body;
}

QJsonObject ZqMessage::offer(QJsonObject body, quint16 port, qint64 dataSize)
{
    // The same kind key as in uploadRequest(), but an offer adds the port where a request adds the
    // client's name.
    body.insert(ZqKey::RequestDataSending, ZqValue::Flag);
    body.insert(ZqKey::ServerPort, int(port));
    body.insert(ZqKey::DataSize, dataSize);
    return body;
}
