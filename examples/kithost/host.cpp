// The smallest useful host, in both ways of reaching the library:
//
//   built with ZQ_KIT_LOAD_AT_RUN_TIME  loads libzqNetServer.dll (on Linux
//                                       libzqNetServer.so) when it starts and
//                                       resolves the two entry points by name;
//   built without it                    links the import library
//                                       (libzqNetServer.dll.a) and calls them.
//
//   kit-host <port> <folder>
//
// It serves the client "alice" on 127.0.0.1:<port> and reports on standard
// output, one JSON object a line. A message is echoed back as {"echo": body};
// a message {"want": NAME} is answered with an offer of <folder>/NAME; an
// upload is saved as <folder>/upload-<label>. When alice goes offline the
// host frees the server and exits with 0.
#include <zqnetserver.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QTimer>

#include <cstdio>

#ifdef ZQ_KIT_LOAD_AT_RUN_TIME
#  ifdef _WIN32
#    include <windows.h>
#  else
#    include <dlfcn.h>
#  endif
#endif

namespace {

using InitFunction = INetServer* (*)(NET_SERVER_INIT*);
using FreeFunction = void (*)(INetServer*);

void report(const QJsonObject& line)
{
    std::fputs(QJsonDocument(line).toJson(QJsonDocument::Compact).append('\n').constData(), stdout);
    std::fflush(stdout);
}

// The two entry points, however they were reached.
struct Library
{
    InitFunction init = nullptr;
    FreeFunction free = nullptr;
};

bool openLibrary(Library& library)
{
#ifdef ZQ_KIT_LOAD_AT_RUN_TIME
#  ifdef _WIN32
    // Found beside the program first, as every DLL it loads.
    HMODULE module = LoadLibraryW(L"libzqNetServer.dll");
    if (!module) {
        std::fprintf(stderr, "kit-host: LoadLibraryW failed, error %lu\n", GetLastError());
        return false;
    }
    library.init = reinterpret_cast<InitFunction>(
        reinterpret_cast<void*>(GetProcAddress(module, "Lib_NetServer_Init")));
    library.free = reinterpret_cast<FreeFunction>(
        reinterpret_cast<void*>(GetProcAddress(module, "Lib_NetServer_Free")));
#  else
    void* module = dlopen("libzqNetServer.so", RTLD_NOW);
    if (!module) {
        std::fprintf(stderr, "kit-host: %s\n", dlerror());
        return false;
    }
    library.init = reinterpret_cast<InitFunction>(dlsym(module, "Lib_NetServer_Init"));
    library.free = reinterpret_cast<FreeFunction>(dlsym(module, "Lib_NetServer_Free"));
#  endif
    // The module stays loaded until the process ends: the server's code
    // runs until Lib_NetServer_Free has returned.
#else
    library.init = &Lib_NetServer_Init;
    library.free = &Lib_NetServer_Free;
#endif
    return library.init && library.free;
}

class KitHost : public INetServerNotify
{
public:
    KitHost(const Library& library, const QString& folder)
        : m_library(library)
        , m_folder(folder)
    {
    }

    INetServer* server = nullptr;

    void OnMessage(const QString& clientName, QSharedPointer<ZQ_PROTOCOL_MESSAGE> message) override
    {
        report({{"event", "message"}, {"client", clientName}, {"body", message->body}});
        if (message->body.contains("stats")) {
            // The library's counters, through the helper of its header.
            report({{"event", "stats"}, {"stats", zqNetServerStatistics(server)}});
            return;
        }
        const QString wanted = message->body.value("want").toString();
        if (!wanted.isEmpty()) {
            QFile file(QDir(m_folder).filePath(wanted));
            if (!file.open(QIODevice::ReadOnly)) {
                report({{"event", "error"}, {"error", "cannot read " + file.fileName()}});
                return;
            }
            ZQ_PROTOCOL_MESSAGE offer;
            offer.body = QJsonObject{{"label", wanted}};
            server->ISendBinaryData(clientName, offer, file.readAll());
            report({{"event", "offered"}, {"body", offer.body}});
            return;
        }
        ZQ_PROTOCOL_MESSAGE reply;
        reply.body = QJsonObject{{"echo", message->body}};
        server->ISendMessage(clientName, reply);
    }

    void OnDataReceived(const QString& clientName, QSharedPointer<ZQ_PROTOCOL_MESSAGE> message,
                        QSharedPointer<QByteArray> data) override
    {
        QFile file(QDir(m_folder).filePath("upload-" + message->body.value("label").toString()));
        const bool saved = file.open(QIODevice::WriteOnly) && file.write(*data) == data->size();
        report({{"event", "data_received"}, {"client", clientName}, {"size", qint64(data->size())},
                {"file", saved ? file.fileName() : QString()}});
    }

    void OnDataSendEnd() override { report({{"event", "data_send_end"}}); }

    void OnClientOnline(const QString& clientName) override
    {
        report({{"event", "online"}, {"client", clientName}});
    }

    void OnClientOffline(const ClientInfo& client) override
    {
        report({{"event", "offline"}, {"client", client.name}});
        // Not from inside the notification: the server is freed from the loop.
        QTimer::singleShot(0, qApp, [this] {
            m_library.free(server);
            server = nullptr;
            QCoreApplication::quit();
        });
    }

private:
    Library m_library;
    QString m_folder;
};

}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <port> <folder>\n", argv[0]);
        return 2;
    }
    Library library;
    if (!openLibrary(library)) {
        std::fprintf(stderr, "kit-host: the library or its entry points were not found\n");
        return 1;
    }
    KitHost host(library, QString::fromLocal8Bit(argv[2]));
    const QByteArray config = QJsonDocument(QJsonObject{
        {"users", QJsonArray{"alice"}}, {"ip", "127.0.0.1"}, {"port", QString(argv[1]).toInt()}})
                                  .toJson(QJsonDocument::Compact);
    NET_SERVER_INIT init{&host, config.constData()};
    host.server = library.init(&init);
    host.server->IStartServer();
    if (host.server->IIsStopped() != 0) {
        library.free(host.server);
        return 1;
    }
    report({{"event", "started"}});
    return app.exec();
}
