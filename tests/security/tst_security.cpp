// Client secrets and data tickets: claims with and without the right secret,
// what the host and the log get to see, and data connections that race the
// real client for its transfer, with the options on and, to show what they
// stop, off.
#include "nativesocket.h"
#include "dataclient.h"
#include "frameclient.h"
#include "logcapture.h"
#include "serverfixture.h"
#include "testdata.h"
#include "datasession/dataticketgate.h"
#include "datasession/zqclientdatasession.h"
#include "protocol/secrettext.h"
#include "server/claimthrottle.h"
#include "servertestaccess.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonDocument>
#include <QtCore/QPointer>
#include <QtNetwork/QTcpServer>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

namespace {
const QString kAliceSecret = QStringLiteral("alice-0f3c-correct horse");
const QString kBobSecret = QStringLiteral("bob-77e1-battery staple");

QJsonObject secretsConfig()
{
    return QJsonObject{{"secrets", QJsonObject{{"alice", kAliceSecret}, {"bob", kBobSecret}}}};
}

QJsonObject heartbeat(const QString& name, const QJsonValue& secret)
{
    QJsonObject body{{"heartbeat", 1}, {"client_name", name}, {"client_ip", "127.0.0.1"},
                     {"server_ip", "127.0.0.1"}};
    if (!secret.isUndefined())
        body.insert(QStringLiteral("client_secret"), secret);
    return body;
}

QJsonObject identify(const QString& name, const QJsonValue& secret)
{
    QJsonObject body{{"identify", name}};
    if (!secret.isUndefined())
        body.insert(QStringLiteral("client_secret"), secret);
    return body;
}

bool isOnline(ServerFixture& fixture, const QString& name)
{
    return fixture.server->IGetClients().value(name).status == 3;
}

int unknownClientWarnings(ServerFixture& fixture)
{
    return fixture.log().count(QtWarningMsg,
                               QStringLiteral("QNetTcpServer::slotMsgReceived \n Unknown client with IP: \"127.0.0.1\""));
}

// The live data session of a fixture with exactly one.
zqClientDataSession* onlySession(ServerFixture& fixture)
{
    const auto sessions = fixture.tcp().dataSessions();
    return sessions.size() == 1 ? sessions.first().session : nullptr;
}

int waitingAtGates(ServerFixture& fixture)
{
    int waiting = 0;
    for (const zqClientDataSession* session : fixture.tcp().findChildren<zqClientDataSession*>())
        waiting += ServerTestAccess::ticketGate(*session).candidates();
    return waiting;
}

bool anyLineContains(const LogCapture& log, const QString& text)
{
    for (const LogCapture::Line& line : log.lines()) {
        if (line.text.contains(text))
            return true;
    }
    return false;
}
}

class tst_Security : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void heartbeatClaim_data();
    void heartbeatClaim();
    void identifyClaim_data();
    void identifyClaim();
    void secretStaysInside();
    void ticketForm();
    void racingPeer_data();
    void racingPeer();
    void badTicket_data();
    void badTicket();
    void candidateFlood();
    void candidateReadsOnlyItsTicket_data();
    void candidateReadsOnlyItsTicket();
    void freedWithCandidatesWaiting();
    void claimLockout_data();
    void claimLockout();
    void claimSourcesBounded();
    void claimSourceOf_data();
    void claimSourceOf();
};

// A heartbeat of a listed client comes online only with the right secret;
// anything else is the unknown-client case: its warning, nothing else.
void tst_Security::heartbeatClaim_data()
{
    QTest::addColumn<bool>("secrets");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QJsonValue>("secret");
    QTest::addColumn<bool>("online");

    const QJsonValue missing = QJsonValue(QJsonValue::Undefined);
    QTest::newRow("right") << true << "alice" << QJsonValue(kAliceSecret) << true;
    QTest::newRow("missing") << true << "alice" << missing << false;
    QTest::newRow("wrong") << true << "alice" << QJsonValue(QStringLiteral("guess")) << false;
    QTest::newRow("another client's") << true << "alice" << QJsonValue(kBobSecret) << false;
    QTest::newRow("prefix") << true << "alice" << QJsonValue(kAliceSecret.left(kAliceSecret.size() - 1)) << false;
    QTest::newRow("longer") << true << "alice" << QJsonValue(kAliceSecret + QLatin1Char('x')) << false;
    QTest::newRow("empty") << true << "alice" << QJsonValue(QString()) << false;
    QTest::newRow("a number") << true << "alice" << QJsonValue(12345) << false;
    QTest::newRow("null") << true << "alice" << QJsonValue(QJsonValue::Null) << false;
    // Without the key, names are taken on trust as before.
    QTest::newRow("not configured, missing") << false << "alice" << missing << true;
    QTest::newRow("not configured, wrong") << false << "alice" << QJsonValue(QStringLiteral("guess")) << true;
}

