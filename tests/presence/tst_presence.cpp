// ClientPresence on its own: which claims bring a client online, what the
// host is told, and the lockout of an address whose claims keep failing.
// The sessions are ids with an address; no connection is open.
#include "logcapture.h"
#include "recordinghost.h"
#include "server/clientpresence.h"
#include "server/connectionadmission.h"
#include "server/netserverglobals.h"
#include "protocol/secrettext.h"
#include "settings/serversettings.h"

#include <QtCore/QJsonArray>
#include <QtNetwork/QTcpServer>
#include <QtTest/QtTest>

namespace {

QJsonObject heartbeat(const QString& name, const QJsonValue& secret = QJsonValue::Undefined,
                      const QString& clientIp = QStringLiteral("10.0.0.9"))
{
    QJsonObject body{{"heartbeat", 1}, {"client_name", name}, {"client_ip", clientIp}, {"server_ip", "10.0.0.1"}};
    if (!secret.isUndefined())
        body.insert("client_secret", secret);
    return body;
}

QJsonObject identify(const QString& name, const QJsonValue& secret = QJsonValue::Undefined)
{
    QJsonObject body{{"identify", name}};
    if (!secret.isUndefined())
        body.insert("client_secret", secret);
    return body;
}

QSharedPointer<ZQ_PROTOCOL_MESSAGE> message(const QJsonObject& body)
{
    auto m = QSharedPointer<ZQ_PROTOCOL_MESSAGE>::create();
    m->body = body;
    return m;
}

// Presence for alice, bob and carol; bob's secret is "open sesame", carol's
// an empty digest, which nothing matches.
struct Rig
{
    explicit Rig(int maxFailures = 0)
        : admission(&listener, [](qintptr) {})
        , presence(sessions, admission)
    {
        g_notify = &host;
        ServerSettings settings;
        settings.secretsSet = true;
        settings.secretDigests.insert("bob", SecretText::digest("open sesame"));
        settings.secretDigests.insert("carol", QByteArray());
        settings.maxClaimFailures = maxFailures;
        presence.loadClients(QJsonArray{"alice", "bob", "carol"});
        presence.applySettings(settings);
    }
    ~Rig() { g_notify = nullptr; }
    // Session `id` from `address`.
    void open(int id, const QString& address) { admission.connectionAdded(id, QHostAddress(address)); }
    bool online(const QString& name) const
    {
        return presence.registry().clients().value(name).status == ClientRegistry::OnlineStatus;
    }

    RecordingHost host;
    QTcpServer listener;
    QMap<int, zqClientSession*> sessions;
    ConnectionAdmission admission;
    ClientPresence presence;
};

} // namespace

class tst_Presence : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void claims_data();
    void claims();
    void lockout();
    void offlineWhenTheSessionEnds();
};

void tst_Presence::claims_data()
{
    QTest::addColumn<QJsonObject>("body");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("online");
    QTest::addColumn<int>("onlineCalls");   // OnClientOnline: heartbeats only
    QTest::addColumn<int>("messages");      // OnMessage: identifies of a bound session only

    QTest::newRow("heartbeat, no secret needed") << heartbeat("alice") << "alice" << true << 1 << 0;
    QTest::newRow("heartbeat, unknown name") << heartbeat("mallory") << "mallory" << false << 0 << 0;
    QTest::newRow("heartbeat, right secret") << heartbeat("bob", "open sesame") << "bob" << true << 1 << 0;
    QTest::newRow("heartbeat, wrong secret") << heartbeat("bob", "open") << "bob" << false << 0 << 0;
    QTest::newRow("heartbeat, no secret") << heartbeat("bob") << "bob" << false << 0 << 0;
    QTest::newRow("heartbeat, secret not text") << heartbeat("bob", 7) << "bob" << false << 0 << 0;
    QTest::newRow("heartbeat, empty digest") << heartbeat("carol", "") << "carol" << false << 0 << 0;
    QTest::newRow("heartbeat, secret where none is set") << heartbeat("alice", "x") << "alice" << true << 1 << 0;
    QTest::newRow("identify, right secret") << identify("bob", "open sesame") << "bob" << true << 0 << 1;
    QTest::newRow("identify, wrong secret") << identify("bob", "nope") << "bob" << false << 0 << 0;
    QTest::newRow("identify, no secret needed") << identify("alice") << "alice" << true << 0 << 1;
}

