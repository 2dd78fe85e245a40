// The limits of the control port, attacked from outside: floods of idle
// connections (in process and against zqnet-host under a descriptor limit
// of 1024), too many connections in all and from one address, connections
// that never claim a client, unclaimed connections that announce frames,
// huge and repeated log texts, clean closes, too many data sessions, an
// accept that runs out of descriptors, and an "ip" with a typo.
#include "frameclient.h"
#include "jsonlineprocess.h"
#include "logcapture.h"
#include "recordinghost.h"
#include "serverfixture.h"
#include "testports.h"
#include "protocol/zqmessage.h"
#include "server/descriptorbudget.h"
#include "server/qnetserver.h"
#include "datasession/zqclientdatasession.h"
#include "servertestaccess.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QRegularExpression>
#include <QtTest/QtTest>

#include <memory>
#include <vector>

#ifdef Q_OS_UNIX
// Descriptor limits, for the cases that run out of descriptors on purpose.
#  include <arpa/inet.h>
#  include <fcntl.h>
#  include <netinet/in.h>
#  include <sys/resource.h>
#  include <sys/socket.h>
#  include <unistd.h>
#endif

namespace {

const QString kLimitLine = QStringLiteral("QNetTcpServer::incomingConnection \n Connection limit reached: closed ");
const QString kUnknownLine = QStringLiteral("QNetTcpServer::slotMsgReceived \n Unknown client with IP: ");
const QString kLengthTooLong = QStringLiteral("Message length too long");
const QString kBodyTooLarge = QStringLiteral("Message body too large to decode");

// The count of every connection-limit warning, in order.
QList<int> limitCounts(const LogCapture& log)
{
    static const QRegularExpression count(QStringLiteral("closed (\\d+) new connection"));
    QList<int> counts;
    for (const LogCapture::Line& line : log.lines()) {
        if (line.type != QtWarningMsg || !line.text.startsWith(kLimitLine))
            continue;
        counts.append(count.match(line.text).captured(1).toInt());
    }
    return counts;
}

int sum(const QList<int>& values)
{
    int total = 0;
    for (int v : values)
        total += v;
    return total;
}

QList<QString> warnings(const LogCapture& log, const QString& prefix)
{
    QList<QString> texts;
    for (const LogCapture::Line& line : log.lines())
        if (line.type == QtWarningMsg && line.text.startsWith(prefix))
            texts.append(line.text);
    return texts;
}

// Idle connections by the thousand: sockets that only connect, started all
// at once and waited for with the event loop running, so that a server in
// this process accepts meanwhile.
class RawConnections
{
public:
    ~RawConnections() { closeAll(); }

    // Connects `count` sockets from `from` to the loopback port; false if
    // one fails before it is connected. A socket the server closes once it
    // is in counts as connected.
    bool open(int count, quint16 port, const QHostAddress& from = QHostAddress::LocalHost)
    {
        const int target = m_connected + count;
        m_failed = 0;
        for (int i = 0; i < count; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            if (!socket->bind(from))
                return false;
            QTcpSocket* s = socket.get();
            QObject::connect(s, &QAbstractSocket::connected, s, [this, s] {
                s->setProperty("wasConnected", true);
                ++m_connected;
            });
            QObject::connect(s, &QAbstractSocket::errorOccurred, s, [this, s] {
                m_failed += !s->property("wasConnected").toBool();
            });
            s->connectToHost(QHostAddress::LocalHost, port);
            m_sockets.push_back(std::move(socket));
        }
        return QTest::qWaitFor([&] { return m_connected == target || m_failed > 0; }, 30000)
            && m_failed == 0;
    }

    // Sockets whose peer has closed them (seen as the end or a reset once
    // the event loop has run).
    int closedByPeer() const
    {
        int closed = 0;
        for (const auto& socket : m_sockets)
            closed += socket->state() != QAbstractSocket::ConnectedState;
        return closed;
    }

    void closeAll()
    {
        for (auto& socket : m_sockets)
            socket->close();
        m_sockets.clear();
        m_connected = 0;
    }

    int size() const { return int(m_sockets.size()); }

private:
    std::vector<std::unique_ptr<QTcpSocket>> m_sockets;
    int m_connected = 0;
    int m_failed = 0;
};

// The shared server fixture with its log captured, given extra
// configuration keys.
struct Fixture : ServerFixture
{
    explicit Fixture(const QJsonObject& extra = {}, const QStringList& users = {"alice", "bob"})
        : ServerFixture(options(extra, users))
    {
    }
    static Options options(const QJsonObject& extra, const QStringList& users)
    {
        Options o;
        o.users = users;
        o.config = extra;
        o.captureLog = true;
        return o;
    }
};

QJsonObject uploadRequest(const QString& name, int size)
{
    return ZqMessage::uploadRequest(name, size);
}

}

class tst_ControlLimits : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void hostSurvivesDescriptorFlood();
    void hostSurvivesCleanCloseWithFatalCriticals();
    void hostRefusesBadIp();
    void defaults();
    void dataSessionDescriptors_data();
    void dataSessionDescriptors();
    void connectionLimits_data();
    void connectionLimits();
    void claimTimeout_data();
    void claimTimeout();
    void unclaimedMaxFrame_data();
    void unclaimedMaxFrame();
    void unclaimedBudget();
    void clientBacklog_data();
    void clientBacklog();
    void frameLimitMessageReachesReader();
    void maxBodyMemory_data();
    void maxBodyMemory();
    void longPeerTextIsCut_data();
    void longPeerTextIsCut();
    void repeatedWarning_data();
    void repeatedWarning();
    void cleanCloseIsNoCritical();
    void dataSessionLimit();
    void acceptResumesAfterDescriptorsRunOut();
    void threadThatCannotStart();

private:
#ifdef ZQ_HOST_PATH
    // zqnet-host with soft and hard descriptor limits of 1024 (on Windows,
    // with the connection limit they make).
    bool startLimitedHost(JsonLineProcess& host, quint16 port, const QJsonObject& config,
                          const QStringList& environment = {}, const QStringList& extraArguments = {});
#endif
};

