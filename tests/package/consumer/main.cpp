// A minimal host and a minimal client built against the installed package:
// the host loads the server library, the client comes online through it
// over loopback and a message travels each way.
#include <zqnetclient.h>
#include <zqnetserver.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpServer>

#include <cstdio>

namespace {

// Runs a server and a client in one process and one event loop, and returns 0 only if each step
// gives the expected result. The first part creates, starts, stops and frees a server on a port
// chosen by the system. The second uses a known port: the client connects and sends a message, the
// host answers from its callback, and the reply ends the event loop. Host collects what the server
// reports, and main compares it with literal values, leaving through this function at the first
// mismatch.
int fail(const char* what)
{
    std::fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

class Host : public INetServerNotify
{
public:
    // Answers from inside the callback, so the server pointer has to be set before a client can
    // send. The text "hello" comes back as "hello back".
    void OnMessage(const QString& clientName, QSharedPointer<ZQ_PROTOCOL_MESSAGE> message) override
    {
        messages << message->body;
        ZQ_PROTOCOL_MESSAGE reply;
        reply.body = QJsonObject{{"reply", message->body.value("text").toString() + " back"}};
        server->ISendMessage(clientName, reply);
    }
    void OnDataReceived(const QString&, QSharedPointer<ZQ_PROTOCOL_MESSAGE>,
                        QSharedPointer<QByteArray>) override {}
    void OnDataSendEnd() override {}
    void OnClientOnline(const QString& clientName) override { online << clientName; }
    void OnClientOffline(const ClientInfo& client) override { offline << client.name; }

    // Borrowed: main creates and frees the server. OnClientOffline leaves this pointer alone, as
    // it runs while the server is being freed.
    INetServer* server = nullptr;
    QStringList online;
    QStringList offline;
    QList<QJsonObject> messages;
};

// Some other INetServer: the statistics helpers find nothing to ask.
class OtherServer : public INetServer
{
public:
    QMap<QString, ClientInfo> IGetClients() override { return {}; }
    int IIsStopped() override { return 1; }
    void IStartServer() override {}
    void IStopServer() override {}
    void ISendMessage(const QString&, ZQ_PROTOCOL_MESSAGE&) override {}
    void ISendBinaryData(const QString&, ZQ_PROTOCOL_MESSAGE&, const QByteArray&) override {}
};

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
    host.server = server;
    server->IStartServer();
    if (server->IIsStopped() != 0)
        return fail("the server did not start");

    ZqNetClient client;
    client.setHostname(QStringLiteral("127.0.0.1"));
    client.setPort(port);
    client.setClientName(QStringLiteral("alice"));
    QList<QJsonObject> replies;
    int disconnects = 0;
    QObject::connect(&client, &ZqNetClient::connected, &app,
                     [&client] { client.sendMessage({{"text", "hello"}}); });
    QObject::connect(&client, &ZqNetClient::messageReceived, &app, [&replies](const QJsonObject& body) {
        replies << body;
        QCoreApplication::quit();
    });
    QObject::connect(&client, &ZqNetClient::disconnected, &app, [&disconnects] {
        ++disconnects;
        QCoreApplication::quit();
    });
    bool serverGone = false;
    QObject::connect(&client, &ZqNetClient::errorOccurred, &app, [&client, &serverGone] {
        if (!serverGone)
            std::fprintf(stderr, "consumer: client error: %s\n", qPrintable(client.errorString()));
    });
    client.connectToHost();
    QTimer::singleShot(10000, &app, [] { QCoreApplication::exit(2); });
    if (app.exec() != 0)
        return fail("the message exchange did not finish");
    if (host.online != QStringList{"alice"})
        return fail("the client did not come online");
    if (host.messages != QList<QJsonObject>{QJsonObject{{"text", "hello"}}})
        return fail("the host did not receive the client's message");
    if (replies != QList<QJsonObject>{QJsonObject{{"reply", "hello back"}}})
        return fail("the client did not receive the host's reply");

    // The statistics, through the helpers of the installed header.
    const QJsonObject stats = zqNetServerStatistics(server);
    if (stats.value("clients_online").toInt(-1) != 1 || stats.value("clients_configured").toInt(-1) != 1
        || stats.value("claims_accepted").toInt(-1) != 1 || stats.value("connections_accepted").toInt(-1) != 1)
        return fail(QJsonDocument(stats).toJson().constData());
    // At least its claim and "hello"; at least the reply back.
    if (stats.value("control_received_messages").toInt(-1) < 2 || stats.value("control_sent_messages").toInt(-1) < 1)
        return fail("the statistics did not count the messages");
    const QByteArray page = zqNetServerMetrics(server);
    if (!page.contains("\nzqnet_clients_online 1\n") || !page.startsWith("# HELP zqnet_"))
        return fail("the metrics page does not show the client online");
    OtherServer other;
    if (!zqNetServerStatistics(&other).isEmpty() || !zqNetServerMetrics(&other).isEmpty()
        || !zqNetServerStatistics(nullptr).isEmpty())
        return fail("the statistics helpers answered for a server that is not the library's");

    serverGone = true;
    Lib_NetServer_Free(server);
    if (host.offline != QStringList{"alice"})
        return fail("freeing the server did not take the client offline");
    if (disconnects == 0 && app.exec() != 0)
        return fail("the client did not see the server go");
    if (disconnects != 1 || client.state() != ZqNetClient::Disconnected)
        return fail("the client is still connected");
    std::printf("consumer: ok\n");
    return 0;
}