void tst_Security::heartbeatClaim()
{
    QFETCH(bool, secrets);
    QFETCH(QString, name);
    QFETCH(QJsonValue, secret);
    QFETCH(bool, online);

    ServerFixture::Options options;
    options.captureLog = true;
    if (secrets)
        options.config = secretsConfig();
    ServerFixture fixture(options);
    QVERIFY(fixture.tcp().isListening());

    FrameClient client;
    QVERIFY(client.connectTo(fixture.port));
    client.send(heartbeat(name, secret));
    // Either outcome is waited for by its own sign, then the other is checked.
    if (online)
        QTRY_VERIFY(isOnline(fixture, name));
    else
        QTRY_COMPARE(unknownClientWarnings(fixture), 1);
    QCOMPARE(isOnline(fixture, name), online);
    QCOMPARE(fixture.host.clients(RecordingHost::Online), online ? QStringList{name} : QStringList());
    QCOMPARE(unknownClientWarnings(fixture), online ? 0 : 1);
    QCOMPARE(fixture.host.count(RecordingHost::Message), 0);
    QVERIFY(client.isConnected());
}

// bob's connection names itself alice: with secrets it must know alice's,
// or alice's messages would go to bob and bob's reach the host as alice's.
void tst_Security::identifyClaim_data()
{
    QTest::addColumn<bool>("secrets");
    QTest::addColumn<QJsonValue>("secret");
    QTest::addColumn<bool>("claimed");

    const QJsonValue missing = QJsonValue(QJsonValue::Undefined);
    QTest::newRow("right") << true << QJsonValue(kAliceSecret) << true;
    QTest::newRow("missing") << true << missing << false;
    QTest::newRow("wrong") << true << QJsonValue(QStringLiteral("guess")) << false;
    QTest::newRow("bob's own") << true << QJsonValue(kBobSecret) << false;
    QTest::newRow("an object") << true << QJsonValue(QJsonObject{{"alice", kAliceSecret}}) << false;
    QTest::newRow("not configured") << false << missing << true;
}

void tst_Security::identifyClaim()
{
    QFETCH(bool, secrets);
    QFETCH(QJsonValue, secret);
    QFETCH(bool, claimed);

    ServerFixture::Options options;
    options.captureLog = true;
    if (secrets)
        options.config = secretsConfig();
    ServerFixture fixture(options);

    FrameClient bob;
    QVERIFY(bob.connectTo(fixture.port));
    bob.send(heartbeat(QStringLiteral("bob"), secrets ? QJsonValue(kBobSecret) : QJsonValue(QJsonValue::Undefined)));
    QTRY_VERIFY(isOnline(fixture, QStringLiteral("bob")));
    bob.send(identify(QStringLiteral("alice"), secret));
    // A claim that stands makes the connection's records alice's; either
    // way the record reaches the host without a secret in it.
    QTRY_COMPARE(fixture.host.count(RecordingHost::Message), 1);
    const RecordingHost::Event record = fixture.host.ofKind(RecordingHost::Message).first();
    QCOMPARE(record.client, claimed ? QStringLiteral("alice") : QStringLiteral("bob"));
    QCOMPARE(record.message->body.value(QStringLiteral("identify")).toString(), QStringLiteral("alice"));
    QCOMPARE(record.message->body.contains(QStringLiteral("client_secret")), !secrets && !secret.isUndefined());

    QCOMPARE(isOnline(fixture, QStringLiteral("alice")), claimed);
    // The host's message for alice goes to bob only when the claim stood.
    ZQ_PROTOCOL_MESSAGE toAlice;
    toAlice.body = QJsonObject{{"for", "alice"}};
    fixture.server->ISendMessage(QStringLiteral("alice"), toAlice);
    ZQ_PROTOCOL_MESSAGE toBob;
    toBob.body = QJsonObject{{"for", "bob"}};
    fixture.server->ISendMessage(QStringLiteral("bob"), toBob);
    // Both go over bob's one connection in order: once bob's own has come,
    // alice's would have come before it.
    QVERIFY(bob.waitForMessages(claimed ? 2 : 1));
    QCOMPARE(bob.messages.size(), claimed ? 2 : 1);
    QCOMPARE(bob.messages.last().value(QStringLiteral("for")).toString(), QStringLiteral("bob"));
    QCOMPARE(fixture.log().countType(QtCriticalMsg), 0);
}