#ifdef ZQ_HOST_PATH
bool tst_ControlLimits::startLimitedHost(JsonLineProcess& host, quint16 port, const QJsonObject& extra,
                                         const QStringList& environment, const QStringList& extraArguments)
{
    QJsonObject config{{"users", QJsonArray{"alice", "bob"}}, {"ip", "127.0.0.1"}, {"port", port}};
#ifndef Q_OS_UNIX
    // No descriptor limit to lower: the host is given the connection limit
    // that a limit of 1024 descriptors makes.
    config.insert("max_connections", DescriptorBudget::fromLimits(1024, -1).maxConnections);
#endif
    for (auto it = extra.begin(); it != extra.end(); ++it)
        config.insert(it.key(), it.value());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& pair : environment)
        env.insert(pair.section('=', 0, 0), pair.section('=', 1));
    host.process().setProcessEnvironment(env);
    const QStringList hostArguments = QStringList{
        "--library", ZQ_LIBRARY_PATH,
        "--config-json", QString::fromUtf8(QJsonDocument(config).toJson(QJsonDocument::Compact))}
        + extraArguments;
#ifdef Q_OS_UNIX
    if (!host.start("/bin/sh", QStringList{"-c", "ulimit -n 1024 && exec \"$0\" \"$@\"", ZQ_HOST_PATH}
                                   + hostArguments))
        return false;
#else
    if (!host.start(ZQ_HOST_PATH, hostArguments))
        return false;
#endif
    return !host.next(JsonLineProcess::event("started")).isEmpty();
}
#endif

void tst_ControlLimits::hostSurvivesDescriptorFlood()
{
#if !defined(ZQ_HOST_PATH) || !(defined(Q_OS_LINUX) || defined(Q_OS_WIN))
    QSKIP("needs zqnet-host built in the tree, and Linux's descriptor limits or Windows");
#else
    const int flood = 3000;
#ifdef Q_OS_LINUX
    // This process holds the whole flood.
    rlimit own{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < rlim_t(flood + 512))
        QSKIP("this process cannot open enough descriptors for the flood");
    const rlimit before = own;
    own.rlim_cur = own.rlim_max == RLIM_INFINITY ? rlim_t(flood + 1024) : own.rlim_max;
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &own), 0);
    auto restore = qScopeGuard([&] { ::setrlimit(RLIMIT_NOFILE, &before); });
#endif

    const quint16 port = TestPorts::freePort();
    JsonLineProcess host;
    QVERIFY(startLimitedHost(host, port, {}));

    FrameClient alice;
    QVERIFY(alice.connectTo(port));
    alice.heartbeat("alice");
    QVERIFY(!host.next(JsonLineProcess::event("online", "alice")).isEmpty());

    // Thousands of idle connections, more than the host has descriptors
    // (on Windows, more than its connection limit).
    RawConnections idle;
    QVERIFY(idle.open(flood, port));
    // Those past the host's limit are accepted and closed at once.
    QTRY_VERIFY_WITH_TIMEOUT(idle.closedByPeer() > flood / 2, 20000);
    QCOMPARE(host.process().state(), QProcess::Running);
    QTRY_VERIFY(host.errorText().contains(kLimitLine.section('\n', 1).trimmed()));

    // The claimed client is still served, both ways.
    alice.send({{"text", "during the flood"}});
    const QJsonObject message = host.next(JsonLineProcess::event("message"));
    QCOMPARE(message.value("body").toObject().value("text").toString(), QString("during the flood"));
    host.send({{"cmd", "send"}, {"client", "alice"}, {"body", QJsonObject{{"text", "still here"}}}});
    QVERIFY(alice.waitForMessages(1));
    QCOMPARE(alice.messages.first().value("text").toString(), QString("still here"));

    // Once the flood ends, new connections are accepted again: as soon as
    // the host has seen enough of the idle ones close (which takes a while
    // under the sanitizers), a newcomer is kept and comes online. Until the
    // host has drained its backlog of flood connections, the kernel may drop
    // a newcomer's SYN, so a connect that does not complete is tried again.
    idle.closeAll();
    QJsonObject bobOnline;
    std::unique_ptr<FrameClient> bob;
    QElapsedTimer patience;
    patience.start();
    while (bobOnline.isEmpty() && patience.elapsed() < 60000
           && host.process().state() == QProcess::Running) {
        bob = std::make_unique<FrameClient>();
        if (!bob->connectTo(port))
            continue;
        bob->heartbeat("bob");
        bobOnline = host.next(JsonLineProcess::event("online", "bob"), 1000);
    }
    QVERIFY2(!bobOnline.isEmpty(), qPrintable(host.errorText().right(2000)));
    QCOMPARE(host.process().state(), QProcess::Running);
    QVERIFY2(!host.errorText().contains("Too many open files"), qPrintable(host.errorText().right(2000)));
#endif
}

void tst_ControlLimits::hostSurvivesCleanCloseWithFatalCriticals()
{
#ifndef ZQ_HOST_PATH
    QSKIP("needs zqnet-host built in the tree");
#else
    // With QT_FATAL_CRITICALS=1 any critical line aborts the host: a client
    // that ends its connection in order must not produce one.
    const quint16 port = TestPorts::freePort();
    JsonLineProcess host;
    QVERIFY(startLimitedHost(host, port, {}, {"QT_FATAL_CRITICALS=1"}));
    for (int round = 0; round < 3; ++round) {
        FrameClient alice;
        QVERIFY(alice.connectTo(port));
        alice.heartbeat("alice");
        QVERIFY(!host.next(JsonLineProcess::event("online", "alice")).isEmpty());
        alice.close();
        QVERIFY(!host.next(JsonLineProcess::event("offline", "alice")).isEmpty());
        FrameClient stranger;
        QVERIFY(stranger.connectTo(port));
        stranger.close();
    }
    FrameClient bob;
    QVERIFY(bob.connectTo(port));
    bob.heartbeat("bob");
    QVERIFY(!host.next(JsonLineProcess::event("online", "bob")).isEmpty());
    QCOMPARE(host.process().state(), QProcess::Running);
#endif
}

