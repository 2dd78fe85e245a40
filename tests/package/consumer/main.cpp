// A minimal host built against the installed package.
#include <zqnetserver.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDataStream>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <cstdio>

namespace {

int fail(const char* what)
{
    std::fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

class Host : public INetServerNotify
{
public:
    void OnMessage(const QString&, QSharedPointer<ZQ_PROTOCOL_MESSAGE>) override {}
    void OnDataReceived(const QString&, QSharedPointer<ZQ_PROTOCOL_MESSAGE>,
                        QSharedPointer<QByteArray>) override {}
    void OnDataSendEnd() override {}
    void OnClientOnline(const QString& clientName) override
    {
        online << clientName;
        QCoreApplication::quit();
    }
    void OnClientOffline(const ClientInfo& client) override { offline << client.name; }

    QStringList online;
    QStringList offline;
};

QByteArray heartbeatFrame(const QString& name)
{
    const QByteArray body = QJsonDocument(QJsonObject{
        {"heartbeat", 1}, {"client_name", name}, {"client_ip", "127.0.0.1"},
        {"server_ip", "127.0.0.1"}}).toJson(QJsonDocument::Compact);
    QByteArray frame;
    QDataStream out(&frame, QIODevice::WriteOnly);
    out << qint8(77) << qint8(88) << qint16(9999) << qint32(body.size());
    return frame + body;
}

}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Host host;

    // Port 0: the system chooses.
    NET_SERVER_INIT first{&host, R"({"users": ["alice"], "ip": "127.0.0.1", "port": 0})"};
    INetServer* server = Lib_NetServer_Init(&first);
    if (!server || server->IIsStopped() != 1)
        return fail("a new server is not stopped");
    if (server->IGetClients().keys() != QStringList{"alice"})
        return fail("unexpected client registry");
    server->IStartServer();
    if (server->IIsStopped() != 0)
        return fail("the server did not start on port 0");
    server->IStopServer();
    if (server->IIsStopped() != 1)
        return fail("the server did not stop");
    Lib_NetServer_Free(server);

    // A known port, and a client that comes online through it.
    quint16 port = 0;
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0))
            return fail("no free port");
        port = probe.serverPort();
    }
    const QByteArray config = QJsonDocument(QJsonObject{
        {"users", QJsonArray{"alice"}}, {"ip", "127.0.0.1"}, {"port", int(port)}}).toJson();
    NET_SERVER_INIT second{&host, config.constData()};
    server = Lib_NetServer_Init(&second);
    server->IStartServer();
    if (server->IIsStopped() != 0)
        return fail("the server did not start");

    QTcpSocket client;
    QObject::connect(&client, &QTcpSocket::connected, &client,
                     [&client] { client.write(heartbeatFrame("alice")); });
    client.connectToHost(QHostAddress::LocalHost, port);
    QTimer::singleShot(10000, &app, [] { QCoreApplication::exit(2); });
    if (app.exec() != 0 || host.online != QStringList{"alice"})
        return fail("the client did not come online");

    Lib_NetServer_Free(server);
    if (host.offline != QStringList{"alice"})
        return fail("freeing the server did not take the client offline");
    std::printf("consumer: ok\n");
    return 0;
}
