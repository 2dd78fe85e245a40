// Presence and message relay through the exported functions: which control
// messages bring clients online, what reaches the host, what the host can
// send, and how connections, Stop and Free take clients offline.
#include "frameclient.h"
#include "kernelqueues.h"
#include "logcapture.h"
#include "recordinghost.h"
#include "serverfixture.h"
#include "server/qnetserver.h"

#include <QtCore/QJsonDocument>
#include <QtTest/QtTest>

#include <memory>
#include <vector>

namespace {

// Returns once the server has read all the bytes (or closed the connection).
// Reading and dispatching happen in one call, so every effect of the bytes
// is in place when this returns.
bool deliver(FrameClient& client, const QByteArray& bytes, int sessionId)
{
    // Some tests send bytes that make the server end the session, so a closed connection has to
    // count as success here; otherwise those deliveries would be reported as failures.
    return KernelQueues::writeAndWaitUntilRead(client.socket(), bytes, sessionId,
                                               KernelQueues::ClosedCountsAsRead);
}

// The default addresses serve tests that don't look at them. Tests that compare addresses or log
// text pass their own, so that a changed value can be told from an unchanged one.
QJsonObject heartbeat(const QString& name, const QString& clientIp = "10.0.0.5",
                      const QString& serverIp = "10.0.0.1")
{
    return {{"heartbeat", 1}, {"client_name", name}, {"client_ip", clientIp},
            {"server_ip", serverIp}};
}

// Carries a name but no addresses, so a client brought online this way keeps whatever ip and
// serverIp its record already held.
QJsonObject identify(const QString& name)
{
    return {{"identify", name}};
}

// Gives raw bytes instead of sending them, so that tests can join several frames into one write or
// cut one frame into pieces.
QByteArray frame(const QJsonObject& body)
{
    return FrameClient::frame(body);
}

// A deep, comparable picture of a record; QMap copies share their data.
QString describe(const ClientInfo& c)
{
    return QStringLiteral("%1|%2|%3|%4|%5|%6")
        .arg(c.name, c.ip, c.serverIp)
        .arg(c.status)
        .arg(c.sessionId)
        .arg(c.lastActive.toMSecsSinceEpoch());
}

// QMap iterates in key order, so two snapshots of the same records give equal lists and can be
// compared position by position.
QStringList describe(const QMap<QString, ClientInfo>& clients)
{
    QStringList out;
    for (const ClientInfo& c : clients)
        out << describe(c);
    return out;
}

// The line break and the doubled space belong to the text the log is searched for, so keep them
// when editing.
QString disconnectLine(int id)
{
    return QStringLiteral("zqClientSession::disconnect \n %1  Disconnected").arg(id);
}

// Expected when a frame is dispatched for a session that is no longer registered, for instance the
// second of two frames when the first one ended the session.
QString invalidSessionLine(int id)
{
    return QStringLiteral("QNetTcpServer::slotMsgReceived \n Invalid session ID :  %1").arg(id);
}

// Stop ends sessions in identifier order, each one's clients in name order.
QStringList inStopOrder(const QMap<int, QStringList>& boundBySession)
{
    // The QMap sorts the sessions by identifier, so callers may list them in any order and needn't
    // presume that a later connection has a higher one. {{5, {"carol"}}, {3, {"alice", "bob"}}}
    // gives alice, bob, carol. Names within a session aren't sorted here; the caller must list
    // them in name order.
    QStringList out;
    for (const QStringList& names : boundBySession)
        out << names;
    return out;
}

// An id of 0 means that connecting or binding failed. The helpers return it instead of asserting,
// because a QVERIFY inside them would end only the helper; each test therefore checks the id
// itself. The unique_ptr makes the struct movable, so it can be returned and kept in a vector.
struct Connection
{
    std::unique_ptr<FrameClient> client;
    int id = 0;
};

}

class tst_Dispatch : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void heartbeatBringsOnlineOnce();
    void identifyBringsOnlineWithoutNotice();
    void duplicateClaimClosesNewcomer_data();
    void duplicateClaimClosesNewcomer();
    void identifyOfClientOnlineElsewhere();
    void oneConnectionTwoClients_data();
    void oneConnectionTwoClients();
    void unknownClientHeartbeat();
    void messageForwarding_data();
    void messageForwarding();
    void bodyKeyPrecedence_data();
    void bodyKeyPrecedence();
    void framesInOneRead();
    void frameSplitOverReads_data();
    void frameSplitOverReads();
    void frameLimitLiftedByClaim_data();
    void frameLimitLiftedByClaim();
    void stopTakesClientsOffline_data();
    void stopTakesClientsOffline();
    void getClientsInsideOffline_data();
    void getClientsInsideOffline();
    void sendInsideOnMessage();
    void relayWritesTheDocument_data();
    void relayWritesTheDocument();
    void stopInsideNotification_data();
    void stopInsideNotification();
    void connectionEnds_data();
    void connectionEnds();
    void sendToUnboundClientWritesNothing_data();
    void sendToUnboundClientWritesNothing();
    void freeWithConnections_data();
    void freeWithConnections();

private:
    // Reaches into the server's own registry of sessions. The tests call it only while the server
    // exists, never after the fixture has freed it.
    QNetTcpServer& control() { return m_fixture->tcp(); }
    // Takes a new snapshot on each call, so a result kept in a local shows the record as it was
    // then. An unknown name gives a default-constructed ClientInfo, not an error.
    ClientInfo record(const QString& name) { return m_server->IGetClients().value(name); }
    // A connected client whose session the server has registered.
    Connection connectClient();
    // Connects and binds the name with a heartbeat. The host therefore already holds an Online
    // event on return, and tests that count events call clear() first.
    Connection onlineAs(const QString& name);

    // Owns both the host and the server, so the raw pointers below are valid only as long as this
    // object.
    std::unique_ptr<ServerFixture> m_fixture;
    // Short names for the fixture's parts; m_server is null once freed.
    RecordingHost* m_host = nullptr;
    INetServer* m_server = nullptr;
    quint16 m_port = 0;
};