// The secret goes into no log line, at any level, and into no record the
// host gets; the start says once that it travels in clear.
void tst_Security::secretStaysInside()
{
    ServerFixture::Options options;
    options.captureLog = true;
    options.config = secretsConfig();
    ServerFixture fixture(options);
    QCOMPARE(fixture.log().countPrefix(QtWarningMsg,
                                       QStringLiteral("QNetServer::IStartServer \n client secrets are configured "
                                                      "without TLS")), 1);

    FrameClient alice;
    QVERIFY(alice.connectTo(fixture.port));
    alice.send(heartbeat(QStringLiteral("alice"), kAliceSecret));
    QTRY_VERIFY(isOnline(fixture, QStringLiteral("alice")));
    alice.send(identify(QStringLiteral("alice"), kAliceSecret));
    // A wrong guess that is almost the secret is not echoed either.
    FrameClient mallory;
    QVERIFY(mallory.connectTo(fixture.port));
    mallory.send(heartbeat(QStringLiteral("bob"), kBobSecret + QStringLiteral("!")));
    // Any record with the key loses it, an upload request's too.
    alice.send(QJsonObject{{"text", "hello"}, {"client_secret", kAliceSecret}});
    const QByteArray payload = TestData::pattern(1000);
    alice.send(QJsonObject{{"request_data_sending", 1}, {"client_name", "alice"},
                           {"data_size", payload.size()}, {"client_secret", kAliceSecret}});
    QVERIFY(alice.waitForMessages(1));
    const QJsonObject reply = alice.messages.first();
    QCOMPARE(reply.value(QStringLiteral("accept_data_sending")).toInt(), 1);
    DataClient data;
    QVERIFY(data.connectTo(quint16(reply.value(QStringLiteral("server_port")).toInt())));
    data.send(payload);
    data.socket.disconnectFromHost();
    QTRY_COMPARE(fixture.host.count(RecordingHost::DataReceived), 1);
    QCOMPARE(*fixture.host.ofKind(RecordingHost::DataReceived).first().data, payload);
    QTRY_COMPARE(fixture.host.count(RecordingHost::Message), 2);
    QTRY_VERIFY(unknownClientWarnings(fixture) == 1);

    for (const RecordingHost::Event& event : qAsConst(fixture.host.events)) {
        if (event.message) {
            QVERIFY2(!event.message->body.contains(QStringLiteral("client_secret")),
                     QJsonDocument(event.message->body).toJson().constData());
        }
    }
    fixture.free();
    QVERIFY(fixture.log().lines().size() > 0);
    for (const QString& secret : {kAliceSecret, kBobSecret, QString(kBobSecret + QStringLiteral("!"))})
        QVERIFY2(!anyLineContains(fixture.log(), secret.left(8)), qPrintable(secret.left(8)));
}

void tst_Security::ticketForm()
{
    QSet<QByteArray> seen;
    for (int i = 0; i < 64; ++i) {
        const QByteArray ticket = SecretText::newTicket();
        QVERIFY2(SecretText::isTicket(ticket), ticket.constData());
        seen.insert(ticket);
    }
    QCOMPARE(seen.size(), 64);
    QVERIFY(!SecretText::isTicket(QByteArray(31, 'a')));
    QVERIFY(!SecretText::isTicket(QByteArray(32, 'A')));
    QVERIFY(!SecretText::isTicket(QByteArray(32, 'g')));
    QVERIFY(SecretText::equal("abc", "abc"));
    QVERIFY(!SecretText::equal("abc", "abd"));
    QVERIFY(!SecretText::equal("abc", "abcd"));
}

// Another process of the client's own address connects to the data port
// before the client. With tickets it gets nothing and injects nothing, and
// the client's transfer goes through byte-exact; without them the port is
// the other's: it takes the offer, or its bytes become the upload.
void tst_Security::racingPeer_data()
{
    QTest::addColumn<bool>("tickets");
    QTest::addColumn<bool>("upload");
    QTest::addColumn<QByteArray>("racerSends");

    const QByteArray forged = TestData::pattern(5000, 7);
    QTest::newRow("tickets, upload, racer injects") << true << true << forged;
    QTest::newRow("tickets, upload, racer silent") << true << true << QByteArray();
    QTest::newRow("tickets, offer, racer silent") << true << false << QByteArray();
    QTest::newRow("tickets, offer, racer sends a guess") << true << false << QByteArray(32, '0');
    QTest::newRow("no tickets, upload, racer injects") << false << true << forged;
    QTest::newRow("no tickets, offer, racer silent") << false << false << QByteArray();
}

