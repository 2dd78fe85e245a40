#include "serverfixture.h"
#include "testports.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtTest/QTest>

ServerFixture::ServerFixture(const QString& ip, bool dataBlock)
{
    port = TestPorts::freePort();
    const QByteArray config = QJsonDocument(QJsonObject{
        {"users", QJsonArray{"alice", "bob"}}, {"ip", ip}, {"port", port}}).toJson();
    NET_SERVER_INIT init{&host, config.constData()};
    server = Lib_NetServer_Init(&init);
    if (dataBlock) {
        base = TestPorts::freeDataPortBlock();
        tcp().setDataPort(base);
    }
    server->IStartServer();
}

ServerFixture::~ServerFixture()
{
    free();
}

void ServerFixture::free()
{
    if (server)
        Lib_NetServer_Free(server);
    server = nullptr;
}

bool ServerFixture::online(FrameClient& client, const QString& name)
{
    const int before = host.count(RecordingHost::Online);
    if (!client.connectTo(port))
        return false;
    client.heartbeat(name);
    return QTest::qWaitFor([&] { return host.count(RecordingHost::Online) > before; });
}
