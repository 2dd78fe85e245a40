// "claim_takeover": which claims of a name held by another connection end
// that connection and bring the name online through the new one, and which
// are turned away, judged as failures or refused unjudged as without it.
// Real loopback connections; the holder always comes from 127.0.0.1.
#include "frameclient.h"
#include "logcapture.h"
#include "serverfixture.h"
#include "server/claimthrottle.h"

#include <QtCore/QJsonArray>
#include <QtCore/QSet>
#include <QtTest/QTest>

namespace {
const QString kAliceSecret = QStringLiteral("alice-5d21-tall ladder");
const QString kHolderAddress = QStringLiteral("127.0.0.1");
// The claim comes over the holder's own connection.
const QString kOwnConnection = QStringLiteral("own");

enum class Outcome {
    TakenOver,    // the holder's connection ends, the name moves to the new one
    TurnedAway,   // the new connection is closed, the holder keeps the name
    Failed,       // judged and failed: counted, the new connection stays unclaimed
    Unjudged,     // its address is locked out: refused without being judged
    Refreshed,    // the holder's own claim again: nothing changes hands
};

QJsonObject claim(bool identify, const QJsonValue& secret)
{
    QJsonObject body = identify ? QJsonObject{{"identify", "alice"}}
                                : QJsonObject{{"heartbeat", 1}, {"client_name", "alice"},
                                              {"client_ip", "10.1.1.1"}, {"server_ip", "10.1.1.2"}};
    if (!secret.isUndefined())
        body.insert(QStringLiteral("client_secret"), secret);
    return body;
}

int takeoverWarnings(ServerFixture& fixture)
{
    return fixture.log().countPrefix(QtWarningMsg, QStringLiteral("QNetTcpServer::slotMsgReceived \n Client \"alice\" "
                                                                  "taken over by connection"));
}

QSet<int> sessionIds(ServerFixture& fixture)
{
    const QList<int> ids = fixture.tcp().sessions().keys();
    return QSet<int>(ids.begin(), ids.end());
}

// A new connection from `local`; *id its server-side session.
bool connectFrom(ServerFixture& fixture, FrameClient& client, const QString& local, int* id)
{
    const QSet<int> before = sessionIds(fixture);
    if (!client.connectTo(fixture.port, QHostAddress(kHolderAddress), QHostAddress(local)))
        return false;
    if (!QTest::qWaitFor([&] { return sessionIds(fixture).size() == before.size() + 1; }, 5000))
        return false;
    const QSet<int> added = sessionIds(fixture) - before;
    *id = added.isEmpty() ? 0 : *added.begin();
    return *id != 0;
}
}

Q_DECLARE_METATYPE(Outcome)

class tst_Takeover : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void claimOfAHeldName_data();
    void claimOfAHeldName();
    void serverStoppedInsideTheTakeover();
};

void tst_Takeover::claimOfAHeldName_data()
{
    QTest::addColumn<bool>("takeover");   // "claim_takeover"
    QTest::addColumn<bool>("secret");     // alice has a secret in "secrets"
    QTest::addColumn<QString>("from");    // the new connection's address, or kOwnConnection
    QTest::addColumn<QJsonValue>("offered");
    QTest::addColumn<bool>("identify");   // the claim is an identify, else a heartbeat
    QTest::addColumn<bool>("lockedOut");  // `from` is locked out before the claim
    QTest::addColumn<Outcome>("outcome");

    const QJsonValue none = QJsonValue(QJsonValue::Undefined);
    const QJsonValue right = QJsonValue(kAliceSecret);
    const QJsonValue wrong = QJsonValue(QStringLiteral("guess"));
    const QString same = kHolderAddress;
    const QString other = QStringLiteral("127.0.0.2");

    QTest::newRow("off, same address") << false << false << same << none << false << false << Outcome::TurnedAway;
    QTest::newRow("off, right secret") << false << true << other << right << false << false << Outcome::TurnedAway;
    QTest::newRow("off, identify") << false << false << same << none << true << false << Outcome::TurnedAway;
    QTest::newRow("no secret, same address") << true << false << same << none << false << false << Outcome::TakenOver;
    QTest::newRow("no secret, same address, identify")
        << true << false << same << none << true << false << Outcome::TakenOver;
    QTest::newRow("no secret, other address") << true << false << other << none << false << false << Outcome::TurnedAway;
    QTest::newRow("no secret, other address, identify")
        << true << false << other << none << true << false << Outcome::TurnedAway;
    QTest::newRow("right secret, other address") << true << true << other << right << false << false << Outcome::TakenOver;
    QTest::newRow("right secret, other address, identify")
        << true << true << other << right << true << false << Outcome::TakenOver;
    QTest::newRow("wrong secret, same address") << true << true << same << wrong << false << false << Outcome::Failed;
    QTest::newRow("no secret given, same address") << true << true << same << none << false << false << Outcome::Failed;
    QTest::newRow("wrong secret, other address, identify")
        << true << true << other << wrong << true << false << Outcome::Failed;
    QTest::newRow("right secret, locked-out address")
        << true << true << other << right << false << true << Outcome::Unjudged;
    QTest::newRow("no secret, same address locked out")
        << true << false << same << none << false << true << Outcome::Unjudged;
    QTest::newRow("the holder's own connection")
        << true << false << kOwnConnection << none << false << false << Outcome::Refreshed;
    QTest::newRow("the holder's own connection, identify")
        << true << true << kOwnConnection << right << true << false << Outcome::Refreshed;
}