void tst_Security::racingPeer()
{
    QFETCH(bool, tickets);
    QFETCH(bool, upload);
    QFETCH(QByteArray, racerSends);

    ServerFixture::Options options;
    options.captureLog = true;
    if (tickets)
        options.config = QJsonObject{{"data_tickets", true}};
    ServerFixture fixture(options);
    FrameClient alice;
    QVERIFY(fixture.online(alice, QStringLiteral("alice")));

    const QByteArray payload = TestData::pattern(upload ? 5000 : 300000, 3);
    if (upload) {
        alice.send(QJsonObject{{"request_data_sending", 1}, {"client_name", "alice"},
                               {"data_size", payload.size()}});
    } else {
        ZQ_PROTOCOL_MESSAGE offer;
        offer.body = QJsonObject{{"name", "file"}};
        fixture.server->ISendBinaryData(QStringLiteral("alice"), offer, payload);
    }
    QVERIFY(alice.waitForMessages(1));
    const QJsonObject announce = alice.messages.first();
    const quint16 port = quint16(announce.value(QStringLiteral("server_port")).toInt());
    const QByteArray ticket = announce.value(QStringLiteral("data_ticket")).toString().toLatin1();
    QCOMPARE(SecretText::isTicket(ticket), tickets);
    QCOMPARE(announce.contains(QStringLiteral("data_ticket")), tickets);
    // An offer may be over, and its session gone, soon after the ticket.
    const QPointer<zqClientDataSession> session = onlySession(fixture);
    QVERIFY(session);

    DataClient racer;
    QVERIFY(racer.connectTo(port, QHostAddress::LocalHost));
    if (!racerSends.isEmpty())
        racer.send(racerSends);
    if (upload && !racerSends.isEmpty())
        racer.socket.disconnectFromHost();

    if (!tickets) {
        // The attack works: what the options are for.
        if (upload) {
            QTRY_COMPARE(fixture.host.count(RecordingHost::DataReceived), 1);
            QCOMPARE(fixture.host.ofKind(RecordingHost::DataReceived).first().client, QStringLiteral("alice"));
            QCOMPARE(*fixture.host.ofKind(RecordingHost::DataReceived).first().data, racerSends);
        } else {
            QTRY_COMPARE(racer.bytes.size(), payload.size());
            QCOMPARE(TestData::sha256(racer.bytes), TestData::sha256(payload));
            QTRY_COMPARE(fixture.host.count(RecordingHost::DataSendEnd), 1);
        }
        return;
    }

    // The racer waits at the gate (silent) or has been turned away.
    if (racerSends.isEmpty())
        QTRY_COMPARE(ServerTestAccess::ticketGate(*session).candidates(), 1);
    else
        QVERIFY(racer.waitGone());

    DataClient real;
    QVERIFY(real.connectTo(port, QHostAddress::LocalHost));
    real.send(ticket);
    // Once the client is in, the port is closed: nobody else even waits in
    // its queue. (An upload's session lasts until its payload has come.)
    QTRY_VERIFY(!session || (ServerTestAccess::ticketGate(*session).candidates() == 0 && session->serverPort() == 0));
    QVERIFY(!upload || session);
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(!late.waitForConnected(2000));
    if (upload) {
        real.send(payload);
        real.socket.disconnectFromHost();
    }

    QVERIFY(racer.waitGone());
    QCOMPARE(racer.bytes.size(), 0);
    if (upload) {
        QTRY_COMPARE(fixture.host.count(RecordingHost::DataReceived), 1);
        QCOMPARE(TestData::sha256(*fixture.host.ofKind(RecordingHost::DataReceived).first().data),
                 TestData::sha256(payload));
    } else {
        QTRY_COMPARE(real.bytes.size(), payload.size());
        QCOMPARE(TestData::sha256(real.bytes), TestData::sha256(payload));
        QTRY_COMPARE(fixture.host.count(RecordingHost::DataSendEnd), 1);
    }
    QTRY_VERIFY(fixture.settled());
    QCOMPARE(fixture.host.count(RecordingHost::DataReceived), upload ? 1 : 0);
    QCOMPARE(fixture.log().countPrefix(QtWarningMsg, QStringLiteral("DataTicketGate::refuse")),
             racerSends.isEmpty() ? 0 : 1);
}

// Each way a data connection fails its ticket closes it with a warning, and
// the session goes on waiting: the client still uploads after it.
void tst_Security::badTicket_data()
{
    QTest::addColumn<int>("form");
    QTest::addColumn<QString>("reason");

    enum { Wrong, Upper, Short, ShortSilent, Late };
    QTest::newRow("wrong") << int(Wrong) << "its first 32 bytes are not the data ticket";
    QTest::newRow("upper case") << int(Upper) << "its first 32 bytes are not the data ticket";
    QTest::newRow("short, then closed") << int(Short) << "it closed before it sent the data ticket";
    QTest::newRow("short, then silent") << int(ShortSilent) << "it sent no data ticket in time";
    QTest::newRow("late") << int(Late) << "it sent no data ticket in time";
}