void tst_ControlLimits::hostRefusesBadIp()
{
#ifndef ZQ_HOST_PATH
    QSKIP("needs zqnet-host built in the tree");
#else
    const quint16 port = TestPorts::freePort();
    JsonLineProcess host;
    // The program's check would refuse it, and it would exit at launch;
    // unchecked and told not to start, it shows the library's own refusal
    // of the start command.
    QVERIFY(startLimitedHost(host, port, {{"ip", "127.0.0.l"}}, {}, {"--no-start", "--unchecked-config"}));
    host.send({{"cmd", "start"}});
    const QJsonObject status = host.next(JsonLineProcess::reply("status"));
    QCOMPARE(status.value("stopped").toInt(-1), 1);
    QTRY_VERIFY(host.errorText().contains(
        "Could not start server:  \"the configured ip 127.0.0.l is neither * nor an IP address\""));
    // Nobody listens on the port, on any interface.
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    QTRY_COMPARE(probe.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(probe.error(), QAbstractSocket::ConnectionRefusedError);
    QTcpServer any;
    QVERIFY(any.listen(QHostAddress::Any, port));
#endif
}

void tst_ControlLimits::dataSessionDescriptors_data()
{
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<int>("handshakes");   // 0: no TLS
    QTest::addColumn<int>("candidates");   // 0: no tickets
    QTest::addColumn<qint64>("cost");
    QTest::addColumn<int>("dataSessions");
    QTest::addColumn<int>("connections");
    // The rows at 1024 are the figures README.md gives.
    QTest::newRow("1024, plain") << qint64(1024) << 0 << 0 << qint64(2) << 112 << 671;
    QTest::newRow("1024, tickets") << qint64(1024) << 0 << 8 << qint64(9) << 24 << 679;
    QTest::newRow("1024, TLS") << qint64(1024) << 16 << 0 << qint64(17) << 16 << 623;
    QTest::newRow("1024, TLS and tickets") << qint64(1024) << 16 << 8 << qint64(25) << 16 << 495;
    QTest::newRow("256, TLS") << qint64(256) << 16 << 0 << qint64(17) << 5 << 90;
    QTest::newRow("30000, TLS") << qint64(30000) << 16 << 0 << qint64(17) << 412 << 21056;
    QTest::newRow("65536, TLS and tickets") << qint64(65536) << 16 << 8 << qint64(25) << 613 << 29387;
}

// A data session costs its listener plus everything its port can hold at
// once, and the defaults leave room for all of it: control connections,
// every data session at its fullest, one connection being turned away and
// what the process keeps for itself never exceed the descriptor limit.
void tst_ControlLimits::dataSessionDescriptors()
{
    QFETCH(qint64, limit);
    QFETCH(int, handshakes);
    QFETCH(int, candidates);
    QFETCH(qint64, cost);
    QFETCH(int, dataSessions);
    QFETCH(int, connections);
    QCOMPARE(DescriptorBudget::dataSessionDescriptors(handshakes, candidates), cost);
    const DescriptorBudget budget = DescriptorBudget::fromLimits(limit, -1, cost);
    QCOMPARE(budget.maxDataSessions, dataSessions);
    QCOMPARE(budget.maxConnections, connections);
    const qint64 kept = DescriptorBudget::KeptDescriptors + limit / 16;
    QVERIFY(budget.maxConnections + cost * budget.maxDataSessions + 1 + kept <= limit);
    // TLS and tickets do not change what a plain server gets.
    const DescriptorBudget plain = DescriptorBudget::fromLimits(limit, -1);
    QCOMPARE(DescriptorBudget::fromLimits(limit, -1, DescriptorBudget::PlainDataSessionDescriptors).maxDataSessions,
             plain.maxDataSessions);
    if (cost > DescriptorBudget::PlainDataSessionDescriptors)
        QVERIFY(budget.maxDataSessions <= plain.maxDataSessions);
}

void tst_ControlLimits::defaults()
{
    // The budget of a process with 1024 descriptors: room for its own use
    // and for the data sessions' two descriptors each.
    const DescriptorBudget small = DescriptorBudget::fromLimits(1024, -1);
    QVERIFY(small.maxConnections >= 600);
    QVERIFY(small.maxConnections + 2 * small.maxDataSessions + 1 < 1024 - 64);
    QVERIFY(small.maxDataSessions >= 16);
    // Raised limits leave room for ten thousand clients.
    const DescriptorBudget large = DescriptorBudget::fromLimits(30000, -1);
    QVERIFY(large.maxConnections >= 9900);
    QVERIFY(large.maxConnections + 2 * large.maxDataSessions < 30000);
    // Threads cap the counts too.
    const DescriptorBudget threads = DescriptorBudget::fromLimits(1 << 20, 2000);
    QVERIFY(threads.maxConnections + threads.maxDataSessions <= 2000 - 64);
    QVERIFY(DescriptorBudget::fromLimits(-1, -1).maxConnections <= DescriptorBudget::MaxThreads);

    // A server without limit keys gets the process's own budget, a
    // per-address limit equal to the total and the unclaimed defaults; so
    // does one whose values are not positive whole numbers.
    const DescriptorBudget current = DescriptorBudget::current();
    const QList<QJsonObject> configs{
        {},
        {{"max_connections", 2.5}, {"max_connections_per_ip", "7"}, {"max_data_sessions", -3},
         {"claim_timeout_ms", 0}, {"unclaimed_max_frame", QJsonValue::Null},
         {"unclaimed_buffer_budget", true}, {"max_body_memory", 0}}};
    for (const QJsonObject& config : configs) {
        Fixture f(config);
        QCOMPARE(f.tcp().admission().maxConnections(), current.maxConnections);
        QCOMPARE(f.tcp().admission().maxConnectionsPerIp(), current.maxConnections);
        QCOMPARE(f.tcp().transfers().maxDataSessions(), current.maxDataSessions);
        QCOMPARE(f.tcp().admission().claimTimeout(), 30000);
        QCOMPARE(f.tcp().admission().unclaimedMaxFrame(), quint32(65536));
        QCOMPARE(f.tcp().admission().unclaimedBudget().limit(), qint64(64 * 1024 * 1024));
        QCOMPARE(f.tcp().admission().maxClientBacklog(), qint64(64 * 1024 * 1024));
        QCOMPARE(f.tcp().admission().maxBodyMemory(), qint64(512 * 1024 * 1024));
    }
    // With tickets a data session costs its listener and the candidates
    // waiting at its port, and the defaults follow.
    {
        Fixture f({{"data_tickets", true}, {"max_ticket_candidates", 12}});
        QCOMPARE(f.tcp().transfers().dataSessionDescriptors(), qint64(13));
        const DescriptorBudget ticketed = DescriptorBudget::current(13);
        QCOMPARE(f.tcp().transfers().maxDataSessions(), ticketed.maxDataSessions);
        QCOMPARE(f.tcp().admission().maxConnections(), ticketed.maxConnections);
    }
    QCOMPARE(Fixture({{"max_client_backlog", 0}}).tcp().admission().maxClientBacklog(), qint64(64 * 1024 * 1024));
    // And the keys set each limit.
    Fixture f({{"max_connections", 7}, {"max_connections_per_ip", 5}, {"max_data_sessions", 3},
               {"claim_timeout_ms", 1234}, {"unclaimed_max_frame", 4096},
               {"unclaimed_buffer_budget", 100000}, {"max_client_backlog", 200000},
               {"max_body_memory", 3000000}});
    QCOMPARE(f.tcp().admission().maxConnections(), 7);
    QCOMPARE(f.tcp().admission().maxConnectionsPerIp(), 5);
    QCOMPARE(f.tcp().transfers().maxDataSessions(), 3);
    QCOMPARE(f.tcp().admission().claimTimeout(), 1234);
    QCOMPARE(f.tcp().admission().unclaimedMaxFrame(), quint32(4096));
    QCOMPARE(f.tcp().admission().unclaimedBudget().limit(), qint64(100000));
    QCOMPARE(f.tcp().admission().maxClientBacklog(), qint64(200000));
    QCOMPARE(f.tcp().admission().maxBodyMemory(), qint64(3000000));
}

void tst_ControlLimits::connectionLimits_data()
{
    QTest::addColumn<QJsonObject>("config");
    QTest::addColumn<int>("kept");
    QTest::addColumn<QString>("reason");

    QTest::newRow("max_connections") << QJsonObject{{"max_connections", 4}} << 4
                                     << "over max_connections 4";
    QTest::newRow("max_connections_per_ip") << QJsonObject{{"max_connections_per_ip", 3}} << 3
                                            << "over max_connections_per_ip 3";
}

void tst_ControlLimits::connectionLimits()
{
    QFETCH(QJsonObject, config);
    QFETCH(int, kept);
    QFETCH(QString, reason);

    Fixture f(config);
    ServerTestAccess::setLogInterval(f.tcp(), 300);

    RawConnections held;
    QVERIFY(held.open(kept, f.port));
    QTRY_COMPARE(f.tcp().sessions().size(), kept);

    // The next ones are accepted and closed at once.
    const int extra = 12;
    RawConnections refused;
    QVERIFY(refused.open(extra, f.port));
    QTRY_COMPARE(refused.closedByPeer(), extra);
    QCOMPARE(held.closedByPeer(), 0);
    QCOMPARE(f.tcp().sessions().size(), kept);

    // Warned at once, the rest summed up after the interval: every closed
    // connection is counted exactly once.
    QTRY_COMPARE(sum(limitCounts(f.log())), extra);
    const QList<int> counts = limitCounts(f.log());
    QCOMPARE(counts.first(), 1);
    QVERIFY2(counts.size() < extra, qPrintable(QString::number(counts.size())));
    for (const QString& line : warnings(f.log(), kLimitLine))
        QVERIFY2(line.contains(reason), qPrintable(line));

    FrameClient other;
    if (config.contains("max_connections_per_ip")) {
        // Another address still gets in, and counts on its own.
        QVERIFY(other.connectTo(f.port, QHostAddress::LocalHost, QHostAddress("127.0.0.2")));
        QTRY_COMPARE(f.tcp().sessions().size(), kept + 1);
        QCOMPARE(f.tcp().admission().connectionsFrom(QHostAddress("127.0.0.2")), 1);
        QCOMPARE(f.tcp().admission().connectionsFrom(QHostAddress::LocalHost), kept);
    }

    // A slot that frees up is taken again.
    held.closeAll();
    QTRY_COMPARE(f.tcp().sessions().size(), config.contains("max_connections_per_ip") ? 1 : 0);
    QCOMPARE(f.tcp().admission().connectionsFrom(QHostAddress::LocalHost), 0);
    FrameClient alice;
    QVERIFY(f.online(alice, "alice"));
    QCOMPARE(sum(limitCounts(f.log())), extra);
}

void tst_ControlLimits::claimTimeout_data()
{
    QTest::addColumn<QString>("sends");
    QTest::addColumn<bool>("closed");

    QTest::newRow("nothing") << "nothing" << true;
    QTest::newRow("half a header") << "half" << true;
    QTest::newRow("an unknown heartbeat") << "unknown" << true;
    QTest::newRow("an identify of an unknown name") << "identify" << true;
    QTest::newRow("a heartbeat of a configured client") << "heartbeat" << false;
}

void tst_ControlLimits::claimTimeout()
{
    QFETCH(QString, sends);
    QFETCH(bool, closed);

    Fixture f({{"claim_timeout_ms", 200}});
    QCOMPARE(f.tcp().admission().claimTimeout(), 200);

    FrameClient peer;
    QVERIFY(peer.connectTo(f.port));
    if (sends == "half")
        peer.sendRaw(FrameClient::header(77, 88, 9999, 40).left(4));
    else if (sends == "unknown")
        peer.heartbeat("mallory");
    else if (sends == "identify")
        peer.identify("mallory");
    else if (sends == "heartbeat")
        peer.heartbeat("alice");

    // A probe connected after the peer, closed by the same timeout: when it
    // has gone, the peer's time has run out too.
    FrameClient probe;
    QVERIFY(probe.connectTo(f.port));
    QVERIFY(probe.waitForDisconnected(5000));
    QTRY_COMPARE(f.tcp().sessions().size(), closed ? 0 : 1);
    if (closed)
        QVERIFY(peer.waitForDisconnected());
    else
        QVERIFY(peer.isConnected());
    const int timeoutLines =
        f.log().countPrefix(QtWarningMsg, "zqClientSession::slotClaimTimeout \n ");
    QCOMPARE(timeoutLines, closed ? 2 : 1);
    QCOMPARE(f.host.count(RecordingHost::Offline), 0);
    if (!closed) {
        peer.send({{"text", "still here"}});
        QTRY_COMPARE(f.host.count(RecordingHost::Message), 1);
    }
}

void tst_ControlLimits::unclaimedMaxFrame_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("1000, a frame of 1000") << 1000 << 1000 << true;
    QTest::newRow("1000, a frame of 1001") << 1000 << 1001 << false;
    QTest::newRow("default, a frame of 65536") << 0 << 65536 << true;
    QTest::newRow("default, a frame of 65537") << 0 << 65537 << false;
    QTest::newRow("1 MiB, a frame of 1 MiB") << 1024 * 1024 << 1024 * 1024 << true;
}

