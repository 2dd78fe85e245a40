// The library boundary: configuration, the two exported functions, starting
// and stopping the control listener, and the shared library as a host loads it.
#include "frameclient.h"
#include "logcapture.h"
#include "recordinghost.h"
#include "testports.h"
#include "server/netserverglobals.h"
#include "server/qnetserver.h"
#include "servertestaccess.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QLibrary>
#include <QtNetwork/QNetworkInterface>
#include <QtNetwork/QTcpServer>
#include <QtTest/QtTest>

// Drives the server through Lib_NetServer_Init and Lib_NetServer_Free, then checks the result
// through the interface, the concrete QNetServer, the captured log and the events a RecordingHost
// collects. The globals g_netServer and g_notify are shared by the tests, so cleanup() frees
// whatever server a test leaves behind before the next one builds its own. A typical test creates
// a server from JSON text, starts it, lets FrameClient heartbeats bring users online, and stops or
// frees it. Server, clients and test share one event loop, so network effects need a waiting
// macro, while effects of a direct call are checked at once. The last test repeats the cycle on a
// dynamically loaded copy with its own globals.
Q_DECLARE_METATYPE(QHostAddress)

namespace {

// Compact form keeps the text on one line. Callers often pass the result as a temporary, which
// lives until the end of the statement that calls create().
QByteArray json(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A null QByteArray becomes a null config pointer, while QByteArray("") becomes a pointer to an
// empty string, so both cases can be tested apart. The record and usually the config text are gone
// once the calling statement ends, yet the tests go on using the server. The caller frees the
// result with Lib_NetServer_Free or leaves that to cleanup().
QNetServer* create(RecordingHost* host, const QByteArray& config)
{
    // Relies on a null pointer being an accepted config, which the "null config" row checks.
    NET_SERVER_INIT record{host, config.isNull() ? nullptr : config.constData()};
    return static_cast<QNetServer*>(Lib_NetServer_Init(&record));
}

// True when a connection to address:port is accepted by someone.
bool canConnect(const QHostAddress& address, quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(address, port);
    // Waits for either outcome, so a refused connection returns early instead of using up the 5000
    // ms. The wait runs the event loop, which the server under test needs as well. The second
    // state check then turns "finished" into "connected"; a timeout gives false.
    return QTest::qWaitFor([&socket] { return socket.state() == QAbstractSocket::ConnectedState
                                           || socket.state() == QAbstractSocket::UnconnectedState; },
                           5000)
        && socket.state() == QAbstractSocket::ConnectedState;
}

// Has to match the logged text character for character, including the line break and the two
// spaces before the number: port 9191 ends in "port  9191". The number is the configured port, so
// with port 0 the line ends in 0 (see portZero).
QString beginLine(quint16 port)
{
    return QStringLiteral("QNetTcpServer::Begin \n Server started. Listening to port  %1").arg(port);
}

// An INetServer that is not the library's.
class ForeignServer : public INetServer
{
public:
    // The flag belongs to the caller and has to outlive this object, because the destructor writes
    // through it.
    explicit ForeignServer(bool* destroyed) : m_destroyed(destroyed) {}
    // The flag is the only trace of destruction, so a test can tell whether Lib_NetServer_Free
    // deleted an object it does not own.
    ~ForeignServer() override { *m_destroyed = true; }
    QMap<QString, ClientInfo> IGetClients() override { return {}; }
    int IIsStopped() override { return 1; }
    void IStartServer() override {}
    void IStopServer() override {}
    void ISendMessage(const QString&, ZQ_PROTOCOL_MESSAGE&) override {}
    void ISendBinaryData(const QString&, ZQ_PROTOCOL_MESSAGE&, const QByteArray&) override {}

private:
    bool* m_destroyed;
};

}

// Qt Test runs init() and cleanup() around each test function, and around each row of the
// data-driven ones. A function ending in _data supplies the rows for the test of the same name.
class tst_NetServer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void configuration_data();
    void configuration();
    void hostNameAddress_data();
    void hostNameAddress();

    void laterInitReturnsTheSameServer();
    void freeIgnoresOtherPointers();
    void freeTwice();
    void initAfterFreeBuildsFreshServer();