void tst_Security::badTicket()
{
    QFETCH(int, form);
    QFETCH(QString, reason);
    enum { Wrong, Upper, Short, ShortSilent, Late };

    ServerFixture::Options options;
    options.captureLog = true;
    options.config = QJsonObject{{"data_tickets", true}, {"data_ticket_timeout_ms", 300}};
    ServerFixture fixture(options);
    FrameClient alice;
    QVERIFY(fixture.online(alice, QStringLiteral("alice")));
    const QByteArray payload = TestData::pattern(4000, 11);
    alice.send(QJsonObject{{"request_data_sending", 1}, {"client_name", "alice"}, {"data_size", payload.size()}});
    QVERIFY(alice.waitForMessages(1));
    const quint16 port = quint16(alice.messages.first().value(QStringLiteral("server_port")).toInt());
    const QByteArray ticket = alice.messages.first().value(QStringLiteral("data_ticket")).toString().toLatin1();
    QVERIFY(SecretText::isTicket(ticket));

    DataClient bad;
    QVERIFY(bad.connectTo(port, QHostAddress::LocalHost));
    QByteArray wrong = ticket;
    wrong[31] = wrong.at(31) == '0' ? '1' : '0';
    // The wrong forms send nothing past their 32 bytes: a close with bytes
    // left unread is a reset, which Wine does not always report to the peer.
    switch (form) {
    case Wrong:
        bad.send(wrong);
        break;
    case Upper:
        bad.send(ticket.toUpper());
        break;
    case Short:
        bad.send(ticket.left(16));
        bad.socket.disconnectFromHost();
        break;
    case ShortSilent:
        bad.send(ticket.left(31));
        break;
    case Late: {
        // The right ticket, once the gate has given up on the connection.
        QTRY_COMPARE(fixture.log().countPrefix(QtWarningMsg, QStringLiteral("DataTicketGate::refuse")), 1);
        if (bad.socket.state() == QAbstractSocket::ConnectedState)
            bad.send(ticket + payload);
        break;
    }
    }
    QVERIFY(bad.waitGone());
    QTRY_COMPARE(fixture.log().count(QtWarningMsg, QStringLiteral("DataTicketGate::refuse \n Refused data "
                                                                  "connection from \"127.0.0.1\" : %1").arg(reason)), 1);
    QCOMPARE(fixture.host.count(RecordingHost::DataReceived), 0);
    QVERIFY(onlySession(fixture));

    DataClient real;
    QVERIFY(real.connectTo(port, QHostAddress::LocalHost));
    real.send(ticket + payload);
    real.socket.disconnectFromHost();
    QTRY_COMPARE(fixture.host.count(RecordingHost::DataReceived), 1);
    QCOMPARE(*fixture.host.ofKind(RecordingHost::DataReceived).first().data, payload);
    QTRY_VERIFY(fixture.settled());
}

// A crowd of silent connections holds at most max_ticket_candidates places;
// each newcomer over it pushes out the oldest, and the client still gets in.
void tst_Security::candidateFlood()
{
    ServerFixture::Options options;
    options.captureLog = true;
    options.config = QJsonObject{{"data_tickets", true}, {"max_ticket_candidates", 4}};
    ServerFixture fixture(options);
    ServerTestAccess::setLogInterval(fixture.tcp(), 0);
    FrameClient alice;
    QVERIFY(fixture.online(alice, QStringLiteral("alice")));
    ZQ_PROTOCOL_MESSAGE offer;
    offer.body = QJsonObject{{"name", "file"}};
    const QByteArray payload = TestData::pattern(20000, 5);
    fixture.server->ISendBinaryData(QStringLiteral("alice"), offer, payload);
    QVERIFY(alice.waitForMessages(1));
    const quint16 port = quint16(alice.messages.first().value(QStringLiteral("server_port")).toInt());
    const QByteArray ticket = alice.messages.first().value(QStringLiteral("data_ticket")).toString().toLatin1();
    zqClientDataSession* session = onlySession(fixture);
    QVERIFY(session);

    std::vector<std::unique_ptr<DataClient>> crowd;
    for (int i = 0; i < 12; ++i) {
        crowd.push_back(std::make_unique<DataClient>());
        QVERIFY(crowd.back()->connectTo(port, QHostAddress::LocalHost));
        QVERIFY(ServerTestAccess::ticketGate(*session).candidates() <= 4);
    }
    QTRY_COMPARE(fixture.log().countPrefix(QtWarningMsg, QStringLiteral("DataTicketGate::refuse")), 8);
    QCOMPARE(ServerTestAccess::ticketGate(*session).candidates(), 4);
    for (int i = 0; i < 8; ++i)
        QVERIFY(crowd.at(size_t(i))->waitGone());

    DataClient real;
    QVERIFY(real.connectTo(port, QHostAddress::LocalHost));
    real.send(ticket);
    QTRY_COMPARE(real.bytes.size(), payload.size());
    QCOMPARE(real.bytes, payload);
    for (const auto& peer : crowd) {
        QVERIFY(peer->waitGone());
        QCOMPARE(peer->bytes.size(), 0);
    }
    QTRY_COMPARE(fixture.host.count(RecordingHost::DataSendEnd), 1);
}

