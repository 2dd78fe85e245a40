// A server for the clients "alice" and "bob", started on a free port with a
// recording host.
#ifndef SERVERFIXTURE_H
#define SERVERFIXTURE_H

#include "frameclient.h"
#include "recordinghost.h"
#include "server/qnetserver.h"

class ServerFixture
{
public:
    // `dataBlock`: move the data ports to a block no other test uses.
    explicit ServerFixture(const QString& ip = QStringLiteral("127.0.0.1"), bool dataBlock = true);
    ~ServerFixture();
    ServerFixture(const ServerFixture&) = delete;
    ServerFixture& operator=(const ServerFixture&) = delete;

    QNetTcpServer& tcp() { return static_cast<QNetServer*>(server)->controlServer(); }
    // Connects `client` and brings `name` online through it.
    bool online(FrameClient& client, const QString& name);
    void free();

    RecordingHost host;
    INetServer* server = nullptr;
    quint16 port = 0;
    quint16 base = 0;   // the data port last tried; the first transfer uses base + 1
};

#endif // SERVERFIXTURE_H