    void startTwice();
    void stopWhenStopped();
    void portInUse();
    void portZero();
    void restartOnSamePort();
    void loopbackOnly();
    void loopbackOnlyRefusesOtherAddress();
    void housekeepingTimer();
    void countersContinueAcrossRestart();

    void sharedLibraryByName();

private:
    // Members, not locals: a server freed by cleanup() may still notify them.
    RecordingHost m_host;
    // A second host, which shows that notifications reach the host of the current server and not
    // another one.
    RecordingHost m_other;
};

void tst_NetServer::init()
{
    // Events from an earlier server, including those sent while cleanup() freed it, would
    // otherwise spoil the counts of the next test.
    m_host.clear();
    m_other.clear();
}

void tst_NetServer::cleanup()
{
    // A failed QCOMPARE or QVERIFY returns from the test at once, so the release is done here and
    // not left to the end of each test. Without it the next create() would hand back the old
    // server and ignore the new configuration.
    if (g_netServer)
        Lib_NetServer_Free(g_netServer);
    QCOMPARE(g_netServer, nullptr);
}

// Each row gives a config text and the state expected from it. Rows that leave out a setting also
// pin its default: no users, any address, port 9090.
void tst_NetServer::configuration_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QHostAddress>("address");
    QTest::addColumn<int>("port");
    // False where "ip" is text that is neither "*" nor an address: such a
    // server refuses to start (see hostNameAddress).
    QTest::addColumn<bool>("startable");

    const QHostAddress any(QHostAddress::Any);
    // The duplicate "a" collapses into one entry, since clients are kept in a map keyed by name.
    QTest::newRow("users a,b,a, a port, no ip")
        << json({{"users", QJsonArray{"a", "b", "a"}}, {"port", 9191}})
        << QStringList{"a", "b"} << any << 9191 << true;
    // The number 5 is not dropped but becomes an empty name, which sorts before "a".
    QTest::newRow("a user that is a number")
        << json({{"users", QJsonArray{"a", 5}}}) << QStringList{"", "a"} << any << 9090 << true;
    // Spaces around the star are ignored, so " * " still means every address.
    QTest::newRow("ip star with spaces") << json({{"ip", " * "}}) << QStringList() << any << 9090 << true;
    QTest::newRow("ip IPv4 loopback")
        << json({{"ip", "127.0.0.1"}}) << QStringList() << QHostAddress(QHostAddress::LocalHost) << 9090 << true;
    QTest::newRow("ip IPv6 loopback")
        << json({{"ip", "::1"}}) << QStringList() << QHostAddress(QHostAddress::LocalHostIPv6) << 9090 << true;
    // An "ip" that is not text counts as not given, unlike text that cannot be parsed, which
    // blocks the start.
    QTest::newRow("ip a number") << json({{"ip", 5}}) << QStringList() << any << 9090 << true;
    // The bad address does not stop the rest from being read: the port is still 9292.
    QTest::newRow("ip a host name")
        << json({{"ip", "localhost"}, {"port", 9292}}) << QStringList() << QHostAddress() << 9292 << false;
    // Text is not converted to a number, so "9091" falls back to 9090.
    QTest::newRow("port a string of digits") << json({{"port", "9091"}}) << QStringList() << any << 9090 << true;
    // The port is cut to 16 bits: 70000 - 65536 = 4464.
    QTest::newRow("port 70000") << json({{"port", 70000}}) << QStringList() << any << 4464 << true;
    // The same cut turns -1 into 65535.
    QTest::newRow("port -1") << json({{"port", -1}}) << QStringList() << any << 65535 << true;
    QTest::newRow("port 0") << json({{"port", 0}}) << QStringList() << any << 0 << true;
    QTest::newRow("null config") << QByteArray() << QStringList() << any << 9090 << true;
    QTest::newRow("empty text") << QByteArray("") << QStringList() << any << 9090 << true;
    QTest::newRow("not JSON")
        << QByteArray("users: [a], port: 9191") << QStringList() << any << 9090 << true;
    // The settings have to be in a top-level object; an object inside an array is not searched, so
    // neither "a" nor 9191 is taken over.
    QTest::newRow("top level an array")
        << QByteArray(R"([{"users": ["a"], "port": 9191}])") << QStringList() << any << 9090 << true;
    // A setting of the wrong type is skipped by itself: "users" gives no names, while the port
    // 9393 is used.
    QTest::newRow("users not an array")
        << json({{"users", "a"}, {"port", 9393}}) << QStringList() << any << 9393 << true;
}