// A candidate's socket takes no more than a ticket's 32 bytes from the
// system until the gate has judged them, however much its peer sends at
// once: a refused one has buffered nothing of the rest, and an admitted one
// still gets every byte after its ticket.
void tst_Security::candidateReadsOnlyItsTicket_data()
{
    QTest::addColumn<bool>("ticketFirst");
    QTest::newRow("40000 bytes, then the ticket") << false;
    QTest::newRow("the ticket, then 40000 bytes") << true;
}

void tst_Security::candidateReadsOnlyItsTicket()
{
    QFETCH(bool, ticketFirst);
    if (NativeSocket::underWine())
        QSKIP("under Wine a candidate's first read brings all 40032 bytes sent, past its 32-byte read "
              "buffer (docs/windows.md)");
    const QByteArray ticket = SecretText::newTicket();
    const QByteArray rest = TestData::pattern(40000, 3);

    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, listener.serverPort());
    QVERIFY(listener.waitForNewConnection(5000));
    QPointer<QTcpSocket> socket = listener.nextPendingConnection();
    QVERIFY(socket);
    QVERIFY(peer.waitForConnected(5000));

    DataTicketGate gate;
    gate.setTicket(ticket);
    QPointer<QTcpSocket> admitted;
    QByteArray afterTicket;
    connect(&gate, &DataTicketGate::admitted, this, [&](QTcpSocket* in) { admitted = in; });
    // Connected before the gate's own slot, so it sees each read before the
    // gate does; what a refused socket reads before it is gone (under Wine
    // its close comes a turn later) no longer counts.
    qint64 mostBuffered = 0;
    connect(socket.data(), &QTcpSocket::readyRead, this, [&] {
        if (admitted)
            afterTicket += socket->readAll();
        else if (gate.candidates() > 0)
            mostBuffered = qMax(mostBuffered, socket->bytesAvailable());
    });
    gate.offer(socket);
    QCOMPARE(gate.candidates(), 1);

    peer.write(ticketFirst ? ticket + rest : rest + ticket);
    QVERIFY(peer.waitForBytesWritten(5000));
    if (ticketFirst) {
        QTRY_VERIFY(admitted);
        QCOMPARE(admitted.data(), socket.data());
        afterTicket += socket->readAll();
        QTRY_COMPARE(afterTicket.size(), rest.size());
        QCOMPARE(afterTicket, rest);
        delete socket.data();
    } else {
        QTRY_VERIFY(!socket);
        QVERIFY(!admitted);
    }
    QCOMPARE(gate.candidates(), 0);
    QVERIFY(mostBuffered > 0);
    QVERIFY2(mostBuffered <= SecretText::TicketLength,
             qPrintable(QStringLiteral("%1 bytes buffered before the ticket was checked").arg(mostBuffered)));
}

// The server goes while one transfer has its peer and another has
// connections waiting at its gate: every connection is closed, nothing is
// delivered, and nothing is left behind.
void tst_Security::freedWithCandidatesWaiting()
{
    ServerFixture::Options options;
    options.captureLog = true;
    options.config = QJsonObject{{"data_tickets", true}};
    ServerFixture fixture(options);
    FrameClient alice;
    QVERIFY(fixture.online(alice, QStringLiteral("alice")));
    alice.send(QJsonObject{{"request_data_sending", 1}, {"client_name", "alice"}, {"data_size", 100000}});
    ZQ_PROTOCOL_MESSAGE offer;
    offer.body = QJsonObject{{"name", "file"}};
    fixture.server->ISendBinaryData(QStringLiteral("alice"), offer, TestData::pattern(100000, 9));
    QVERIFY(alice.waitForMessages(2));
    QJsonObject upload = alice.messages.at(0);
    QJsonObject download = alice.messages.at(1);
    if (upload.contains(QStringLiteral("request_data_sending")))
        std::swap(upload, download);
    QCOMPARE(fixture.tcp().dataSessions().size(), 2);

    DataClient sending;
    QVERIFY(sending.connectTo(quint16(upload.value(QStringLiteral("server_port")).toInt()), QHostAddress::LocalHost));
    sending.send(upload.value(QStringLiteral("data_ticket")).toString().toLatin1() + TestData::pattern(5000, 1));
    std::vector<std::unique_ptr<DataClient>> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(std::make_unique<DataClient>());
        QVERIFY(waiting.back()->connectTo(quint16(download.value(QStringLiteral("server_port")).toInt()),
                                          QHostAddress::LocalHost));
    }
    QTRY_COMPARE(waitingAtGates(fixture), 3);

    fixture.free();
    QVERIFY(sending.waitGone());
    for (const auto& peer : waiting) {
        QVERIFY(peer->waitGone());
        QCOMPARE(peer->bytes.size(), 0);
    }
    QCOMPARE(fixture.host.count(RecordingHost::DataReceived), 0);
    QCOMPARE(fixture.host.count(RecordingHost::DataSendEnd), 0);
}