void tst_Presence::claims()
{
    QFETCH(QJsonObject, body);
    QFETCH(QString, name);
    QFETCH(bool, online);
    QFETCH(int, onlineCalls);
    QFETCH(int, messages);

    Rig rig;
    rig.open(11, "127.0.0.1");
    QVERIFY(rig.presence.handleClaim(11, message(body)));
    QCOMPARE(rig.online(name), online);
    QCOMPARE(rig.presence.registry().sessionOf(name), online ? 11 : 0);
    QCOMPARE(rig.host.count(RecordingHost::Online), onlineCalls);
    QCOMPARE(rig.host.count(RecordingHost::Message), messages);
    QCOMPARE(rig.host.count(RecordingHost::Offline), 0);
    // The host never sees a secret.
    for (const RecordingHost::Event& event : rig.host.ofKind(RecordingHost::Message))
        QVERIFY(!event.message->body.contains("client_secret"));
    QVERIFY(!rig.presence.withoutSecret(body).contains("client_secret"));
    // Anything else is not a claim.
    QVERIFY(!rig.presence.handleClaim(11, message({{"text", "hi"}})));
}

void tst_Presence::lockout()
{
    LogCapture log;
    Rig rig(3);
    rig.open(1, "127.0.0.1");
    rig.open(2, "127.0.0.2");
    // alice's session at the address comes online before the lockout.
    QVERIFY(rig.presence.handleClaim(1, message(heartbeat("alice"))));
    QVERIFY(rig.online("alice"));

    for (int id = 3; id < 6; ++id) {
        rig.open(id, "127.0.0.1");
        rig.presence.handleClaim(id, message(heartbeat("bob", "guess")));
    }
    QCOMPARE(rig.presence.claimThrottle().lockout(), int(ClaimThrottle::DefaultLockout));
    QCOMPARE(log.countPrefix(QtWarningMsg, "QNetTcpServer::slotMsgReceived \n 3 failed client claims from "), 1);

    // Locked out: even the right secret does not count from that address...
    rig.open(6, "127.0.0.1");
    rig.presence.handleClaim(6, message(heartbeat("bob", "open sesame")));
    QVERIFY(!rig.online("bob"));
    // ...but the session that already holds its name goes on...
    rig.presence.handleClaim(1, message(heartbeat("alice", QJsonValue::Undefined, "10.0.0.10")));
    QVERIFY(rig.online("alice"));
    QCOMPARE(rig.presence.registry().clients().value("alice").ip, QStringLiteral("10.0.0.10"));
    QCOMPARE(rig.presence.registry().sessionOf("alice"), 1);
    // ...and another address is not held back.
    rig.presence.handleClaim(2, message(heartbeat("bob", "open sesame")));
    QVERIFY(rig.online("bob"));
    QCOMPARE(rig.host.clients(RecordingHost::Online), (QStringList{"alice", "bob"}));
    QCOMPARE(log.countType(QtWarningMsg), 1);
}

void tst_Presence::offlineWhenTheSessionEnds()
{
    Rig rig;
    rig.open(1, "127.0.0.1");
    rig.open(2, "127.0.0.1");
    rig.presence.handleClaim(1, message(heartbeat("alice")));
    rig.presence.handleClaim(1, message(identify("bob", "open sesame")));
    rig.presence.handleClaim(2, message(heartbeat("alice")));   // taken: refused
    QCOMPARE(rig.presence.registry().sessionOf("alice"), 1);
    QCOMPARE(rig.presence.registry().sessionOf("bob"), 1);

    rig.presence.sessionEnded(2);
    QCOMPARE(rig.host.count(RecordingHost::Offline), 0);
    rig.presence.sessionEnded(1);
    QCOMPARE(rig.host.clients(RecordingHost::Offline).size(), 2);
    QVERIFY(!rig.online("alice"));
    QVERIFY(!rig.online("bob"));
    for (const RecordingHost::Event& event : rig.host.ofKind(RecordingHost::Offline))
        QCOMPARE(event.info.sessionId, 0);
}

QTEST_GUILESS_MAIN(tst_Presence)
#include "tst_presence.moc"