void tst_NetServer::configuration()
{
    QFETCH(QByteArray, config);
    QFETCH(QStringList, names);
    QFETCH(QHostAddress, address);
    QFETCH(int, port);
    QFETCH(bool, startable);

    LogCapture log;
    QNetServer* server = create(&m_host, config);
    QCOMPARE(server->addressError().isEmpty(), startable);
    QVERIFY(server);
    // Creating the server also installs its host as the receiver of notifications.
    QCOMPARE(g_notify, static_cast<INetServerNotify*>(&m_host));
    QCOMPARE(server->IIsStopped(), 1);
    QCOMPARE(server->address(), address);
    QCOMPARE(server->address().isNull(), address.isNull());
    QCOMPARE(int(server->port()), port);

    const QMap<QString, ClientInfo> clients = server->IGetClients();
    // QMap returns its keys sorted, so the expected names in the rows are in sorted order too.
    QCOMPARE(clients.keys(), names);
    // A client that was never seen has the epoch as its last activity, not an invalid date.
    // Comparing two QDateTime values compares the moments they stand for, so the local time spec
    // needs its own check.
    const QDateTime epoch = QDateTime::fromSecsSinceEpoch(0);
    for (auto it = clients.cbegin(); it != clients.cend(); ++it) {
        QCOMPARE(it->name, it.key());
        QCOMPARE(it->ip, QString());
        QCOMPARE(it->serverIp, QString());
        QCOMPARE(it->status, 0);
        QCOMPARE(it->sessionId, 0);
        QCOMPARE(it->lastActive, epoch);
        QCOMPARE(it->lastActive.timeSpec(), Qt::LocalTime);
    }
    // Creating a server only reads the configuration: it opens no port, logs nothing and notifies
    // nobody, even for an address it will later refuse.
    QVERIFY(!server->controlServer().isListening());
    QCOMPARE(log.lines().size(), 0);
    QCOMPARE(m_host.events.size(), 0);
}

void tst_NetServer::hostNameAddress_data()
{
    QTest::addColumn<QString>("ip");
    QTest::newRow("a host name") << "localhost";
    // The last character is the letter l, not the digit 1.
    QTest::newRow("a typo in an address") << "127.0.0.l";
    // An empty text differs from a missing "ip": leaving the key out means any address, while ""
    // is an error.
    QTest::newRow("empty text") << "";
    // Spaces are tolerated around a star, but spaces alone name no address.
    QTest::newRow("only spaces") << "   ";
    QTest::newRow("two stars") << "**";
}

void tst_NetServer::hostNameAddress()
{
    // An "ip" that is neither "*" nor an address fails the start: it must
    // never turn into listening on every interface.
    QFETCH(QString, ip);
    // A known port is needed here, because a server that does not start has no chosen port to ask
    // for, and canConnect() has to show that nothing listens.
    const quint16 port = TestPorts::freePort();

    LogCapture log;
    QNetServer* server = create(&m_host, json({{"ip", ip}, {"port", port}}));
    QVERIFY(server->address().isNull());
    QVERIFY(!server->addressError().isEmpty());
    // The problem is held in addressError() and logged only when a start is attempted.
    QCOMPARE(log.lines().size(), 0);

    server->IStartServer();
    QNetTcpServer& control = server->controlServer();
    QCOMPARE(server->IIsStopped(), 1);
    QVERIFY(!control.isListening());
    QVERIFY(!control.clearTimer().isActive());
    const QList<LogCapture::Line> lines = log.lines();
    // One line only, where portInUse expects two: QNetTcpServer::Begin logs no warning of its own
    // here.
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines.at(0).type, QtCriticalMsg);
    // The message repeats the configured text unchanged, so for the row with only spaces those
    // three spaces appear in it. The inner quotes are part of the logged text.
    QCOMPARE(lines.at(0).text, "QNetServer::IStartServer \n Could not start server:  \"the configured ip "
                                   + ip + " is neither * nor an IP address\"");
    QVERIFY(!canConnect(QHostAddress::LocalHost, port));

    // Trying again changes nothing.
    server->IStartServer();
    QCOMPARE(server->IIsStopped(), 1);
    // The count covers both attempts, one critical line for each.
    QCOMPARE(log.countType(QtCriticalMsg), 2);
    QVERIFY(!canConnect(QHostAddress::LocalHost, port));
}