namespace {
const QString kLockoutLine = QStringLiteral("QNetTcpServer::slotMsgReceived \n ");

QList<QString> lockoutWarnings(ServerFixture& fixture)
{
    QList<QString> found;
    for (const LogCapture::Line& line : fixture.log().lines()) {
        if (line.type == QtWarningMsg && line.text.startsWith(kLockoutLine)
            && line.text.contains("failed client claims from"))
            found.append(line.text);
    }
    return found;
}

// One claim from `local`, on a connection of its own (kept open in *keep
// when given); true once the server has judged or refused it (its counters
// moved, or the claim brought a client online or reached the host).
bool claimFrom(ServerFixture& fixture, const QString& local, const QJsonObject& body,
               FrameClient* keep = nullptr)
{
    const ClaimThrottle& throttle = fixture.tcp().presence().claimThrottle();
    const qint64 before = throttle.failures() + throttle.refused();
    const int online = fixture.host.count(RecordingHost::Online);
    FrameClient own;
    FrameClient& client = keep ? *keep : own;
    if (!client.connectTo(fixture.port, QHostAddress::LocalHost, QHostAddress(local)))
        return false;
    client.send(body);
    // An identify reaches the host as a message once it claimed.
    const int messages = fixture.host.count(RecordingHost::Message);
    return QTest::qWaitFor([&] {
        return throttle.failures() + throttle.refused() > before
            || fixture.host.count(RecordingHost::Online) > online
            || fixture.host.count(RecordingHost::Message) > messages;
    }, 5000);
}
}

// Guessing from one address: after max_claim_failures failed claims its
// claims, even right ones, are refused unjudged until the lockout ends,
// with one warning; a client at another address is not held back, and the
// next lockout's warning counts the refusals of the one before.
void tst_Security::claimLockout_data()
{
    QTest::addColumn<bool>("useIdentify");
    QTest::newRow("heartbeat") << false;
    QTest::newRow("identify") << true;
}