void tst_ControlLimits::unclaimedMaxFrame()
{
    QFETCH(int, limit);
    QFETCH(int, length);
    QFETCH(bool, accepted);

    Fixture f(limit ? QJsonObject{{"unclaimed_max_frame", limit}} : QJsonObject{});
    FrameClient peer;
    QVERIFY(peer.connectTo(f.port));
    const QByteArray body = "{\"pad\":\"" + QByteArray(length - 10, 'x') + "\"}";
    peer.sendRaw(FrameClient::header(77, 88, 9999, length) + body);
    peer.heartbeat("alice");
    if (accepted) {
        QTRY_COMPARE(f.host.count(RecordingHost::Online), 1);
        QCOMPARE(f.log().count(QtWarningMsg, kLengthTooLong), 0);
    } else {
        QTRY_COMPARE(f.log().count(QtWarningMsg, kLengthTooLong), 1);
        // Nothing after the refused header is decoded.
        FrameClient bob;
        QVERIFY(f.online(bob, "bob"));
        QCOMPARE(f.host.count(RecordingHost::Online), 1);
    }
    QCOMPARE(f.tcp().admission().unclaimedBudget().used(), 0);
}

void tst_ControlLimits::maxBodyMemory_data()
{
    QTest::addColumn<int>("bound");   // "max_body_memory", 0 for the default
    QTest::addColumn<int>("length");   // of a body [[0],[0],...]
    QTest::addColumn<bool>("accepted");

    // Qt's document of such a body takes 32 bytes per byte of it.
    QTest::newRow("4 MiB, a body of 64 KiB") << 4 * 1024 * 1024 << 64 * 1024 << true;
    QTest::newRow("1 MiB, a body of 64 KiB") << 1024 * 1024 << 64 * 1024 << false;
    QTest::newRow("default, a body of 8 MiB") << 0 << 8 * 1024 * 1024 << true;
    QTest::newRow("default, a body of 20 MiB") << 0 << 20 * 1024 * 1024 << false;
}