void tst_NetServer::laterInitReturnsTheSameServer()
{
    RecordingHost& first = m_host;
    RecordingHost& second = m_other;
    const quint16 port = TestPorts::freePort();
    QNetServer* server = create(&first, json({{"users", QJsonArray{"a", "b"}}, {"ip", "127.0.0.1"},
                                            {"port", port}}));
    server->IStartServer();
    QCOMPARE(server->IIsStopped(), 0);

    // Users, address, port and host all differ from the first call, so anything taken over from
    // this record would show in the checks below.
    QNetServer* again = create(&second, json({{"users", QJsonArray{"x"}}, {"port", port + 1}}));
    QCOMPARE(again, server);
    QCOMPARE(g_notify, static_cast<INetServerNotify*>(&first));
    QCOMPARE(server->IGetClients().keys(), (QStringList{"a", "b"}));
    QCOMPARE(server->IIsStopped(), 0);
    QCOMPARE(server->port(), port);
    QVERIFY(server->controlServer().isListening());
    QCOMPARE(server->controlServer().serverPort(), port);

    // A null record is not read either.
    QCOMPARE(Lib_NetServer_Init(nullptr), static_cast<INetServer*>(server));

    FrameClient client;
    QVERIFY(client.connectTo(port));
    client.heartbeat("a");
    // The heartbeat travels over a real socket, so this has to wait with the event loop running.
    // It also shows that the first host is still the one notified.
    QTRY_COMPARE(first.clients(RecordingHost::Online), QStringList{"a"});
    QCOMPARE(second.events.size(), 0);

    // A stopped server stays stopped as well.
    server->IStopServer();
    // Checked without waiting, since IStopServer reports clients offline before it returns.
    QCOMPARE(first.count(RecordingHost::Offline), 1);
    QCOMPARE(create(&second, json({{"port", port}})), server);
    QCOMPARE(server->IIsStopped(), 1);
    QVERIFY(!server->controlServer().isListening());
    QCOMPARE(second.events.size(), 0);
}

void tst_NetServer::freeIgnoresOtherPointers()
{
    QNetServer* server = create(&m_host, json({{"ip", "127.0.0.1"}, {"port", 0}}));
    server->IStartServer();
    QCOMPARE(server->IIsStopped(), 0);
    // With port 0 configured, the real port is known only to the listener after the start.
    const quint16 port = server->controlServer().serverPort();

    LogCapture log;
    Lib_NetServer_Free(nullptr);
    bool foreignDestroyed = false;
    {
        // Lives on the stack, so a delete inside Lib_NetServer_Free would be invalid as well as
        // unwanted. The inner scope ends its life before the final check of the flag.
        ForeignServer foreign(&foreignDestroyed);
        Lib_NetServer_Free(&foreign);
        QVERIFY(!foreignDestroyed);
    }
    // Shows that the flag does work, so its earlier value of false meant something.
    QVERIFY(foreignDestroyed);
    QCOMPARE(log.lines().size(), 0);
    QCOMPARE(g_netServer, server);
    QCOMPARE(server->IIsStopped(), 0);
    QVERIFY(canConnect(QHostAddress::LocalHost, port));
}