void tst_Dispatch::init()
{
    ServerFixture::Options options;
    // The configured clients. A name outside this list, such as "mallory" in the tests below, is
    // unknown to the server.
    options.users = QStringList{"alice", "bob", "carol"};
    m_fixture = std::make_unique<ServerFixture>(options);
    m_host = &m_fixture->host;
    m_server = m_fixture->server;
    m_port = m_fixture->port;
    // A failure here makes Qt Test skip the test function, so the tests can use m_server without
    // checking it again.
    QVERIFY(m_server);
    QCOMPARE(m_server->IIsStopped(), 0);
}

void tst_Dispatch::cleanup()
{
    // Hooks capture the test function's locals, which are gone by now; the
    // free below still reports the clients that are online.
    if (m_host) {
        m_host->onMessage = nullptr;
        m_host->onDataReceived = nullptr;
        m_host->onDataSendEnd = nullptr;
        m_host->onClientOnline = nullptr;
        m_host->onClientOffline = nullptr;
    }
    // The host lives inside the fixture and is still notified while the server is being freed, so
    // both pointers are cleared only after this.
    m_fixture.reset();
    m_server = nullptr;
    m_host = nullptr;
}

Connection tst_Dispatch::connectClient()
{
    Connection c;
    // Must be read before connecting: the new session is recognised only by its absence from this
    // list.
    const QList<int> before = control().sessions().keys();
    c.client = std::make_unique<FrameClient>();
    if (!c.client->connectTo(m_port))
        return c;
    // Waiting this way keeps the event loop running so that the connection can be accepted. It
    // relies on no other session leaving the registry meanwhile: one leaving and one arriving
    // would keep the size equal, and the wait would time out with id still 0.
    if (!QTest::qWaitFor([&] { return control().sessions().size() > before.size(); }, 5000))
        return c;
    // With keys 3 and 5 before and 3, 4 and 5 now, the id becomes 4, wherever the new key sorts.
    for (int key : control().sessions().keys())
        if (!before.contains(key))
            c.id = key;
    return c;
}

Connection tst_Dispatch::onlineAs(const QString& name)
{
    Connection c = connectClient();
    if (c.id && !deliver(*c.client, frame(heartbeat(name)), c.id))
        c.id = 0;
    // A heartbeat can be read without binding the name, so the record itself is checked. If
    // connecting failed, the id is 0 already and stays 0 whichever way this comparison goes.
    if (record(name).sessionId != c.id)
        c.id = 0;
    return c;
}

void tst_Dispatch::heartbeatBringsOnlineOnce()
{
    Connection c = connectClient();
    QVERIFY(c.id);
    const QDateTime before = QDateTime::currentDateTime();
    // A configured client that has never been heard from carries the epoch as its last active
    // time.
    QCOMPARE(record("alice").lastActive, QDateTime::fromSecsSinceEpoch(0));

    QVERIFY(deliver(*c.client, frame(heartbeat("alice", "10.0.0.5", "10.0.0.1")), c.id));
    QCOMPARE(m_host->clients(RecordingHost::Online), QStringList{"alice"});
    ClientInfo first = record("alice");
    QCOMPARE(first.status, 3);
    QCOMPARE(first.sessionId, c.id);
    QCOMPARE(first.ip, QString("10.0.0.5"));
    QCOMPARE(first.serverIp, QString("10.0.0.1"));
    // The two clock readings bracket the delivery, so the time must have been set while this
    // heartbeat was handled.
    QVERIFY(first.lastActive >= before);
    QVERIFY(first.lastActive <= QDateTime::currentDateTime());

    // Let the clock move on so that a refresh is visible.
    QVERIFY(QTest::qWaitFor([&] { return QDateTime::currentDateTime() > first.lastActive; }));
    QVERIFY(deliver(*c.client, frame(heartbeat("alice", "10.0.0.6", "10.0.0.2")), c.id));
    const ClientInfo second = record("alice");
    QCOMPARE(second.status, 3);
    QCOMPARE(second.sessionId, c.id);
    QCOMPARE(second.ip, QString("10.0.0.6"));
    QCOMPARE(second.serverIp, QString("10.0.0.2"));
    QVERIFY(second.lastActive > first.lastActive);
    // The second heartbeat replaced the addresses and the time but raised no further notice:
    // Online is reported on the change to online, not per heartbeat.
    QCOMPARE(m_host->events.size(), 1);
    // Bob's whole record is compared with an untouched one, to show that alice's heartbeats
    // changed nothing else.
    QCOMPARE(describe(record("bob")), describe(ClientInfo{"bob", {}, {}, 0, 0,
                                                          QDateTime::fromSecsSinceEpoch(0)}));
}

void tst_Dispatch::identifyBringsOnlineWithoutNotice()
{
    Connection c = connectClient();
    QVERIFY(c.id);
    QVERIFY(deliver(*c.client, frame(identify("alice")), c.id));
    // An identify reaches the host as an ordinary message from the client it has just bound, not
    // as an Online event.
    QCOMPARE(m_host->count(RecordingHost::Online), 0);
    QCOMPARE(m_host->clients(RecordingHost::Message), QStringList{"alice"});
    QCOMPARE(m_host->events.at(0).message->body, identify("alice"));
    const ClientInfo afterIdentify = record("alice");
    QCOMPARE(afterIdentify.status, 3);
    QCOMPARE(afterIdentify.sessionId, c.id);
    QCOMPARE(afterIdentify.ip, QString());
    QCOMPARE(afterIdentify.serverIp, QString());
    QVERIFY(afterIdentify.lastActive > QDateTime::fromSecsSinceEpoch(0));

    QVERIFY(deliver(*c.client, frame(heartbeat("alice", "10.1.1.1", "10.1.1.2")), c.id));
    // Alice is already online through the identify, so this heartbeat only fills in the addresses.
    // The host never gets an Online event for her here.
    QCOMPARE(m_host->count(RecordingHost::Online), 0);
    QCOMPARE(m_host->events.size(), 1);
    QCOMPARE(record("alice").ip, QString("10.1.1.1"));
    QCOMPARE(record("alice").sessionId, c.id);
}