// A claimed client's body whose document would take more than
// "max_body_memory" is refused like an over-long frame: a warning, nothing
// reaches the host, and nothing more is decoded on that connection.
void tst_ControlLimits::maxBodyMemory()
{
    QFETCH(int, bound);
    QFETCH(int, length);
    QFETCH(bool, accepted);

    Fixture f(bound ? QJsonObject{{"max_body_memory", bound}} : QJsonObject{});
    FrameClient alice;
    QVERIFY(f.online(alice, "alice"));
    QByteArray body = "[";
    body.reserve(length);
    while (body.size() + 4 < length)
        body += "[0],";
    body += QByteArray(length - body.size() - 3, ' ') + "[]]";
    QCOMPARE(body.size(), length);
    alice.sendRaw(FrameClient::header(77, 88, 9999, length) + body);
    alice.send(QJsonObject{{"after", 1}});
    if (accepted) {
        QTRY_COMPARE_WITH_TIMEOUT(f.host.count(RecordingHost::Message), 2, 20000);
        QCOMPARE(f.log().count(QtWarningMsg, kBodyTooLarge), 0);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(f.log().count(QtWarningMsg, kBodyTooLarge), 1, 20000);
        // The connection stays, but nothing after the refused body is decoded.
        FrameClient bob;
        QVERIFY(f.online(bob, "bob"));
        bob.send(QJsonObject{{"from", "bob"}});
        QTRY_COMPARE(f.host.count(RecordingHost::Message), 1);
        QCOMPARE(f.host.count(RecordingHost::Offline), 0);
    }
}