void tst_NetServer::freeTwice()
{
    // The third user "c" never connects, which shows that freeing reports only clients that were
    // online.
    QNetServer* server = create(&m_host, json({{"users", QJsonArray{"a", "b", "c"}}, {"ip", "127.0.0.1"},
                                           {"port", 0}}));
    server->IStartServer();
    const quint16 port = server->controlServer().serverPort();
    QVERIFY(port != 0);
    FrameClient clientA;
    FrameClient clientB;
    QVERIFY(clientA.connectTo(port));
    QVERIFY(clientB.connectTo(port));
    clientA.heartbeat("a", "10.0.0.1", "10.0.0.9");
    clientB.heartbeat("b", "10.0.0.2", "10.0.0.9");
    // Both clients have to be online before the free, or fewer than two offline events would
    // follow.
    QTRY_COMPARE(m_host.count(RecordingHost::Online), 2);

    Lib_NetServer_Free(server);
    QCOMPARE(g_netServer, nullptr);
    // The events are already there when Lib_NetServer_Free returns, so no wait is needed.
    const QList<RecordingHost::Event> offline = m_host.ofKind(RecordingHost::Offline);
    QCOMPARE(offline.size(), 2);
    QStringList names;
    for (const RecordingHost::Event& event : offline) {
        names << event.info.name;
        // An offline event carries a status and session id already reset to 0, but still the
        // server address from the heartbeat.
        QCOMPARE(event.info.status, 0);
        QCOMPARE(event.info.sessionId, 0);
        QCOMPARE(event.info.serverIp, QString("10.0.0.9"));
    }
    // Sorted, so the test does not depend on the order in which the clients are reported.
    names.sort();
    QCOMPARE(names, (QStringList{"a", "b"}));
    QVERIFY(!canConnect(QHostAddress::LocalHost, port));
    QVERIFY(clientA.waitForDisconnected());
    QVERIFY(clientB.waitForDisconnected());

    m_host.clear();
    // The server is gone and the pointer is only a stale value. The call is expected to change
    // nothing and send no event.
    Lib_NetServer_Free(server);
    QCOMPARE(g_netServer, nullptr);
    QCOMPARE(m_host.events.size(), 0);
}

void tst_NetServer::initAfterFreeBuildsFreshServer()
{
    RecordingHost& oldHost = m_other;
    QNetServer* server = create(&oldHost, json({{"users", QJsonArray{"a"}}, {"port", 0}}));
    ServerTestAccess::setDataPort(server->controlServer(), TestPorts::freeDataPortBlock());
    ServerTestAccess::setDataSessionTimeouts(server->controlServer(), 50, 50);
    server->IStartServer();
    ZQ_PROTOCOL_MESSAGE offer;
    server->ISendBinaryData("a", offer, "bytes");
    QCOMPARE(server->controlServer().dataSessionId(), qint64(1));
    Lib_NetServer_Free(server);
    QCOMPARE(g_notify, static_cast<INetServerNotify*>(&oldHost));

    RecordingHost& newHost = m_host;
    const quint16 port = TestPorts::freePort();
    QNetServer* fresh = create(&newHost, json({{"users", QJsonArray{"x", "y"}}, {"ip", "127.0.0.1"},
                                             {"port", port}}));
    QCOMPARE(g_netServer, fresh);
    QCOMPARE(g_notify, static_cast<INetServerNotify*>(&newHost));
    QCOMPARE(fresh->IIsStopped(), 1);
    QCOMPARE(fresh->IGetClients().keys(), (QStringList{"x", "y"}));
    QCOMPARE(fresh->address(), QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(fresh->port(), port);
    QCOMPARE(int(fresh->controlServer().dataPort()), 11024);
    QCOMPARE(fresh->controlServer().dataSessionId(), qint64(0));
    QVERIFY(!fresh->controlServer().clearTimer().isActive());

    fresh->IStartServer();
    FrameClient client;
    QVERIFY(client.connectTo(port));
    client.heartbeat("x");
    QTRY_COMPARE(newHost.clients(RecordingHost::Online), QStringList{"x"});
    QCOMPARE(oldHost.count(RecordingHost::Online), 0);
}

void tst_NetServer::startTwice()
{
    const quint16 port = TestPorts::freePort();
    QNetServer* server = create(&m_host, json({{"ip", "127.0.0.1"}, {"port", port}}));
    QCOMPARE(server->IIsStopped(), 1);

    LogCapture log;
    server->IStartServer();
    QCOMPARE(server->IIsStopped(), 0);
    QCOMPARE(log.lines().size(), 1);
    QCOMPARE(log.count(QtDebugMsg, beginLine(port)), 1);

    log.clear();
    // A second start on a running server is silent and keeps the same listener.
    server->IStartServer();
    QCOMPARE(server->IIsStopped(), 0);
    QCOMPARE(log.lines().size(), 0);
    QCOMPARE(server->controlServer().serverPort(), port);
    QVERIFY(canConnect(QHostAddress::LocalHost, port));
}

void tst_NetServer::stopWhenStopped()
{
    QNetServer* server = create(&m_host, json({{"users", QJsonArray{"a"}}, {"ip", "127.0.0.1"},
                                           {"port", 0}}));
    LogCapture log;
    // Stopping before any start has to be harmless.
    server->IStopServer();
    QCOMPARE(server->IIsStopped(), 1);
    QVERIFY(!server->controlServer().isListening());

    server->IStartServer();
    FrameClient client;
    QVERIFY(client.connectTo(server->controlServer().serverPort()));
    client.heartbeat("a");
    QTRY_COMPARE(m_host.count(RecordingHost::Online), 1);
    server->IStopServer();
    QCOMPARE(m_host.count(RecordingHost::Offline), 1);
    QCOMPARE(server->IIsStopped(), 1);

    // Cleared so that the final checks see only what the second stop causes.
    log.clear();
    m_host.clear();
    server->IStopServer();
    QCOMPARE(server->IIsStopped(), 1);
    QCOMPARE(m_host.events.size(), 0);
    QCOMPARE(log.lines().size(), 0);
}

void tst_NetServer::portInUse()
{
    QTcpServer holder;
    // The holder binds the same loopback address, so the server's own bind has to fail. It stays
    // open until the retry below.
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));
    const quint16 port = holder.serverPort();

    QNetServer* server = create(&m_host, json({{"ip", "127.0.0.1"}, {"port", port}}));
    LogCapture log;
    server->IStartServer();
    QCOMPARE(server->IIsStopped(), 1);
    QCOMPARE(server->controlServer().errorString(), QString("The bound address is already in use"));
    const QList<LogCapture::Line> lines = log.lines();
    // Both layers report the failure, inner one first: a warning from QNetTcpServer::Begin, then a
    // critical line from QNetServer::IStartServer with the same reason.
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.at(0).type, QtWarningMsg);
    QCOMPARE(lines.at(0).text, QString("QNetTcpServer::Begin \n Could not start server. Error:  "
                                       "\"The bound address is already in use\""));
    QCOMPARE(lines.at(1).type, QtCriticalMsg);
    QCOMPARE(lines.at(1).text, QString("QNetServer::IStartServer \n Could not start server:  "
                                       "\"The bound address is already in use\""));
    // A failed start leaves the housekeeping timer off, as it was before.
    QVERIFY(!server->controlServer().clearTimer().isActive());

    // Once the port is free again the host may retry.
    holder.close();
    log.clear();
    // The same server object is started again, with no new call to Lib_NetServer_Init.
    server->IStartServer();
    QCOMPARE(server->IIsStopped(), 0);
    QCOMPARE(log.count(QtDebugMsg, beginLine(port)), 1);
    QVERIFY(server->controlServer().clearTimer().isActive());
}