void tst_Dispatch::duplicateClaimClosesNewcomer_data()
{
    QTest::addColumn<QJsonObject>("claim");
    QTest::newRow("heartbeat") << heartbeat("alice", "10.9.9.9", "10.9.9.8");
    QTest::newRow("identify") << identify("alice");
}

void tst_Dispatch::duplicateClaimClosesNewcomer()
{
    QFETCH(QJsonObject, claim);
    Connection first = onlineAs("alice");
    QVERIFY(first.id);
    Connection second = connectClient();
    QVERIFY(second.id);
    const QString before = describe(record("alice"));
    m_host->clear();
    LogCapture log;

    second.client->send(claim);
    QVERIFY(second.client->waitForDisconnected());
    QCOMPARE(describe(record("alice")), before);
    QVERIFY(!control().sessions().contains(second.id));
    QVERIFY(control().sessions().contains(first.id));
    QVERIFY(m_host->events.isEmpty());
    QCOMPARE(log.count(QtDebugMsg, disconnectLine(second.id)), 1);
    QCOMPARE(log.countPrefix(QtDebugMsg, "QNetTcpServer"), 0);
    QCOMPARE(log.countPrefix(QtWarningMsg, "QNetTcpServer"), 0);

    // The first connection keeps the client.
    QVERIFY(deliver(*first.client, frame({{"text", "still here"}}), first.id));
    QCOMPARE(m_host->clients(RecordingHost::Message), QStringList{"alice"});
    QVERIFY(deliver(*first.client, frame(claim), first.id));
    QCOMPARE(first.client->isConnected(), true);
    QCOMPARE(record("alice").sessionId, first.id);
}

// Bob's connection claims alice, who is online on another one. The claimant loses its connection,
// and bob goes offline with it, while alice's record stays as it was.
void tst_Dispatch::identifyOfClientOnlineElsewhere()
{
    Connection a = onlineAs("alice");
    QVERIFY(a.id);
    Connection b = onlineAs("bob");
    QVERIFY(b.id);
    const QString aliceBefore = describe(record("alice"));
    const ClientInfo bobBefore = record("bob");
    m_host->clear();
    // Starts as false so that the check below also fails if the hook never runs.
    bool unregisteredInside = false;
    m_host->onClientOffline = [&](const ClientInfo&) {
        unregisteredInside = !control().sessions().contains(b.id);
    };
    LogCapture log;

    // The ordinary message behind the identify, in the same read, meets a
    // session that has already left the registry.
    QVERIFY(deliver(*b.client, frame(identify("alice")) + frame({{"text", "late"}}), b.id));
    QCOMPARE(m_host->events.size(), 1);
    QCOMPARE(m_host->events.at(0).kind, RecordingHost::Offline);
    QCOMPARE(m_host->events.at(0).client, QString("bob"));
    QVERIFY(unregisteredInside);
    const ClientInfo bob = m_host->events.at(0).info;
    QCOMPARE(bob.status, 0);
    QCOMPARE(bob.sessionId, 0);
    QCOMPARE(bob.ip, bobBefore.ip);
    QCOMPARE(bob.serverIp, bobBefore.serverIp);
    // Going offline resets only status and session. The addresses and the last active time still
    // tell where and when the client was last seen.
    QCOMPARE(bob.lastActive, bobBefore.lastActive);
    QCOMPARE(describe(record("alice")), aliceBefore);
    // This single line comes from the "late" frame, which was decoded from the same read but found
    // no registered session.
    QCOMPARE(log.count(QtDebugMsg, invalidSessionLine(b.id)), 1);
    QVERIFY(b.client->waitForDisconnected());
    QVERIFY(a.client->isConnected());
}

void tst_Dispatch::oneConnectionTwoClients_data()
{
    QTest::addColumn<QStringList>("claims");
    QTest::newRow("alice first") << QStringList{"alice", "bob"};
    QTest::newRow("bob first") << QStringList{"bob", "alice"};
}

void tst_Dispatch::oneConnectionTwoClients()
{
    QFETCH(QStringList, claims);
    Connection c = connectClient();
    QVERIFY(c.id);
    for (const QString& name : claims)
        QVERIFY(deliver(*c.client, frame(heartbeat(name)), c.id));
    QCOMPARE(m_host->clients(RecordingHost::Online), claims);
    QCOMPARE(record("alice").sessionId, c.id);
    QCOMPARE(record("bob").sessionId, c.id);

    QVERIFY(deliver(*c.client, frame({{"n", 1}}) + frame({{"n", 2}}), c.id));
    // An ordinary frame names no sender, so the server picks one of the bound clients. It is alice
    // in both rows, even when bob claimed first: name order decides, not claim order.
    QCOMPARE(m_host->clients(RecordingHost::Message), (QStringList{"alice", "alice"}));

    m_host->clear();
    c.client->close();
    // The close reaches the server through the event loop, so this has to be polled, unlike the
    // effects of delivered bytes.
    QTRY_COMPARE(m_host->count(RecordingHost::Offline), 2);
    QCOMPARE(m_host->clients(RecordingHost::Offline), (QStringList{"alice", "bob"}));
    QCOMPARE(record("alice").status, 0);
    QCOMPARE(record("bob").status, 0);
    QVERIFY(control().sessions().isEmpty());
}