void tst_ControlLimits::unclaimedBudget()
{
    const int frame = 30000;
    const QString refusal = QStringLiteral("zqClientSession::readyRead \n Unclaimed connections hold");
    Fixture f({{"unclaimed_buffer_budget", 3 * frame + 1000}}, {"alice", "bob", "carol", "dave"});
    QCOMPARE(f.tcp().admission().unclaimedBudget().limit(), qint64(3 * frame + 1000));
    const QByteArray body = "{\"pad\":\"" + QByteArray(frame - 10, 'x') + "\"}";
    const QByteArray whole = FrameClient::header(77, 88, 9999, frame) + body;

    // Three unclaimed connections, each in the middle of a frame.
    std::vector<std::unique_ptr<FrameClient>> pending;
    for (int i = 0; i < 3; ++i) {
        pending.push_back(std::make_unique<FrameClient>());
        QVERIFY(pending.back()->connectTo(f.port));
        pending.back()->sendRaw(whole.left(8 + 100 * (i + 1)));
        QTRY_COMPARE(f.tcp().admission().unclaimedBudget().used(), qint64(frame) * (i + 1));
    }

    // The fourth would take the total past the budget: refused, and nothing
    // it sends later is decoded.
    FrameClient fourth;
    QVERIFY(fourth.connectTo(f.port));
    fourth.sendRaw(whole.left(8 + 100));
    QTRY_COMPARE(f.log().countPrefix(QtWarningMsg, refusal), 1);
    QCOMPARE(f.tcp().admission().unclaimedBudget().used(), qint64(3 * frame));
    fourth.sendRaw(whole.mid(8 + 100));
    fourth.heartbeat("alice");
    // A small frame still fits beside the three.
    FrameClient bob;
    QVERIFY(f.online(bob, "bob"));
    QVERIFY(fourth.isConnected());

    // Completing a frame gives its share back; so does closing.
    pending[0]->sendRaw(whole.mid(8 + 100));
    QTRY_COMPARE(f.tcp().admission().unclaimedBudget().used(), qint64(2 * frame));
    pending[1]->close();
    QTRY_COMPARE(f.tcp().admission().unclaimedBudget().used(), qint64(frame));
    // And so does a claim: a frame under way after it is the client's own.
    pending[2]->sendRaw(whole.mid(8 + 300) + FrameClient::frame({{"heartbeat", 1}, {"client_name", "carol"}})
                        + whole.left(8 + 500));
    QTRY_COMPARE(f.host.count(RecordingHost::Online), 2);
    QTRY_COMPARE(f.tcp().admission().unclaimedBudget().used(), 0);

    // A newcomer is accepted again, frame and all.
    FrameClient fifth;
    QVERIFY(fifth.connectTo(f.port));
    fifth.sendRaw(whole);
    fifth.heartbeat("dave");
    QTRY_COMPARE(f.host.count(RecordingHost::Online), 3);
    QCOMPARE(f.host.clients(RecordingHost::Online), (QStringList{"bob", "carol", "dave"}));
    QCOMPARE(f.log().countPrefix(QtWarningMsg, refusal), 1);

    // Nothing stays reserved once everyone has gone.
    FrameClient sixth;
    QVERIFY(sixth.connectTo(f.port));
    sixth.sendRaw(whole.left(1000));
    QTRY_COMPARE(f.tcp().admission().unclaimedBudget().used(), qint64(frame));
    for (auto& client : pending)
        client->abort();
    sixth.abort();
    fourth.abort();
    QTRY_COMPARE(f.tcp().admission().unclaimedBudget().used(), 0);
}

void tst_ControlLimits::clientBacklog_data()
{
    QTest::addColumn<bool>("byIdentify");
    QTest::newRow("claimed by heartbeat") << false;
    QTest::newRow("claimed by identify alone") << true;
}

// A client that stops reading while the host keeps sending to it is closed
// once what waits for it passes "max_client_backlog": one warning, one
// offline as for any close, and the other clients go on as before.
void tst_ControlLimits::clientBacklog()
{
    QFETCH(bool, byIdentify);
    const int bound = 256 * 1024;
    Fixture f({{"max_client_backlog", bound}});
    QTcpSocket alice;
    // Takes one byte and then reads no more.
    alice.setReadBufferSize(1);
    alice.connectToHost(QHostAddress::LocalHost, f.port);
    QVERIFY(alice.waitForConnected(5000));
    const QJsonObject claim = byIdentify ? QJsonObject{{"identify", "alice"}}
                                         : ZqMessage::heartbeat("alice", "127.0.0.1", "127.0.0.1");
    alice.write(FrameClient::frame(claim));
    QTRY_VERIFY(f.tcp().clients().value("alice").status == 3);
    FrameClient bob;
    QVERIFY(f.online(bob, "bob"));

    ZQ_PROTOCOL_MESSAGE message;
    message.body.insert("pad", QString(16 * 1024, QLatin1Char('p')));
    const int sessionId = f.tcp().clients().value("alice").sessionId;
    qint64 mostWaiting = 0;
    int sent = 0;
    // Far more than the bound and the kernel's buffers together hold.
    while (f.host.count(RecordingHost::Offline) == 0 && sent < 8000) {
        if (zqClientSession* session = f.tcp().sessions().value(sessionId))
            mostWaiting = qMax(mostWaiting, session->queuedBytes());
        f.server->ISendMessage("alice", message);
        if (++sent % 8 == 0)
            QCoreApplication::processEvents();
    }
    QTRY_COMPARE(f.host.count(RecordingHost::Offline), 1);
    QCOMPARE(f.host.clients(RecordingHost::Offline), QStringList{"alice"});
    QCOMPARE(f.host.count(RecordingHost::Online), byIdentify ? 1 : 2);
    QVERIFY2(mostWaiting <= bound + 17 * 1024, qPrintable(QString::number(mostWaiting)));
    QCOMPARE(f.log().countPrefix(QtWarningMsg, "zqClientSession::sendMessage \n"), 1);
    QCOMPARE(f.log().countPrefix(QtWarningMsg,
                                 QStringLiteral("zqClientSession::sendMessage \n %1 does not read: ").arg(sessionId)),
             1);
    QCOMPARE(f.log().countType(QtCriticalMsg), 0);
    QTRY_VERIFY(!f.tcp().sessions().contains(sessionId));
    QVERIFY(f.tcp().clients().value("alice").sessionId == 0);
    // Sending to the client now reaches nobody, and says nothing more.
    f.server->ISendMessage("alice", message);
    QCOMPARE(f.log().countPrefix(QtWarningMsg, "zqClientSession::sendMessage \n"), 1);

    // Bob was never held up.
    bob.send({{"after", 1}});
    QTRY_COMPARE(f.host.count(RecordingHost::Message), byIdentify ? 2 : 1);
    ZQ_PROTOCOL_MESSAGE toBob;
    toBob.body.insert("still", 1);
    f.server->ISendMessage("bob", toBob);
    QVERIFY(bob.waitForMessages(1));
    QCOMPARE(bob.messages.last().value("still").toInt(), 1);
    QCOMPARE(f.host.count(RecordingHost::Offline), 1);
}