void tst_NetServer::portZero()
{
    QNetServer* server = create(&m_host, json({{"users", QJsonArray{"a"}}, {"ip", "127.0.0.1"},
                                           {"port", 0}}));
    LogCapture log;
    server->IStartServer();
    QCOMPARE(server->IIsStopped(), 0);
    QCOMPARE(log.lines().size(), 1);
    // The log shows the configured 0, not the port the system chose, so a host cannot learn the
    // real port from this line.
    QCOMPARE(log.count(QtDebugMsg, beginLine(0)), 1);

    const quint16 chosen = server->controlServer().serverPort();
    QVERIFY(chosen != 0);
    FrameClient client;
    QVERIFY(client.connectTo(chosen));
    client.heartbeat("a");
    QTRY_COMPARE(m_host.clients(RecordingHost::Online), QStringList{"a"});
}

void tst_NetServer::restartOnSamePort()
{
    const quint16 port = TestPorts::freePort();
    QNetServer* server = create(&m_host, json({{"users", QJsonArray{"a"}}, {"ip", "127.0.0.1"},
                                           {"port", port}}));
    server->IStartServer();
    QCOMPARE(server->IIsStopped(), 0);
    server->IStopServer();
    QCOMPARE(server->IIsStopped(), 1);
    QVERIFY(!server->controlServer().isListening());
    // Checked between the runs, so the later success must come from the new listener.
    QVERIFY(!canConnect(QHostAddress::LocalHost, port));

    LogCapture log;
    server->IStartServer();
    QCOMPARE(server->IIsStopped(), 0);
    QCOMPARE(log.count(QtDebugMsg, beginLine(port)), 1);
    // The restart has to keep the configured address too and not fall back to every interface.
    QCOMPARE(server->controlServer().serverAddress(), QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(server->controlServer().serverPort(), port);

    FrameClient client;
    QVERIFY(client.connectTo(port));
    client.heartbeat("a");
    QTRY_COMPARE(m_host.clients(RecordingHost::Online), QStringList{"a"});
}

void tst_NetServer::loopbackOnly()
{
    const quint16 port = TestPorts::freePort();
    QNetServer* server = create(&m_host, json({{"ip", "127.0.0.1"}, {"port", port}}));
    server->IStartServer();
    QCOMPARE(server->controlServer().serverAddress(), QHostAddress(QHostAddress::LocalHost));
    QVERIFY(canConnect(QHostAddress::LocalHost, port));
    QVERIFY(!canConnect(QHostAddress::LocalHostIPv6, port));

    // The same port on every address, for comparison: any address is accepted.
    Lib_NetServer_Free(server);
    // The pointer has to be taken again, since the old server was freed. Without that free,
    // create() would return the loopback server and ignore the star.
    server = create(&m_host, json({{"ip", "*"}, {"port", port}}));
    server->IStartServer();
    QCOMPARE(server->IIsStopped(), 0);
    QCOMPARE(server->controlServer().serverAddress(), QHostAddress(QHostAddress::Any));
    QVERIFY(canConnect(QHostAddress::LocalHost, port));
}

void tst_NetServer::loopbackOnlyRefusesOtherAddress()
{
    QHostAddress other;
    // Takes the first local IPv4 address that is not a loopback one. IPv6 addresses are passed
    // over because the server under test is bound to IPv4.
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback()) {
            other = address;
            break;
        }
    }
    if (other.isNull())
        QSKIP("this machine has no local IPv4 address besides the loopback");

    QNetServer* server = create(&m_host, json({{"ip", "127.0.0.1"}, {"port", 0}}));
    server->IStartServer();
    QCOMPARE(server->IIsStopped(), 0);
    const quint16 port = server->controlServer().serverPort();
    QVERIFY2(!canConnect(other, port), qPrintable(other.toString()));
    // Shows that the listener is up, so the refusal above comes from the address and not from a
    // dead server.
    QVERIFY(canConnect(QHostAddress::LocalHost, port));
}

