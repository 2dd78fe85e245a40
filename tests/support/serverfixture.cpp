#include "serverfixture.h"
#include "testports.h"
#include "datasession/zqclientdatasession.h"
#include "servertestaccess.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtTest/QTest>

namespace {
ServerFixture::Options withIp(const QString& ip, bool dataBlock)
{
    ServerFixture::Options options;
    options.ip = ip;
    options.dataPorts = dataBlock ? 16 : 0;
    return options;
}
}

ServerFixture::ServerFixture(const QString& ip, bool dataBlock)
    : ServerFixture(withIp(ip, dataBlock))
{
}

ServerFixture::ServerFixture(const Options& options)
{
    if (options.captureLog)
        m_log = std::make_unique<LogCapture>();
    // Port 0 lets the system pick a port that is free for certain; a port
    // probed in advance could be taken again before the server listens.
    const quint16 chosen = options.restartable ? TestPorts::freePort() : 0;
    QJsonObject config{{"users", QJsonArray::fromStringList(options.users)},
                       {"ip", options.ip},
                       {"port", chosen}};
    for (auto it = options.config.begin(); it != options.config.end(); ++it)
        config.insert(it.key(), it.value());
    const QByteArray text = QJsonDocument(config).toJson();
    NET_SERVER_INIT init{&host, text.constData()};
    server = Lib_NetServer_Init(&init);
    if (options.dataPorts > 0) {
        base = TestPorts::freeDataPortBlock(options.dataPorts);
        ServerTestAccess::setDataPort(tcp(), base);
    }
    server->IStartServer();
    port = tcp().isListening() ? tcp().serverPort() : chosen;
}

ServerFixture::~ServerFixture()
{
    free();
    m_log.reset();
}

void ServerFixture::free()
{
    if (server)
        Lib_NetServer_Free(server);
    // Cleared so that the destructor does nothing more when a test has already called free().
    server = nullptr;
}

bool ServerFixture::online(FrameClient& client, const QString& name)
{
    // Counted before connecting, so that clients already online do not satisfy the wait.
    const int before = host.count(RecordingHost::Online);
    if (!client.connectTo(port))
        return false;
    client.heartbeat(name);
    return QTest::qWaitFor([&] { return host.count(RecordingHost::Online) > before; });
}

bool ServerFixture::settled()
{
    return tcp().dataSessions().isEmpty() && tcp().findChildren<zqClientDataSession*>().isEmpty();
}
