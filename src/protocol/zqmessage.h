// The bodies of the control messages the server and its clients send.
#ifndef ZQMESSAGE_H
#define ZQMESSAGE_H

#include <QtCore/QJsonObject>
#include <QtCore/QString>

namespace ZqMessage {
// Client to server. The addresses are the client's own view of its control
// connection, local and peer.
QJsonObject heartbeat(const QString& clientName, const QString& clientIp,
                      const QString& serverIp);
QJsonObject identify(const QString& clientName);
// Asks to upload `dataSize` bytes; `extra` carries the application's own
// keys, which the request's keys replace where they collide.
QJsonObject uploadRequest(const QString& clientName, qint64 dataSize,
                          QJsonObject extra = QJsonObject());

// Server to client, the answers to an upload request.
QJsonObject acceptUpload(quint16 port);
QJsonObject refuseUpload(const QString& reason);
// An offer of `dataSize` bytes on `port`: the host's `body` with the offer's
// keys added (they replace the host's where they collide).
QJsonObject offer(QJsonObject body, quint16 port, qint64 dataSize);
}

#endif // ZQMESSAGE_H