void tst_Dispatch::unknownClientHeartbeat()
{
    Connection c = connectClient();
    QVERIFY(c.id);
    // The whole map is compared later, so the test also notices if the unknown name was added as a
    // new record.
    const QStringList before = describe(m_server->IGetClients());
    LogCapture log;
    QVERIFY(deliver(*c.client, frame(heartbeat("mallory", "1.2.3.4")), c.id));
    // The quotation marks around the address are part of the logged text. The address comes from
    // the heartbeat's client_ip, not from the socket, which is why the test sends a distinctive
    // one.
    QCOMPARE(log.count(QtWarningMsg, "QNetTcpServer::slotMsgReceived \n "
                                     "Unknown client with IP: \"1.2.3.4\""), 1);
    QCOMPARE(log.countType(QtWarningMsg), 1);
    QVERIFY(m_host->events.isEmpty());
    QCOMPARE(describe(m_server->IGetClients()), before);

    // The connection stays open and may still name a configured client.
    QVERIFY(c.client->isConnected());
    QVERIFY(deliver(*c.client, frame(heartbeat("bob")), c.id));
    QCOMPARE(m_host->clients(RecordingHost::Online), QStringList{"bob"});
}

void tst_Dispatch::messageForwarding_data()
{
    // An empty claim leaves the connection unbound, and an empty deliveredAs means that the host
    // must hear nothing.
    QTest::addColumn<QString>("claim");
    QTest::addColumn<QJsonObject>("body");
    QTest::addColumn<QString>("deliveredAs");
    const QJsonObject plain{{"text", "hello"}};
    QTest::newRow("ordinary, unbound") << QString() << plain << QString();
    QTest::newRow("ordinary, bound") << "bob" << plain << "bob";
    // An identify naming no configured client binds nothing and is treated like any other message:
    // dropped on an unbound connection, forwarded under the bound client's name otherwise.
    QTest::newRow("identify of an unknown name, unbound")
        << QString() << identify("mallory") << QString();
    QTest::newRow("identify of an unknown name, bound") << "carol" << identify("mallory") << "carol";
    // Naming bob in client_name doesn't bind the connection, so the request starts no upload and
    // isn't forwarded either.
    QTest::newRow("upload request, unbound")
        << QString() << QJsonObject{{"request_data_sending", 1}, {"client_name", "bob"},
                                    {"data_size", 3}} << QString();
}

void tst_Dispatch::messageForwarding()
{
    QFETCH(QString, claim);
    QFETCH(QJsonObject, body);
    QFETCH(QString, deliveredAs);
    Connection c = connectClient();
    QVERIFY(c.id);
    if (!claim.isEmpty())
        QVERIFY(deliver(*c.client, frame(heartbeat(claim)), c.id));
    m_host->clear();
    LogCapture log;

    QVERIFY(deliver(*c.client, frame(body), c.id));
    if (deliveredAs.isEmpty()) {
        QVERIFY(m_host->events.isEmpty());
    } else {
        QCOMPARE(m_host->clients(RecordingHost::Message), QStringList{deliveredAs});
        QCOMPARE(m_host->events.at(0).message->body, body);
    }
    // A message from an unbound connection is dropped without a log line, in contrast to a
    // heartbeat with an unknown name, which warns.
    QVERIFY(log.lines().isEmpty());
    QCOMPARE(control().dataSessionId(), qint64(0));
    QVERIFY(c.client->isConnected());
}

void tst_Dispatch::bodyKeyPrecedence_data()
{
    QTest::addColumn<QJsonObject>("body");
    QTest::addColumn<QStringList>("online");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QStringList>("bound");

    // Of several keys in one body only one takes effect. Heartbeat wins over identify, so here
    // alice is bound, bob is not, and the body isn't forwarded to the host.
    QJsonObject hbIdentify = heartbeat("alice");
    hbIdentify.insert("identify", "bob");
    QTest::newRow("heartbeat and identify") << hbIdentify << QStringList{"alice"} << QStringList{}
                                            << QStringList{"alice"};
    // Identify wins over the upload request: alice is bound and the whole body goes to the host as
    // her message.
    QJsonObject identifyUpload = identify("alice");
    identifyUpload.insert("request_data_sending", 1);
    identifyUpload.insert("client_name", "alice");
    identifyUpload.insert("data_size", 5);
    QTest::newRow("identify and upload request")
        << identifyUpload << QStringList{} << QStringList{"alice"} << QStringList{"alice"};
    // Heartbeat wins here too. The body holds a matching client_name and a size, so what keeps the
    // upload from starting is the precedence, not a lacking field.
    QJsonObject hbUpload = heartbeat("alice");
    hbUpload.insert("request_data_sending", 1);
    hbUpload.insert("data_size", 5);
    QTest::newRow("heartbeat and upload request")
        << hbUpload << QStringList{"alice"} << QStringList{} << QStringList{"alice"};
}

void tst_Dispatch::bodyKeyPrecedence()
{
    QFETCH(QJsonObject, body);
    QFETCH(QStringList, online);
    QFETCH(QStringList, messages);
    QFETCH(QStringList, bound);
    Connection c = connectClient();
    QVERIFY(c.id);

    QVERIFY(deliver(*c.client, frame(body), c.id));
    QCOMPARE(m_host->clients(RecordingHost::Online), online);
    QCOMPARE(m_host->clients(RecordingHost::Message), messages);
    QStringList actuallyBound;
    for (const ClientInfo& info : m_server->IGetClients())
        if (info.sessionId == c.id)
            actuallyBound << info.name;
    QCOMPARE(actuallyBound, bound);
    // No upload was started: no data session, no reply.
    QCOMPARE(control().dataSessionId(), qint64(0));
    QVERIFY(control().dataSessions().isEmpty());
    // A reply could still be unread in the socket or already decoded by the client, so both places
    // are checked.
    QCOMPARE(c.client->socket().bytesAvailable(), qint64(0));
    QVERIFY(c.client->messages.isEmpty());
}