void tst_Security::claimLockout()
{
    QFETCH(bool, useIdentify);
    const auto claimOf = [useIdentify](const QString& name, const QJsonValue& secret) {
        return useIdentify ? identify(name, secret) : heartbeat(name, secret);
    };
    const int lockoutMs = 2000;
    ServerFixture::Options options;
    options.captureLog = true;
    options.config = secretsConfig();
    options.config.insert("max_claim_failures", 3);
    options.config.insert("claim_lockout_ms", lockoutMs);
    ServerFixture fixture(options);
    ServerTestAccess::setLogInterval(fixture.tcp(), 0);
    const ClaimThrottle& throttle = fixture.tcp().presence().claimThrottle();
    const QString guesser = QStringLiteral("127.0.0.2");

    // Three failures: a wrong secret, none, and a name that is not configured.
    QElapsedTimer lockedAt;
    QVERIFY(claimFrom(fixture, guesser, claimOf("alice", QStringLiteral("guess 1"))));
    QVERIFY(claimFrom(fixture, guesser, claimOf("alice", QJsonValue(QJsonValue::Undefined))));
    QVERIFY(lockoutWarnings(fixture).isEmpty());
    QVERIFY(claimFrom(fixture, guesser, claimOf("nobody", QStringLiteral("guess 3"))));
    lockedAt.start();
    QCOMPARE(throttle.failures(), 3);
    QCOMPARE(lockoutWarnings(fixture),
             QList<QString>{kLockoutLine + QString("3 failed client claims from \"127.0.0.2\" ; its claims "
                                                   "are refused for %1 ms").arg(lockoutMs)});

    // Locked out: further guesses, and then the right secret, are not judged.
    for (int i = 0; i < 4; ++i)
        QVERIFY(claimFrom(fixture, guesser, claimOf("alice", QStringLiteral("guess %1").arg(4 + i))));
    QVERIFY(claimFrom(fixture, guesser, claimOf("alice", kAliceSecret)));
    QVERIFY2(lockedAt.elapsed() < lockoutMs, "too slow to see the lockout");
    QCOMPARE(throttle.failures(), 3);
    QCOMPARE(throttle.refused(), 5);
    QVERIFY(!isOnline(fixture, "alice"));
    QCOMPARE(lockoutWarnings(fixture).size(), 1);

    // Another address is not held back, and one failure of its own does not lock it.
    QVERIFY(claimFrom(fixture, "127.0.0.3", claimOf("alice", QStringLiteral("typo"))));
    QVERIFY(claimFrom(fixture, "127.0.0.3", claimOf("bob", kBobSecret)));
    QVERIFY(isOnline(fixture, "bob"));
    QCOMPARE(throttle.failures(), 4);
    QCOMPARE(throttle.refused(), 5);

    // Once the lockout is over, the right secret is judged and accepted.
    QTest::qWait(int(qMax<qint64>(0, lockoutMs - lockedAt.elapsed())) + 100);
    FrameClient alice;
    QVERIFY(claimFrom(fixture, guesser, claimOf("alice", kAliceSecret), &alice));
    QTRY_VERIFY(isOnline(fixture, "alice"));
    QCOMPARE(throttle.refused(), 5);

    // Three more failures lock the address again; the warning counts the
    // refusals of the lockout before.
    for (int i = 0; i < 3; ++i)
        QVERIFY(claimFrom(fixture, guesser, claimOf("bob", QStringLiteral("guess b%1").arg(i))));
    const QList<QString> warnings = lockoutWarnings(fixture);
    QCOMPARE(warnings.size(), 2);
    QCOMPARE(warnings.at(1), kLockoutLine + QString("3 failed client claims from \"127.0.0.2\" ; its claims are "
                                                    "refused for %1 ms ( 5 refused during its last lockout)")
                                                .arg(lockoutMs));
    QCOMPARE(throttle.sources(), 2);

    // alice's own connection, at the locked-out address, claims her name
    // again: it is judged, not refused. A message after it shows it was handled.
    const int messages = fixture.host.count(RecordingHost::Message);
    alice.send(claimOf("alice", kAliceSecret));
    alice.send({{"text", "still alice"}});
    QTRY_COMPARE(fixture.host.count(RecordingHost::Message), messages + (useIdentify ? 2 : 1));
    QCOMPARE(throttle.refused(), 5);
    QCOMPARE(throttle.failures(), 7);
    QVERIFY(isOnline(fixture, "alice"));
}

// The table of addresses is bounded: past max_claim_failure_sources the
// address whose last failure lies furthest back is forgotten.
void tst_Security::claimSourcesBounded()
{
    ServerFixture::Options options;
    options.captureLog = true;
    options.config = secretsConfig();
    options.config.insert("max_claim_failures", 1);
    options.config.insert("max_claim_failure_sources", 3);
    ServerFixture fixture(options);
    const ClaimThrottle& throttle = fixture.tcp().presence().claimThrottle();

    // Every failure locks its address out at once.
    for (int host = 2; host <= 7; ++host) {
        QVERIFY(claimFrom(fixture, QStringLiteral("127.0.0.%1").arg(host), heartbeat("alice", "guess")));
        QCOMPARE(throttle.sources(), qMin(host - 1, 3));
    }
    QCOMPARE(throttle.failures(), 6);
    // 127.0.0.7 is remembered and still locked out; 127.0.0.2 was forgotten.
    QVERIFY(claimFrom(fixture, "127.0.0.7", heartbeat("alice", kAliceSecret)));
    QCOMPARE(throttle.refused(), 1);
    QVERIFY(!isOnline(fixture, "alice"));
    QVERIFY(claimFrom(fixture, "127.0.0.2", heartbeat("alice", kAliceSecret)));
    QTRY_VERIFY(isOnline(fixture, "alice"));
    QCOMPARE(throttle.refused(), 1);
    QCOMPARE(throttle.sources(), 3);
}

void tst_Security::claimSourceOf_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("source");
    QTest::newRow("IPv4") << "127.0.0.2" << "127.0.0.2";
    QTest::newRow("IPv4-mapped") << "::ffff:127.0.0.2" << "127.0.0.2";
    QTest::newRow("IPv6, its /64") << "2001:db8:1:2:3:4:5:6" << "2001:db8:1:2::";
    QTest::newRow("IPv6 loopback") << "::1" << "::";
}

void tst_Security::claimSourceOf()
{
    QFETCH(QString, address);
    QFETCH(QString, source);
    QCOMPARE(ClaimThrottle::sourceOf(QHostAddress(address)), QHostAddress(source));
}

QTEST_GUILESS_MAIN(tst_Security)
#include "tst_security.moc"
