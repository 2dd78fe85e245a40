// zqNetServer: the records that travel between host, library and clients.
//
// Their layout is part of the binary contract between host and library (see
// zqnetserver.h): do not reorder or resize their members. The client library
// uses ZQ_PROTOCOL_MESSAGE as well, which is why it lives apart from the
// host's interface.

#ifndef ZQNETRECORDS_H
#define ZQNETRECORDS_H

#include <QtCore/QDateTime>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

// One control message. On the wire it is an 8-byte big-endian header
// (mark1 77, mark2 88, magic 9999, length) followed by `length` bytes of
// JSON text. A message to be sent needs only `body`; the library writes
// `length` when it packs the message.
struct ZQ_PROTOCOL_MESSAGE
{
    qint8 mark1 = 0;
    qint8 mark2 = 0;
    qint16 magic = 0;
    qint32 length = 0;
    QJsonObject body;
};

// One configured client, as the server's client registry holds it.
struct ClientInfo
{
    QString name;
    QString ip;          // "client_ip" of the last accepted heartbeat
    QString serverIp;    // "server_ip" of the last accepted heartbeat
    int status = 0;      // 3 while online, 0 while offline
    int sessionId = 0;   // the control connection the client is online through, 0 while offline
    QDateTime lastActive;
};

#endif // ZQNETRECORDS_H