// One message at the frame limit reaches a client that reads, with the
// default bound far below it, and so do the small ones sent right behind it.
void tst_ControlLimits::frameLimitMessageReachesReader()
{
    Fixture f;
    QCOMPARE(f.tcp().admission().maxClientBacklog(), qint64(64 * 1024 * 1024));
    FrameClient alice;
    QVERIFY(f.online(alice, "alice"));

    ZQ_PROTOCOL_MESSAGE large;
    // Packed with its indentation: {\n    "pad": "..."\n}\n, 18 bytes around it.
    const int padLength = int(ZqFrame::MaxLength) - 18;
    large.body.insert("pad", QString(padLength, QLatin1Char('L')));
    f.server->ISendMessage("alice", large);
    QCOMPARE(large.length, qint32(ZqFrame::MaxLength));
    large.body = QJsonObject();
    for (int i = 0; i < 3; ++i) {
        ZQ_PROTOCOL_MESSAGE small;
        small.body.insert("behind", i);
        f.server->ISendMessage("alice", small);
    }
    QVERIFY(alice.waitForMessages(4, 60000));
    QCOMPARE(alice.messages.first().value("pad").toString().size(), padLength);
    QCOMPARE(alice.messages.last().value("behind").toInt(), 2);
    QCOMPARE(f.host.count(RecordingHost::Offline), 0);
    QCOMPARE(f.log().countPrefix(QtWarningMsg, "zqClientSession::sendMessage \n"), 0);
}

void tst_ControlLimits::longPeerTextIsCut_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("cut");

    QTest::newRow("256 characters") << 256 << false;
    QTest::newRow("257 characters") << 257 << true;
    QTest::newRow("1 MB") << 1000 * 1000 << true;
}

void tst_ControlLimits::longPeerTextIsCut()
{
    QFETCH(int, length);
    QFETCH(bool, cut);

    Fixture f({{"unclaimed_max_frame", 2 * 1000 * 1000}});
    FrameClient peer;
    QVERIFY(peer.connectTo(f.port));
    const QString address(length, QLatin1Char('7'));
    peer.heartbeat("mallory", address);
    QTRY_COMPARE(warnings(f.log(), kUnknownLine).size(), 1);

    const QString line = warnings(f.log(), kUnknownLine).first();
    if (cut) {
        QCOMPARE(line, kUnknownLine + "\"" + QString(256, QLatin1Char('7')) + "\" "
                           + QString("...(cut, %1 chars)").arg(length));
    } else {
        QCOMPARE(line, kUnknownLine + "\"" + address + "\"");
    }
    QVERIFY(line.size() < 400);
}

void tst_ControlLimits::repeatedWarning_data()
{
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("lines");
    QTest::newRow("one line an hour") << 3600 * 1000 << 1;
    QTest::newRow("no limit") << 0 << 50;
}

void tst_ControlLimits::repeatedWarning()
{
    QFETCH(int, interval);
    QFETCH(int, lines);

    // 51 failed claims from one address: more than the lockout allows by default.
    Fixture f({{"max_claim_failures", 1000}});
    ServerTestAccess::setLogInterval(f.tcp(), interval);
    FrameClient peer, other;
    QVERIFY(peer.connectTo(f.port));
    QVERIFY(other.connectTo(f.port));
    const int repeats = 50;
    for (int i = 0; i < repeats; ++i)
        peer.heartbeat("mallory", QString("10.0.0.%1").arg(i));
    // Another connection's warning is its own.
    other.heartbeat("eve", "10.9.9.9");
    QTRY_COMPARE(warnings(f.log(), kUnknownLine + "\"10.9.9.9\"").size(), 1);
    // An identify goes to the host after every frame before it is handled.
    peer.identify("alice");
    QTRY_COMPARE(f.host.count(RecordingHost::Message), 1);

    peer.close();
    QTRY_COMPARE(f.tcp().sessions().size(), 1);
    const QList<QString> logged = warnings(f.log(), kUnknownLine + "\"10.0.0.");
    QCOMPARE(logged.size(), lines);
    QCOMPARE(logged.first(), kUnknownLine + "\"10.0.0.0\"");
    const QList<QString> summary = warnings(f.log(), "QNetTcpServer::slotDisconnected \n ");
    if (lines == repeats) {
        QCOMPARE(summary.size(), 0);
    } else {
        QCOMPARE(summary.size(), 1);
        QVERIFY2(summary.first().endsWith(QString("closed; its last warning was repeated %1 more times")
                                              .arg(repeats - lines)),
                 qPrintable(summary.first()));
    }
}

void tst_ControlLimits::cleanCloseIsNoCritical()
{
    Fixture f;
    for (int round = 0; round < 5; ++round) {
        FrameClient alice, stranger;
        QVERIFY(f.online(alice, "alice"));
        QVERIFY(stranger.connectTo(f.port));
        alice.close();
        stranger.close();
        QTRY_COMPARE(f.host.count(RecordingHost::Offline), round + 1);
        QTRY_COMPARE(f.tcp().sessions().size(), 0);
    }
    QCOMPARE(f.log().countType(QtCriticalMsg), 0);
    QCOMPARE(f.log().count(QtDebugMsg, "zqClientSession::slotErrorHandle \n "
                                     "zqClientSession::slotErrorHandle:  QAbstractSocket::RemoteHostClosedError"),
             10);
}

void tst_ControlLimits::dataSessionLimit()
{
    Fixture f({{"max_data_sessions", 2}});
    QCOMPARE(f.tcp().transfers().maxDataSessions(), 2);
    ServerTestAccess::setDataSessionTimeouts(f.tcp(), 60000, 60000);
    FrameClient alice, bob;
    QVERIFY(f.online(alice, "alice"));
    QVERIFY(f.online(bob, "bob"));

    alice.send(uploadRequest("alice", 10));
    alice.send(uploadRequest("alice", 10));
    alice.send(uploadRequest("alice", 10));
    QVERIFY(alice.waitForMessages(3));
    QCOMPARE(alice.messages.at(0).value("accept_data_sending").toInt(), 1);
    QCOMPARE(alice.messages.at(1).value("accept_data_sending").toInt(), 1);
    QCOMPARE(alice.messages.at(2),
             (QJsonObject{{"refuse_data_request", 1},
                          {"refuse_reason", "too many data transfers at once, please try it later"}}));
    QCOMPARE(f.tcp().transfers().liveDataSessions(), 2);
    QTRY_COMPARE(f.log().countPrefix(QtWarningMsg, "QNetTcpServer::slotMsgReceived \n Upload of \"alice\" refused:"), 1);

    // An offer cannot get a session either: logged, nothing sent.
    ZQ_PROTOCOL_MESSAGE offer;
    offer.body.insert("name", "report");
    f.server->ISendBinaryData("bob", offer, QByteArray(100, 'b'));
    QCOMPARE(f.log().countPrefix(QtWarningMsg, "QNetTcpServer::sendBinaryData \n Offer to \"bob\" not sent:"), 1);
    QVERIFY(!bob.waitForMessages(1, 300));

    // One upload completes: its session goes, and a new one fits.
    QTcpSocket data;
    data.connectToHost(QHostAddress::LocalHost, quint16(alice.messages.at(0).value("server_port").toInt()));
    QVERIFY(data.waitForConnected(5000));
    data.write(QByteArray(10, 'u'));
    data.disconnectFromHost();
    QTRY_COMPARE(f.host.count(RecordingHost::DataReceived), 1);
    QTRY_COMPARE(f.tcp().transfers().liveDataSessions(), 1);
    f.server->ISendBinaryData("bob", offer, QByteArray(100, 'b'));
    QVERIFY(bob.waitForMessages(1));
    QCOMPARE(bob.messages.at(0).value("request_data_sending").toInt(), 1);
    QCOMPARE(f.tcp().transfers().liveDataSessions(), 2);
}