void tst_NetServer::housekeepingTimer()
{
    QNetServer* server = create(&m_host, json({{"users", QJsonArray{"a"}}, {"ip", "127.0.0.1"},
                                           {"port", 0}}));
    QNetTcpServer& control = server->controlServer();
    const QTimer& timer = control.clearTimer();
    QVERIFY(!timer.isActive());

    server->IStartServer();
    QVERIFY(timer.isActive());
    QCOMPARE(timer.interval(), 5000);
    QVERIFY(!timer.isSingleShot());

    // Stopping leaves the housekeeping running.
    server->IStopServer();
    QVERIFY(timer.isActive());
    server->IStartServer();
    QVERIFY(timer.isActive());
    QCOMPARE(timer.interval(), 5000);

    // Its ticks reach the sweep: an entry past its lifetime goes.
    qint64 now = 1000000;
    ServerTestAccess::setClock(control, [&now] { return now; });
    ServerTestAccess::setDataPort(control, TestPorts::freeDataPortBlock());
    ZQ_PROTOCOL_MESSAGE offer;
    server->ISendBinaryData("a", offer, "bytes");
    QCOMPARE(control.dataSessions().size(), 1);
    now += control.transfers().dataSessionLifetime() + 1;
    LogCapture log;
    QVERIFY(QMetaObject::invokeMethod(const_cast<QTimer*>(&timer), "timeout"));
    QCOMPARE(control.dataSessions().size(), 0);
    QCOMPARE(log.count(QtWarningMsg, "QNetTcpServer::slotClearExpiredDataSess \n "
                                     "Force clear expired data session"), 1);
}

