// bench_rt_host: our server under the round-trip load. The library runs
// in-process through Lib_NetServer_Init; the host answers every message
// with ISendMessage from OnMessage, as a host application would.
//   bench_rt_host --port P [--users N] [--lowdelay 0|1] [--dispatcher epoll|unix|glib]
//                 [--tls-cert PEM --tls-key PEM]
// The users are c00000 .. cNNNNN, the names bench_rt_load --heartbeat uses.
#include "eventdispatcherchoice.h"
#include "server/qnetserver.h"
#include "servertestaccess.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QStringList>

#include <cstdio>

namespace {

class EchoHost : public INetServerNotify
{
public:
    void OnMessage(const QString& clientName, QSharedPointer<ZQ_PROTOCOL_MESSAGE> message) override
    {
        server->ISendMessage(clientName, *message);
    }
    void OnDataReceived(const QString&, QSharedPointer<ZQ_PROTOCOL_MESSAGE>, QSharedPointer<QByteArray>) override {}
    void OnDataSendEnd() override {}
    void OnClientOnline(const QString&) override {}
    void OnClientOffline(const ClientInfo&) override {}

    INetServer* server = nullptr;
};

// The library logs every connection at debug level; the load is not about that.
void quietHandler(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(text));
}

}

int main(int argc, char** argv)
{
    if (!EventDispatcherChoice::installChosen(argc, argv))
        return 2;
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quietHandler);
    const QStringList args = app.arguments();
    int port = 0;
    int users = 100;
    bool lowDelay = true;
    QString tlsCert;
    QString tlsKey;
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--port"))
            port = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--users"))
            users = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--lowdelay"))
            lowDelay = args[i + 1].toInt() != 0;
        else if (args[i] == QLatin1String("--tls-cert"))
            tlsCert = args[i + 1];
        else if (args[i] == QLatin1String("--tls-key"))
            tlsKey = args[i + 1];
    }

    QJsonArray names;
    for (int i = 0; i < users; ++i)
        names.append(QString::asprintf("c%05d", i));
    QJsonObject config;
    config.insert(QStringLiteral("users"), names);
    config.insert(QStringLiteral("ip"), QStringLiteral("127.0.0.1"));
    config.insert(QStringLiteral("port"), port);
    if (!tlsCert.isEmpty() || !tlsKey.isEmpty())
        config.insert(QStringLiteral("tls"), QJsonObject{{QStringLiteral("cert"), tlsCert},
                                                         {QStringLiteral("key"), tlsKey}});
    const QByteArray text = QJsonDocument(config).toJson(QJsonDocument::Compact);

    EchoHost host;
    NET_SERVER_INIT init{&host, text.constData()};
    INetServer* server = Lib_NetServer_Init(&init);
    host.server = server;
    ServerTestAccess::setLowDelay(static_cast<QNetServer*>(server)->controlServer(), lowDelay);
    server->IStartServer();
    if (server->IIsStopped()) {
        std::fprintf(stderr, "could not listen on %d\n", port);
        return 1;
    }
    std::printf("READY %d\n", port);
    std::fflush(stdout);
    const int rc = app.exec();
    Lib_NetServer_Free(server);
    return rc;
}