void tst_Takeover::claimOfAHeldName()
{
    QFETCH(bool, takeover);
    QFETCH(bool, secret);
    QFETCH(QString, from);
    QFETCH(QJsonValue, offered);
    QFETCH(bool, identify);
    QFETCH(bool, lockedOut);
    QFETCH(Outcome, outcome);

    ServerFixture::Options options;
    options.captureLog = true;
    options.config.insert("claim_takeover", takeover);
    // One failure locks its address out.
    options.config.insert("max_claim_failures", 1);
    if (secret)
        options.config.insert("secrets", QJsonObject{{"alice", kAliceSecret}});
    ServerFixture fixture(options);
    QVERIFY(fixture.tcp().isListening());
    const ClaimThrottle& throttle = fixture.tcp().presence().claimThrottle();
    const ClientRegistry& registry = fixture.tcp().presence().registry();

    // alice is online through her first connection, from 127.0.0.1.
    FrameClient holder;
    int holderId = 0;
    QVERIFY(connectFrom(fixture, holder, kHolderAddress, &holderId));
    holder.send(claim(false, secret ? QJsonValue(kAliceSecret) : QJsonValue(QJsonValue::Undefined)));
    QTRY_COMPARE(registry.sessionOf("alice"), holderId);
    QCOMPARE(fixture.host.clients(RecordingHost::Online), QStringList{"alice"});

    FrameClient locker;
    if (lockedOut) {
        QVERIFY(locker.connectTo(fixture.port, QHostAddress(kHolderAddress), QHostAddress(from)));
        locker.send(QJsonObject{{"heartbeat", 1}, {"client_name", "nobody"}});
        QTRY_COMPARE(throttle.failures(), 1);
    }

    FrameClient fresh;
    const bool own = from == kOwnConnection;
    FrameClient& claimant = own ? holder : fresh;
    int claimantId = holderId;
    if (!own)
        QVERIFY(connectFrom(fixture, fresh, from, &claimantId));
    claimant.send(claim(identify, offered));
    if (outcome == Outcome::Refreshed)
        claimant.send(QJsonObject{{"text", "after the claim"}});

    // Wait for each outcome's own sign; every other count is checked after.
    const bool taken = outcome == Outcome::TakenOver;
    switch (outcome) {
    case Outcome::TakenOver:
        QVERIFY(holder.waitForDisconnected());
        QTRY_COMPARE(registry.sessionOf("alice"), claimantId);
        if (identify)
            QTRY_COMPARE(fixture.host.count(RecordingHost::Message), 1);
        break;
    case Outcome::TurnedAway:
        QVERIFY(fresh.waitForDisconnected());
        break;
    case Outcome::Failed:
        QTRY_COMPARE(throttle.failures(), 1);
        break;
    case Outcome::Unjudged:
        QTRY_COMPARE(throttle.refused(), 1);
        break;
    case Outcome::Refreshed:
        QTRY_COMPARE(fixture.host.count(RecordingHost::Message), identify ? 2 : 1);
        break;
    }

    // Who holds the name now, and the host's view of it.
    QCOMPARE(registry.sessionOf("alice"), taken ? claimantId : holderId);
    QCOMPARE(fixture.host.clients(RecordingHost::Offline), taken ? QStringList{"alice"} : QStringList());
    // A taken-over name comes online as a fresh claim would: a heartbeat
    // tells the host, an identify does not (it reaches OnMessage instead).
    QCOMPARE(fixture.host.clients(RecordingHost::Online),
             taken && !identify ? QStringList({"alice", "alice"}) : QStringList{"alice"});
    if (taken) {
        QList<RecordingHost::Kind> order;
        for (const RecordingHost::Event& event : fixture.host.events) {
            if (event.kind != RecordingHost::Message)
                order << event.kind;
        }
        QCOMPARE(order, identify ? QList<RecordingHost::Kind>({RecordingHost::Online, RecordingHost::Offline})
                                 : QList<RecordingHost::Kind>({RecordingHost::Online, RecordingHost::Offline,
                                                               RecordingHost::Online}));
        const ClientInfo offline = fixture.host.ofKind(RecordingHost::Offline).first().info;
        QCOMPARE(offline.sessionId, 0);
        QCOMPARE(offline.status, 0);
        QVERIFY(!fixture.tcp().sessions().contains(holderId));
        // The new connection is a claimed one: full-size frames, no claim timeout.
        QVERIFY(fixture.tcp().sessions().value(claimantId)->isClaimed());
    }
    const int messages = outcome == Outcome::Refreshed ? (identify ? 2 : 1) : (taken && identify ? 1 : 0);
    QCOMPARE(fixture.host.count(RecordingHost::Message), messages);
    for (const RecordingHost::Event& event : fixture.host.ofKind(RecordingHost::Message)) {
        QCOMPARE(event.client, QStringLiteral("alice"));
        QVERIFY(!event.message->body.contains(QStringLiteral("client_secret")));
    }
    QCOMPARE(throttle.failures(), (lockedOut ? 1 : 0) + (outcome == Outcome::Failed ? 1 : 0));
    QCOMPARE(throttle.refused(), outcome == Outcome::Unjudged ? 1 : 0);
    QCOMPARE(holder.isConnected(), !taken);
    QCOMPARE(fresh.isConnected(), !own && outcome != Outcome::TurnedAway);

    // The host's messages for alice go to whichever connection holds her.
    ZQ_PROTOCOL_MESSAGE toAlice;
    toAlice.body = QJsonObject{{"for", "alice"}};
    fixture.server->ISendMessage(QStringLiteral("alice"), toAlice);
    FrameClient& reached = taken ? fresh : holder;
    QVERIFY(reached.waitForMessages(1));
    QCOMPARE(reached.messages.last().value(QStringLiteral("for")).toString(), QStringLiteral("alice"));

    // One warning names the takeover, and no other line is new.
    QCOMPARE(takeoverWarnings(fixture), taken ? 1 : 0);
    if (taken)
        QCOMPARE(fixture.log().count(QtWarningMsg,
                                     QStringLiteral("QNetTcpServer::slotMsgReceived \n Client \"alice\" taken over "
                                                    "by connection %1 from \"%2\" ; closing its connection %3 from "
                                                    "\"127.0.0.1\"").arg(claimantId).arg(from).arg(holderId)),
                 1);
    QCOMPARE(fixture.log().countType(QtCriticalMsg), 0);
}