void tst_Dispatch::framesInOneRead()
{
    Connection c = connectClient();
    QVERIFY(c.id);
    // The heartbeat must take effect before the next frame is dispatched. Otherwise the message
    // with n = 1 would come from an unbound connection and be dropped.
    QVERIFY(deliver(*c.client,
                    frame(heartbeat("alice")) + frame({{"n", 1}}) + frame({{"n", 2}}), c.id));
    QCOMPARE(m_host->events.size(), 3);
    QCOMPARE(m_host->events.at(0).kind, RecordingHost::Online);
    QCOMPARE(m_host->events.at(1).message->body.value("n").toInt(), 1);
    QCOMPARE(m_host->events.at(2).message->body.value("n").toInt(), 2);
}

void tst_Dispatch::frameSplitOverReads_data()
{
    QTest::addColumn<int>("cut");
    // The header takes 8 bytes, so a cut at 4 splits it, one at 8 leaves the body wholly to the
    // second read, and one at 20 puts 12 body bytes in the first.
    QTest::newRow("inside the header") << 4;
    QTest::newRow("after the header") << 8;
    QTest::newRow("inside the body") << 20;
}

void tst_Dispatch::frameSplitOverReads()
{
    QFETCH(int, cut);
    Connection c = onlineAs("alice");
    QVERIFY(c.id);
    m_host->clear();
    const QByteArray bytes = frame({{"text", "in two pieces"}});
    // Waiting for the first piece to be read before sending the rest is what forces two reads.
    // Written back to back, the pieces could arrive as one.
    QVERIFY(deliver(*c.client, bytes.left(cut), c.id));
    QVERIFY(m_host->events.isEmpty());
    QVERIFY(deliver(*c.client, bytes.mid(cut), c.id));
    QCOMPARE(m_host->clients(RecordingHost::Message), QStringList{"alice"});
    QCOMPARE(m_host->events.at(0).message->body.value("text").toString(),
             QString("in two pieces"));
}

void tst_Dispatch::frameLimitLiftedByClaim_data()
{
    // Only a claim that binds a configured client lifts the limit. An unknown name in a heartbeat
    // leaves it in place.
    QTest::addColumn<QJsonObject>("first");
    QTest::addColumn<bool>("lifted");
    QTest::newRow("no claim") << QJsonObject{{"text", "hi"}} << false;
    QTest::newRow("unknown client") << heartbeat("mallory") << false;
    QTest::newRow("heartbeat") << heartbeat("alice") << true;
    QTest::newRow("identify") << identify("alice") << true;
}

void tst_Dispatch::frameLimitLiftedByClaim()
{
    QFETCH(QJsonObject, first);
    QFETCH(bool, lifted);
    Connection c = connectClient();
    QVERIFY(c.id);
    QVERIFY(deliver(*c.client, frame(first), c.id));
    // Drops the event that the first frame may have caused, so that only the big frame and its
    // follower are counted.
    m_host->clear();
    LogCapture log;

    const int length = 2 * 1024 * 1024;
    // The text around the padding is 8 characters in front and 2 behind, so length - 10 fillers
    // make the body exactly 2097152 bytes, as the header announces. A mismatch would shift the
    // start of the following frame.
    const QByteArray big = FrameClient::header(77, 88, 9999, length) + "{\"pad\":\""
                           + QByteArray(length - 10, 'x') + "\"}";
    QVERIFY(deliver(*c.client, big + frame({{"text", "after"}}), c.id));
    if (lifted) {
        // The second message shows that decoding went on at the right byte after the big body.
        QCOMPARE(m_host->clients(RecordingHost::Message), (QStringList{"alice", "alice"}));
        QCOMPARE(m_host->events.at(0).message->length, length);
        QCOMPARE(log.countType(QtWarningMsg), 0);
    } else {
        // The "after" frame is lost along with the big one, although it is small and well formed.
        QVERIFY(m_host->events.isEmpty());
        QCOMPARE(log.count(QtWarningMsg, "Message length too long"), 1);
        // Nothing more is decoded on this connection, not even a heartbeat.
        QVERIFY(deliver(*c.client, frame(heartbeat("bob")), c.id));
        QVERIFY(m_host->events.isEmpty());
        QCOMPARE(record("bob").status, 0);
    }
    QVERIFY(c.client->isConnected());
}

void tst_Dispatch::stopTakesClientsOffline_data()
{
    QTest::addColumn<bool>("free");
    QTest::newRow("IStopServer") << false;
    QTest::newRow("Lib_NetServer_Free") << true;
}