void tst_NetServer::countersContinueAcrossRestart()
{
    QNetServer* server = create(&m_host, json({{"users", QJsonArray{"a"}}, {"ip", "127.0.0.1"},
                                           {"port", 0}}));
    QNetTcpServer& control = server->controlServer();
    QCOMPARE(int(control.dataPort()), 11024);
    QCOMPARE(control.dataSessionId(), qint64(0));

    const quint16 block = TestPorts::freeDataPortBlock();
    ServerTestAccess::setDataPort(control, block);
    ServerTestAccess::setDataSessionTimeouts(control, 50, 50);
    server->IStartServer();
    ZQ_PROTOCOL_MESSAGE first;
    server->ISendBinaryData("a", first, "one");
    QCOMPARE(control.dataSessionId(), qint64(1));
    QCOMPARE(control.dataPort(), quint16(block + 1));
    QCOMPARE(first.body.value("server_port").toInt(), block + 1);

    server->IStopServer();
    QCOMPARE(control.dataSessionId(), qint64(1));
    QCOMPARE(control.dataPort(), quint16(block + 1));
    server->IStartServer();
    QCOMPARE(server->IIsStopped(), 0);
    ZQ_PROTOCOL_MESSAGE second;
    server->ISendBinaryData("a", second, "two");
    QCOMPARE(control.dataSessionId(), qint64(2));
    QCOMPARE(control.dataPort(), quint16(block + 2));
    QCOMPARE(second.body.value("server_port").toInt(), block + 2);
    QCOMPARE(second.body.value("data_size").toInt(), 3);
}

void tst_NetServer::sharedLibraryByName()
{
    using InitFn = INetServer* (*)(NET_SERVER_INIT*);
    using FreeFn = void (*)(INetServer*);

    // Never unloaded: Qt keeps metatype and metaobject data that point into it.
    QLibrary library(QStringLiteral(ZQ_LIBRARY_PATH));
    QVERIFY2(library.load(), qPrintable(library.errorString()));
    // The lookup by plain name works only if the library exports the function without C++ name
    // mangling. The cast has to match the real signature, as the compiler cannot check it.
    const auto libInit = reinterpret_cast<InitFn>(library.resolve("Lib_NetServer_Init"));
    const auto libFree = reinterpret_cast<FreeFn>(library.resolve("Lib_NetServer_Free"));
    QVERIFY(libInit);
    QVERIFY(libFree);
    // The test program links its own copy of the server code, and this makes sure the calls below
    // go to the loaded library instead.
    QVERIFY(libInit != &Lib_NetServer_Init);
    // The global is not exported, so a host can reach the server only through the two functions.
    QVERIFY(!library.resolve("g_netServer"));

    RecordingHost& other = m_other;
    const quint16 port = TestPorts::freePort();
    const QByteArray config = json({{"users", QJsonArray{"lib"}}, {"ip", "127.0.0.1"},
                                    {"port", port}});
    NET_SERVER_INIT record{&m_host, config.constData()};
    // Kept as INetServer and not cast to QNetServer: from here on the test uses only what a real
    // host can use.
    INetServer* server = libInit(&record);
    QVERIFY(server);
    QCOMPARE(server->IIsStopped(), 1);
    QCOMPARE(server->IGetClients().keys(), QStringList{"lib"});
    // Used twice: first it has to be ignored because a server exists, and after the free it has to
    // take effect.
    NET_SERVER_INIT otherRecord{&other, "{}"};
    QCOMPARE(libInit(&otherRecord), server);
    // The library keeps its own state, apart from the objects this test links.
    QCOMPARE(g_netServer, nullptr);

    server->IStartServer();
    QCOMPARE(server->IIsStopped(), 0);
    FrameClient client;
    QVERIFY(client.connectTo(port));
    client.heartbeat("lib");
    QTRY_COMPARE(m_host.clients(RecordingHost::Online), QStringList{"lib"});

    server->IStopServer();
    QCOMPARE(server->IIsStopped(), 1);
    QCOMPARE(m_host.clients(RecordingHost::Offline), QStringList{"lib"});
    QVERIFY(!canConnect(QHostAddress::LocalHost, port));

    libFree(server);
    QCOMPARE(other.events.size(), 0);
    // Freed: the next call creates a new server from its record.
    INetServer* fresh = libInit(&otherRecord);
    QVERIFY(fresh);
    // The empty object "{}" names no users, so none are left over from the first server.
    QCOMPARE(fresh->IGetClients().size(), 0);
    QCOMPARE(fresh->IIsStopped(), 1);
    // Freed by hand, because cleanup() looks at the linked g_netServer, which stays null in this
    // test.
    libFree(fresh);
}

// Runs the tests with a QCoreApplication, so there is an event loop for sockets and timers but no
// need for a display.
QTEST_GUILESS_MAIN(tst_NetServer)
#include "tst_netserver.moc"