// The host stops the server from inside the old client's OnClientOffline:
// the new connection has gone with all the others, so the name must not
// come online through it.
void tst_Takeover::serverStoppedInsideTheTakeover()
{
    ServerFixture::Options options;
    options.captureLog = true;
    options.config.insert("claim_takeover", true);
    ServerFixture fixture(options);
    const ClientRegistry& registry = fixture.tcp().presence().registry();

    FrameClient holder;
    int holderId = 0;
    QVERIFY(connectFrom(fixture, holder, kHolderAddress, &holderId));
    holder.send(claim(false, QJsonValue(QJsonValue::Undefined)));
    QTRY_COMPARE(registry.sessionOf("alice"), holderId);

    fixture.host.onClientOffline = [&](const ClientInfo&) { fixture.server->IStopServer(); };
    FrameClient fresh;
    int freshId = 0;
    QVERIFY(connectFrom(fixture, fresh, kHolderAddress, &freshId));
    fresh.send(claim(false, QJsonValue(QJsonValue::Undefined)));
    QVERIFY(holder.waitForDisconnected());
    QVERIFY(fresh.waitForDisconnected());

    QCOMPARE(registry.sessionOf("alice"), 0);
    QCOMPARE(registry.clients().value("alice").status, 0);
    QVERIFY(registry.namesOf(freshId).isEmpty());
    QVERIFY(fixture.tcp().sessions().isEmpty());
    QCOMPARE(fixture.host.clients(RecordingHost::Online), QStringList{"alice"});
    QCOMPARE(fixture.host.clients(RecordingHost::Offline), QStringList{"alice"});
    QCOMPARE(takeoverWarnings(fixture), 1);
}

QTEST_GUILESS_MAIN(tst_Takeover)
#include "tst_takeover.moc"