void tst_Dispatch::stopTakesClientsOffline()
{
    QFETCH(bool, free);
    Connection carol = onlineAs("carol");
    QVERIFY(carol.id);
    Connection alice = onlineAs("alice");
    QVERIFY(alice.id);
    // Puts a second client on alice's session, so that the order within one session is tested as
    // well as the order between sessions.
    QVERIFY(deliver(*alice.client, frame(identify("bob")), alice.id));
    // A connection without a client must be closed by the stop as well, but without a notice.
    Connection idle = connectClient();
    QVERIFY(idle.id);
    const QMap<QString, ClientInfo> before = m_server->IGetClients();
    QCOMPARE(before.value("bob").sessionId, alice.id);
    m_host->clear();

    if (free) {
        // Frees only the server. The host stays in the fixture, so its recorded events can still
        // be read below.
        m_fixture->free();
        m_server = nullptr;
    } else {
        m_server->IStopServer();
    }
    // Everything happened inside the call.
    QCOMPARE(m_host->clients(RecordingHost::Offline),
             inStopOrder({{alice.id, {"alice", "bob"}}, {carol.id, {"carol"}}}));
    QCOMPARE(m_host->events.size(), 3);
    for (const RecordingHost::Event& e : m_host->events) {
        const ClientInfo& was = before[e.client];
        QCOMPARE(e.info.name, was.name);
        QCOMPARE(e.info.status, 0);
        QCOMPARE(e.info.sessionId, 0);
        QCOMPARE(e.info.ip, was.ip);
        QCOMPARE(e.info.serverIp, was.serverIp);
        QCOMPARE(e.info.lastActive, was.lastActive);
    }
    // A stopped server can still be asked for its state, a freed one can't, so these checks are
    // left out for the Free row.
    if (!free) {
        QCOMPARE(m_server->IIsStopped(), 1);
        QVERIFY(control().sessions().isEmpty());
        QVERIFY(!control().isListening());
        for (const ClientInfo& info : m_server->IGetClients())
            QCOMPARE(info.status, 0);
    }
    QVERIFY(carol.client->waitForDisconnected());
    QVERIFY(alice.client->waitForDisconnected());
    QVERIFY(idle.client->waitForDisconnected());
    // Waiting for the disconnects ran the event loop again, and that must not report any client
    // offline a second time.
    QCOMPARE(m_host->events.size(), 3);
}

void tst_Dispatch::getClientsInsideOffline_data()
{
    QTest::addColumn<bool>("stop");
    QTest::newRow("peer closes") << false;
    QTest::newRow("IStopServer") << true;
}

void tst_Dispatch::getClientsInsideOffline()
{
    QFETCH(bool, stop);
    Connection c = onlineAs("alice");
    QVERIFY(c.id);
    QVERIFY(deliver(*c.client, frame(heartbeat("bob")) + frame(identify("carol")), c.id));
    QCOMPARE(record("carol").sessionId, c.id);
    m_host->clear();

    // Each snapshot is kept together with its text at that moment. If a copy still shared data
    // that the server alters later, the two would differ at the end.
    QList<QMap<QString, ClientInfo>> copies;
    QList<QStringList> atTheTime;
    m_host->onClientOffline = [&](const ClientInfo&) {
        copies << m_server->IGetClients();
        atTheTime << describe(copies.last());
    };
    if (stop)
        m_server->IStopServer();
    else
        c.client->close();
    // Satisfied at once after IStopServer, which reports within the call; the row where the peer
    // closes needs the wait.
    QTRY_COMPARE(m_host->count(RecordingHost::Offline), 3);
    QCOMPARE(m_host->clients(RecordingHost::Offline), (QStringList{"alice", "bob", "carol"}));

    // Each copy shows the records reset so far, and none changed later.
    const QStringList names{"alice", "bob", "carol"};
    QCOMPARE(copies.size(), 3);
    for (int i = 0; i < copies.size(); ++i) {
        QCOMPARE(describe(copies.at(i)), atTheTime.at(i));
        // Records are reset one at a time, each just before its notice. In the second notice (i =
        // 1) alice and bob show 0 while carol still shows 3.
        for (int j = 0; j < names.size(); ++j)
            QCOMPARE(copies.at(i).value(names.at(j)).status, j <= i ? 0 : 3);
    }
    for (const ClientInfo& info : m_server->IGetClients())
        QCOMPARE(info.sessionId, 0);
    QCOMPARE(m_host->count(RecordingHost::Offline), 3);
}

void tst_Dispatch::sendInsideOnMessage()
{
    Connection c = onlineAs("alice");
    QVERIFY(c.id);
    // Can't be a real length, so the last check also fails if the hook never ran.
    int packedLength = -1;
    m_host->onMessage = [&](const QString& name, QSharedPointer<ZQ_PROTOCOL_MESSAGE> message) {
        ZQ_PROTOCOL_MESSAGE echo;
        echo.body = message->body;
        echo.body.insert("echo", 1);
        m_server->ISendMessage(name, echo);
        // ISendMessage has filled in the length of the caller's message by the time it returns.
        packedLength = echo.length;
    };
    c.client->send({{"text", "ping"}});
    QVERIFY(c.client->waitForMessages(1));
    QCOMPARE(c.client->messages.at(0), (QJsonObject{{"text", "ping"}, {"echo", 1}}));
    // The length counts the body only, so the 8 header bytes are taken off the size of the whole
    // frame.
    QCOMPARE(packedLength, frame(c.client->messages.at(0)).size() - 8);
}

// What a host sends on from OnMessage goes out as its body's document
// writes, whatever text it arrived as: as it came, changed in place or in a
// copy, or with the secret the server took out before the host saw it.
void tst_Dispatch::relayWritesTheDocument_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("secret");
    const QByteArray plain(R"({"text":"ping","a":[1,{"z":null,"b":true},[]],"n":-5,"s":"x\/y\n"})");
    QTest::newRow("plain, as it came") << plain << QString() << false;
    QTest::newRow("plain, changed in place") << plain << QStringLiteral("in place") << false;
    QTest::newRow("plain, changed in a copy") << plain << QStringLiteral("in a copy") << false;
    QTest::newRow("not plain, as it came") << QByteArray(R"({"x":1.5,"s":"\u00e9","n":-0})") << QString() << false;
    QTest::newRow("plain, with a secret")
        << QByteArray(R"({"text":"ping","client_secret":"alice-0f3c-correct horse"})") << QString() << true;
}

