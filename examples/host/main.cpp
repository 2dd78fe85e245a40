// A minimal host: serves the given configuration until Ctrl-C and prints
// what the server reports.
#include <zqnetserver.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QTextStream>
#include <QtCore/QTimer>

#include <atomic>
#include <csignal>

namespace {
std::atomic<bool> g_quit{false};
// Only sets the flag: a signal handler may not call into Qt, so the poll timer in main reads the
// flag and quits from the event loop.
extern "C" void onSignal(int) { g_quit = true; }

class PrintingHost : public INetServerNotify
{
public:
    void OnMessage(const QString& clientName, QSharedPointer<ZQ_PROTOCOL_MESSAGE> message) override
    {
        out() << "message from " << clientName << ": "
              << QJsonDocument(message->body).toJson(QJsonDocument::Compact) << Qt::endl;
    }
    void OnDataReceived(const QString& clientName, QSharedPointer<ZQ_PROTOCOL_MESSAGE>,
                        QSharedPointer<QByteArray> data) override
    {
        out() << "received " << data->size() << " bytes from " << clientName << Qt::endl;
    }
    void OnDataSendEnd() override { out() << "offer sent" << Qt::endl; }
    void OnClientOnline(const QString& clientName) override
    {
        out() << clientName << " online" << Qt::endl;
    }
    void OnClientOffline(const ClientInfo& client) override
    {
        out() << client.name << " offline" << Qt::endl;
    }

private:
    static QTextStream& out()
    {
        // Built on first use and shared by all the notifications; Qt::endl flushes it, so each
        // line shows up at once even when stdout is a pipe.
        static QTextStream stream(stdout);
        return stream;
    }
};
}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QString path = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("config.json");
    QFile file(path);
    // Exit statuses: 1 when the server cannot start (the library logs why),
    // 2 when the configuration cannot be read.
    if (!file.open(QIODevice::ReadOnly)) {
        qCritical("cannot read %s", qPrintable(path));
        return 2;
    }
    const QByteArray config = file.readAll();

    PrintingHost host;
    // Holds bare pointers to `host` and into `config`. Both are locals of main declared before the
    // server is made, so they outlive Lib_NetServer_Free on each return path.
    NET_SERVER_INIT init{&host, config.constData()};
    INetServer* server = Lib_NetServer_Init(&init);
    server->IStartServer();
    // The outcome of the start is read from the server's state. A failed start still has to free
    // the server before leaving.
    if (server->IIsStopped()) {
        qCritical("the server could not be started");
        Lib_NetServer_Free(server);
        return 1;
    }

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&app] {
        if (g_quit)
            app.quit();
    });
    // Ctrl-C is noticed at the next tick, so stopping takes up to about 100 ms.
    poll.start(100);

    const int rc = app.exec();
    Lib_NetServer_Free(server);
    return rc;
}