void tst_ControlLimits::acceptResumesAfterDescriptorsRunOut()
{
#ifndef Q_OS_UNIX
    QSKIP("runs accept out of descriptors with RLIMIT_NOFILE; Windows has no descriptor limit to lower");
#else
    Fixture f;
    const int pause = 100;
    ServerTestAccess::setAcceptPause(f.tcp(), pause);
    FrameClient alice;
    QVERIFY(f.online(alice, "alice"));

    const int count = 20;
    std::vector<int> fds;
    for (int i = 0; i < count; ++i)
        fds.push_back(::socket(AF_INET, SOCK_STREAM, 0));
    auto closeAll = qScopeGuard([&] { for (int fd : fds) ::close(fd); });

    // Room for exactly three more descriptors (new ones take the lowest
    // free numbers, and the limit bounds the number): the server accepts
    // three of the connections and then runs out.
    rlimit before{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &before), 0);
    int limit = 0;
    for (int freeSeen = 0; limit < int(qMin<rlim_t>(before.rlim_cur, 65536)); ++limit) {
        if (::fcntl(limit, F_GETFD) == -1 && ++freeSeen == 4)
            break;
    }
    rlimit low = before;
    low.rlim_cur = rlim_t(limit);
    QElapsedTimer elapsed;
    elapsed.start();
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto restore = qScopeGuard([&] { ::setrlimit(RLIMIT_NOFILE, &before); });

    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(f.port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    for (int fd : fds)
        QCOMPARE(::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);

    QTRY_VERIFY(f.tcp().admission().acceptPauses() >= 2);
    QCOMPARE(f.log().countPrefix(QtWarningMsg, "QNetTcpServer::slotAcceptError \n Could not accept a connection:"), 1);
    QCOMPARE(f.tcp().sessions().size(), 1 + 3);
    // The connection already in is served while accepting pauses.
    alice.send({{"text", "while paused"}});
    QTRY_COMPARE(f.host.count(RecordingHost::Message), 1);

    // Descriptors again: accepting resumes by itself and takes the rest.
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &before), 0);
    QTRY_COMPARE(f.tcp().sessions().size(), count + 1);
    // Paused between attempts, not spinning.
    QVERIFY2(f.tcp().admission().acceptPauses() <= elapsed.elapsed() / pause + 2,
             qPrintable(QString("%1 pauses in %2 ms").arg(f.tcp().admission().acceptPauses()).arg(elapsed.elapsed())));
    FrameClient bob;
    QVERIFY(f.online(bob, "bob"));
#endif
}

void tst_ControlLimits::threadThatCannotStart()
{
#ifdef Q_OS_WIN
    QSKIP("a thread's start fails here through a stack size pthreads refuses; "
          "Windows rounds a small stack size up and starts the thread");
#endif
    // A stack size the system refuses makes every thread start fail, the
    // way running out of threads does.
    Fixture f;
    ServerTestAccess::setSessionStackSize(f.tcp(), 1024);
    FrameClient peer;
    QVERIFY(peer.connectTo(f.port));
    QVERIFY(peer.waitForDisconnected());
    QTRY_COMPARE(f.log().countPrefix(QtCriticalMsg,
                                   "QNetTcpServer::incomingConnection \n Could not start the thread of connection"),
                 1);
    QTRY_COMPARE(f.tcp().sessions().size(), 0);
    QTRY_VERIFY(f.tcp().findChildren<zqClientSession*>().isEmpty());

    ServerTestAccess::setSessionStackSize(f.tcp(), 0);
    FrameClient alice;
    QVERIFY(f.online(alice, "alice"));
    ServerTestAccess::setSessionStackSize(f.tcp(), 1024);
    alice.send(uploadRequest("alice", 10));
    QVERIFY(alice.waitForMessages(1));
    QCOMPARE(alice.messages.at(0),
             (QJsonObject{{"refuse_data_request", 1},
                          {"refuse_reason", "could not start a data session, please try it later"}}));
    ZQ_PROTOCOL_MESSAGE offer;
    f.server->ISendBinaryData("alice", offer, QByteArray(10, 'o'));
    QCOMPARE(f.log().countPrefix(QtCriticalMsg, "QNetTcpServer::sendBinaryData \n Could not start the thread"), 1);
    QTRY_VERIFY(f.tcp().findChildren<zqClientDataSession*>().isEmpty());
    QCOMPARE(f.tcp().transfers().liveDataSessions(), 0);
    QVERIFY(!alice.waitForMessages(2, 300));

    // The process goes on: with threads again, everything works.
    ServerTestAccess::setSessionStackSize(f.tcp(), 0);
    alice.send(uploadRequest("alice", 10));
    QVERIFY(alice.waitForMessages(2));
    QCOMPARE(alice.messages.at(1).value("accept_data_sending").toInt(), 1);
}

QTEST_GUILESS_MAIN(tst_ControlLimits)
#include "tst_controllimits.moc"