void tst_Dispatch::relayWritesTheDocument()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, change);
    QFETCH(bool, secret);
    QJsonObject expected = QJsonDocument::fromJson(text).object();
    QVERIFY(!expected.isEmpty());
    QJsonObject claim = heartbeat("alice");
    if (secret) {
        const QString aliceSecret = expected.value("client_secret").toString();
        ServerFixture::Options options;
        options.users = QStringList{"alice", "bob", "carol"};
        options.config = QJsonObject{{"secrets", QJsonObject{{"alice", aliceSecret}}}};
        m_fixture.reset();
        m_fixture = std::make_unique<ServerFixture>(options);
        m_host = &m_fixture->host;
        m_server = m_fixture->server;
        m_port = m_fixture->port;
        QVERIFY(m_server);
        claim.insert("client_secret", aliceSecret);
        expected.remove("client_secret");
    }
    Connection c = connectClient();
    QVERIFY(c.id);
    QVERIFY(deliver(*c.client, frame(claim), c.id));
    QCOMPARE(record("alice").sessionId, c.id);
    if (!change.isEmpty())
        expected.insert("echo", 1);

    m_host->onMessage = [&](const QString& name, QSharedPointer<ZQ_PROTOCOL_MESSAGE> message) {
        if (change == QLatin1String("in place")) {
            message->body.insert("echo", 1);
            m_server->ISendMessage(name, *message);
        } else if (change == QLatin1String("in a copy")) {
            ZQ_PROTOCOL_MESSAGE copy = *message;
            copy.body.insert("echo", 1);
            m_server->ISendMessage(name, copy);
        } else {
            m_server->ISendMessage(name, *message);
        }
    };
    c.client->sendRaw(FrameClient::header(77, 88, 9999, text.size()) + text);
    QVERIFY(c.client->waitForMessages(1));
    QCOMPARE(c.client->texts.at(0), QJsonDocument(expected).toJson(QJsonDocument::Indented));
}

void tst_Dispatch::stopInsideNotification_data()
{
    QTest::addColumn<QString>("inside");
    QTest::newRow("OnClientOnline") << "online";
    QTest::newRow("OnMessage") << "message";
    QTest::newRow("OnClientOffline") << "offline";
}

void tst_Dispatch::stopInsideNotification()
{
    QFETCH(QString, inside);
    Connection other = onlineAs("carol");
    QVERIFY(other.id);
    Connection c = connectClient();
    QVERIFY(c.id);
    // The online row needs alice still offline, as her heartbeat is what triggers the notice. The
    // other rows need two bound clients beforehand.
    if (inside != "online")
        QVERIFY(deliver(*c.client, frame(heartbeat("alice")) + frame(identify("bob")), c.id));
    m_host->clear();
    LogCapture log;

    int stops = 0;
    // Stopping raises offline notices that come back here through onClientOffline, so the count
    // goes up before the call; otherwise IStopServer would be entered again and again.
    auto stopOnce = [&] {
        if (stops == 0) {
            ++stops;
            m_server->IStopServer();
        }
    };
    // All three hooks are set in every row. Whichever notice comes first stops the server, and the
    // row decides which one that is.
    m_host->onClientOnline = [&](const QString&) { stopOnce(); };
    m_host->onMessage = [&](const QString&, QSharedPointer<ZQ_PROTOCOL_MESSAGE>) { stopOnce(); };
    m_host->onClientOffline = [&](const ClientInfo&) { stopOnce(); };

    QStringList offline;
    if (inside == "online") {
        // The second frame is already in the same read when the stop ends the session, so it must
        // end in the log and not reach the host.
        QVERIFY(deliver(*c.client, frame(heartbeat("alice")) + frame({{"text", "late"}}), c.id));
        offline = inStopOrder({{c.id, {"alice"}}, {other.id, {"carol"}}});
        QCOMPARE(m_host->clients(RecordingHost::Online), QStringList{"alice"});
        QCOMPARE(log.count(QtDebugMsg, invalidSessionLine(c.id)), 1);
    } else if (inside == "message") {
        QVERIFY(deliver(*c.client, frame({{"text", "stop"}}) + frame({{"text", "late"}}), c.id));
        offline = inStopOrder({{c.id, {"alice", "bob"}}, {other.id, {"carol"}}});
        QCOMPARE(log.count(QtDebugMsg, invalidSessionLine(c.id)), 1);
    } else {
        // alice's notice stops the server: carol goes offline inside it,
        // and the walk still reaches bob.
        c.client->close();
        // Waits for at least three, so that a surplus notice doesn't hang the wait but shows up in
        // the list comparison below.
        QTRY_VERIFY(m_host->count(RecordingHost::Offline) >= 3);
        offline = QStringList{"alice", "carol", "bob"};
    }
    QCOMPARE(stops, 1);
    QCOMPARE(m_host->clients(RecordingHost::Offline), offline);
    QCOMPARE(m_host->count(RecordingHost::Message), inside == "message" ? 1 : 0);
    QCOMPARE(m_server->IIsStopped(), 1);
    QVERIFY(control().sessions().isEmpty());
    for (const ClientInfo& info : m_server->IGetClients()) {
        QCOMPARE(info.status, 0);
        QCOMPARE(info.sessionId, 0);
    }
    QVERIFY(other.client->waitForDisconnected());
    QVERIFY(c.client->waitForDisconnected());
    // Compared once more because the event loop has run since; the closing sockets must add no
    // notices.
    QCOMPARE(m_host->clients(RecordingHost::Offline), offline);
}

void tst_Dispatch::connectionEnds_data()
{
    // The tail is an unfinished frame sent before the connection ends, so the server has buffered
    // bytes it can never decode.
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<bool>("abort");
    const QByteArray message = frame({{"text", "never complete"}});
    QTest::newRow("peer closes") << QByteArray() << false;
    QTest::newRow("peer aborts") << QByteArray() << true;
    QTest::newRow("aborted inside a header") << message.left(5) << true;
    QTest::newRow("aborted inside a body") << message.left(message.size() / 2) << true;
    QTest::newRow("closed inside a body") << message.left(message.size() - 1) << false;
}

void tst_Dispatch::connectionEnds()
{
    QFETCH(QByteArray, tail);
    QFETCH(bool, abort);
    Connection c = onlineAs("alice");
    QVERIFY(c.id);
    const ClientInfo before = record("alice");
    if (!tail.isEmpty())
        QVERIFY(deliver(*c.client, tail, c.id));
    m_host->clear();

    if (abort)
        c.client->abort();
    else
        c.client->close();
    QTRY_COMPARE(m_host->count(RecordingHost::Offline), 1);
    QVERIFY(control().sessions().isEmpty());
    const ClientInfo after = m_host->events.at(0).info;
    QCOMPARE(after.status, 0);
    QCOMPARE(after.sessionId, 0);
    QCOMPARE(after.ip, before.ip);
    // The record was saved before the tail was sent, so neither an unfinished frame nor the end of
    // the connection counts as activity.
    QCOMPARE(after.lastActive, before.lastActive);
    QCOMPARE(describe(record("alice")), describe(after));
    // The session deletes itself after its close delay; nothing more arrives.
    QTRY_VERIFY(control().findChildren<zqClientSession*>().isEmpty());
    // Still just the one offline notice: the unfinished message was never forwarded, and deleting
    // the session reported nothing.
    QCOMPARE(m_host->events.size(), 1);
}

void tst_Dispatch::sendToUnboundClientWritesNothing_data()
{
    QTest::addColumn<QString>("target");
    QTest::newRow("unknown name") << "mallory";
    QTest::newRow("never online") << "alice";
    QTest::newRow("gone offline") << "bob";
}

void tst_Dispatch::sendToUnboundClientWritesNothing()
{
    QFETCH(QString, target);
    Connection gone = onlineAs("bob");
    QVERIFY(gone.id);
    gone.client->close();
    // Makes the "gone offline" row true, and also settles the registry before connectClient
    // compares its size.
    QTRY_COMPARE(record("bob").status, 0);
    Connection c = connectClient();   // will become alice, unbound for now
    QVERIFY(c.id);
    Connection carol = onlineAs("carol");
    QVERIFY(carol.id);

    ZQ_PROTOCOL_MESSAGE lost;
    lost.body.insert("text", "lost");
    // At this point none of the three targets has a session, though two unrelated connections are
    // open that a misdirected message could reach.
    m_server->ISendMessage(target, lost);

    // Bind the open connection and send a marker to every client: each
    // receives its marker and nothing before it.
    QVERIFY(deliver(*c.client, frame(heartbeat("alice")), c.id));
    // TCP keeps the order of bytes, so a "lost" message written to either connection would arrive
    // before its marker. This proves that nothing came without waiting for a timeout.
    for (const QString& name : {QString("alice"), QString("carol")}) {
        ZQ_PROTOCOL_MESSAGE marker;
        marker.body.insert("marker", name);
        m_server->ISendMessage(name, marker);
    }
    QVERIFY(c.client->waitForMessages(1));
    QVERIFY(carol.client->waitForMessages(1));
    QCOMPARE(c.client->messages, (QList<QJsonObject>{{{"marker", "alice"}}}));
    QCOMPARE(carol.client->messages, (QList<QJsonObject>{{{"marker", "carol"}}}));
}

void tst_Dispatch::freeWithConnections_data()
{
    QTest::addColumn<QString>("when");
    QTest::newRow("clients online") << "online";
    QTest::newRow("connections unbound") << "unbound";
    QTest::newRow("right after IStopServer") << "stopped";
    QTest::newRow("a session inside its close delay") << "closing";
}

void tst_Dispatch::freeWithConnections()
{
    QFETCH(QString, when);
    LogCapture log;
    // Keeps the clients alive past the free, so that each can be seen to be disconnected by the
    // server and not by its own destruction.
    std::vector<Connection> connections;
    for (const QString& name : {QString("alice"), QString("bob"), QString("carol")}) {
        connections.push_back(when == "unbound" ? connectClient() : onlineAs(name));
        QVERIFY(connections.back().id);
    }
    if (when == "stopped")
        m_server->IStopServer();
    if (when == "closing") {
        // The offline notice comes before the session object is deleted, so once it is counted the
        // free meets a session waiting out its delay.
        connections.front().client->close();
        QTRY_COMPARE(m_host->count(RecordingHost::Offline), 1);
    }
    // Guards the premise of every row: there must be session objects left for the free to deal
    // with, even after a stop.
    QVERIFY(!control().findChildren<zqClientSession*>().isEmpty());
    const int offlineBefore = m_host->count(RecordingHost::Offline);

    m_fixture->free();
    m_server = nullptr;
    // Each bound client is reported once in total. The free itself adds 3 for clients online, 2
    // when one had closed, and none after a stop, where all 3 came earlier.
    const int expectedOffline = when == "unbound" ? 0 : 3;
    QCOMPARE(m_host->count(RecordingHost::Offline), expectedOffline);
    QVERIFY(offlineBefore <= expectedOffline);
    for (Connection& c : connections)
        QVERIFY(c.client->waitForDisconnected());
    // The freed server's sessions are gone; the event loop finds nothing of them.
    QTest::qWait(0);
    // Qt's own complaints about threads, such as one destroyed while still running, begin with
    // "QThread", so a free that left a thread behind would show here.
    QCOMPARE(log.countPrefix(QtWarningMsg, "QThread"), 0);
    QCOMPARE(log.countPrefix(QtFatalMsg, "QThread"), 0);
    QCOMPARE(m_host->count(RecordingHost::Offline), expectedOffline);
}

// Supplies a main with a QCoreApplication, whose event loop the sockets and waits need, but no
// GUI. The .moc file is included below because the Q_OBJECT class is defined in this source file
// and not in a header.
QTEST_GUILESS_MAIN(tst_Dispatch)
#include "tst_dispatch.moc"
