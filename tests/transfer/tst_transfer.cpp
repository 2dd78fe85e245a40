// Uploads and offers end to end: the control messages, the data ports, the
// host's notifications, the sweep of old sessions and freeing the library
// while transfers run.
#include "logcapture.h"
#include "nativesocket.h"
#include "testports.h"
#include "transferfixture.h"
#include "datasession/zqclientdatasession.h"
#include "protocol/zqmessage.h"
#include "servertestaccess.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QPointer>
#include <QtCore/QScopeGuard>
#include <QtNetwork/QTcpServer>
#include <QtTest/QtTest>

#include <memory>
#include <vector>

namespace {

// The log texts below are matched word for word, line breaks included, so rewording a message in
// the server also means changing it here.
const QString NoPortUpload = QStringLiteral("QNetTcpServer::slotMsgReceived \n could not get valid TCP port");
const QString NoPortOffer = QStringLiteral("QNetTcpServer::sendBinaryData \n could not get valid TCP port");
const QString Swept = QStringLiteral("QNetTcpServer::slotClearExpiredDataSess \n Force clear expired data session");
// Only the start of the warning, so dataPortRangeConfig() looks for it with countPrefix() and not
// with count().
const QString BadPortRange = QStringLiteral("QNetServer::QNetServer \n data_port_min and data_port_max must be");
const QString ListenTimeout = QStringLiteral("zqClientDataSession::slotListenTimeout");

// The message logged for one port that could not be bound. The allocation tests count it per port,
// which shows which ports were tried and that none was tried twice.
QString cannotListen(int port)
{
    return QStringLiteral("zqClientDataSession::begin \n Could not listen on port:  %1").arg(port);
}

// The note is a key the protocol does not need. upload() compares the body handed to the host with
// the whole request, so a server that dropped unknown keys would fail there.
QJsonObject uploadRequest(int size, const QString& name = QStringLiteral("alice"))
{
    return ZqMessage::uploadRequest(name, size, {{"note", "extra"}});
}

// The full reply to a granted upload. Tests compare it as a whole object, so an extra or renamed
// key fails them as surely as a wrong port.
QJsonObject accepted(int port)
{
    return {{"accept_data_sending", 1}, {"server_port", port}};
}

}   // namespace

// Qt Test runs the slots in the order declared here and calls a slot with the suffix _data first
// to fill the table for its namesake. Tests share no members: each one builds its own server and
// clients, so it can run alone, and numbers such as session ids start afresh in every row.
class tst_Transfer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void upload_data();
    void upload();
    void uploadRequestIgnored_data();
    void uploadRequestIgnored();
    void offer_data();
    void offer();
    void offerToAbsentClient_data();
    void offerToAbsentClient();
    void offerFailureNotified_data();
    void offerFailureNotified();
    void portAllocation_data();
    void portAllocation();
    void dataPortRangeConfig_data();
    void dataPortRangeConfig();
    void dataPortRange();
    void dataPortRangeExhausted_data();
    void dataPortRangeExhausted();
    void countersSurviveRestart();
    void highPortAnnounced();
    void sweep_data();
    void sweep();
    void sweepClosesLiveTransfer_data();
    void sweepClosesLiveTransfer();
    void dataAddressFollowsIp_data();
    void dataAddressFollowsIp();
    void dataConnectionFromOtherAddress();
    void freeDuringTransfer_data();
    void freeDuringTransfer();
};

// Sizes for upload(). The empty row matters because a transfer of no bytes still needs a data
// connection and still has to reach the host.
void tst_Transfer::upload_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("empty") << 0;
    QTest::newRow("5 bytes") << 5;
    // The addition binds tighter than the stream operator, so the value is 1048576 + 3 = 1048579,
    // which is no multiple of a power-of-two block size.
    QTest::newRow("1 MiB + 3") << (1 << 20) + 3;
}

// Follows one upload through its whole path: request on the control connection, reply with a port,
// bytes on a second connection to that port, and delivery to the host once the client has closed
// it.
void tst_Transfer::upload()
{
    QFETCH(int, size);
    ServerFixture f;
    FrameClient alice;
    QVERIFY(f.online(alice, "alice"));

    const QJsonObject request = uploadRequest(size);
    alice.send(request);
    QVERIFY(alice.waitForMessages(1));
    // f.base is the port counter before the first transfer. The server advances it before use, so
    // the first session listens on f.base + 1 and gets id 1.
    QCOMPARE(alice.messages.at(0), accepted(f.base + 1));
    QCOMPARE(f.tcp().dataSessionId(), qint64(1));
    QCOMPARE(f.tcp().dataSessions().keys(), QList<qint64>{1});

    DataClient data;
    QVERIFY(data.connectTo(quint16(f.base + 1)));
    const QByteArray bytes = pattern(size);
    data.send(bytes);
    // Qt writes out what is still queued before it closes the connection, so the server sees all
    // the bytes and then the end of the stream.
    data.socket.disconnectFromHost();

    QVERIFY(spinUntil([&] { return f.host.count(RecordingHost::DataReceived) == 1; }));
    const RecordingHost::Event event = f.host.ofKind(RecordingHost::DataReceived).at(0);
    QCOMPARE(event.client, QString("alice"));
    QCOMPARE(event.message->body, request);
    QVERIFY(*event.data == bytes);
    // Checked without another wait: the session must have left the table by the time the delivery
    // is noticed.
    QVERIFY(f.tcp().dataSessions().isEmpty());
    QCOMPARE(f.host.count(RecordingHost::Message), 0);   // the request itself is not passed on
    QCOMPARE(alice.messages.size(), 1);
}

// Requests whose name does not match the connection they arrive on. The last row leaves the name
// out altogether, although the connection itself is bound to bob.
void tst_Transfer::uploadRequestIgnored_data()
{
    QTest::addColumn<bool>("senderIsBob");
    QTest::addColumn<QJsonObject>("request");
    QTest::newRow("unbound connection names alice") << false << uploadRequest(5);
    QTest::newRow("bob's connection names alice") << true << uploadRequest(5);
    QTest::newRow("bob's connection names unconfigured carol") << true << uploadRequest(5, "carol");
    QTest::newRow("no client name") << true
                                    << QJsonObject{{"request_data_sending", 1}, {"data_size", 5}};
}

// Shows that a request under a wrong name has no effect at all: no reply to either client, no
// session, no port used and no log entry. As silence cannot be waited for, a later message on the
// same connection marks the moment to look.
void tst_Transfer::uploadRequestIgnored()
{
    QFETCH(bool, senderIsBob);
    QFETCH(QJsonObject, request);
    LogCapture log;
    ServerFixture f;
    FrameClient alice;
    QVERIFY(f.online(alice, "alice"));
    FrameClient other;
    if (senderIsBob)
        QVERIFY(f.online(other, "bob"));
    else
        QVERIFY(other.connectTo(f.port));

    other.send(request);
    // Frames of one connection are handled in order: once this reaches the
    // host, the request before it has been dealt with.
    other.heartbeat("bob");
    // In the unbound row it is the heartbeat just sent that gives the connection bob's name, so
    // the ping is reported as his in every row.
    other.send({{"ping", 1}});
    QVERIFY(QTest::qWaitFor([&] { return f.host.count(RecordingHost::Message) == 1; }));
    QCOMPARE(f.host.ofKind(RecordingHost::Message).at(0).client, QString("bob"));

    // An id still at 0 and a port counter still at f.base mean that the request was dropped before
    // a session was set up, not set up and then cancelled.
    QCOMPARE(f.tcp().dataSessionId(), qint64(0));
    QVERIFY(f.tcp().dataSessions().isEmpty());
    QCOMPARE(f.tcp().dataPort(), f.base);
    QCOMPARE(other.messages.size(), 0);
    QCOMPARE(alice.messages.size(), 0);
    QCOMPARE(log.countPrefix(QtWarningMsg, "QNetTcpServer"), 0);
    QCOMPARE(log.countPrefix(QtCriticalMsg, "zqClientDataSession"), 0);
}

// sendEnds is the number of DataSendEnd calls expected. An empty offer is fetched like the others,
// but its end is not reported to the host.
void tst_Transfer::offer_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("sendEnds");
    QTest::newRow("empty") << 0 << 0;
    // 8192 and 8193 lie on both sides of the 8 KiB mark, so the second needs one byte more than a
    // whole block of that size.
    QTest::newRow("8192") << 8192 << 1;
    QTest::newRow("8193") << 8193 << 1;
    QTest::newRow("3 MiB") << (3 << 20) << 1;
}

// The reverse of upload(): the host starts the transfer, the client learns the port from a control
// message and reads until the server closes the connection.
void tst_Transfer::offer()
{
    QFETCH(int, size);
    QFETCH(int, sendEnds);
    LogCapture log;
    ServerFixture f;
    FrameClient alice;
    QVERIFY(f.online(alice, "alice"));

    ZQ_PROTOCOL_MESSAGE message;
    // The first three keys carry values that the server must replace with its own; the note is the
    // host's and must survive. For the 8192 row, data_size goes from 999 to 8192 and server_port
    // from 1 to f.base + 1.
    message.body = {{"data_size", 999}, {"server_port", 1}, {"request_data_sending", "x"}, {"note", "mine"}};
    QByteArray bytes = pattern(size);
    // QByteArray shares its buffer until one side writes. Changing the first byte below detaches
    // bytes, so this copy keeps the pattern to compare with.
    const QByteArray original = bytes;
    f.server->ISendBinaryData("alice", message, bytes);
    if (size)
        bytes[0] = char(bytes.at(0) ^ 0x55);   // the session keeps what it was given

    QVERIFY(alice.waitForMessages(1));
    const QJsonObject expected{{"request_data_sending", 1}, {"server_port", f.base + 1},
                               {"data_size", size}, {"note", "mine"}};
    QCOMPARE(alice.messages.at(0), expected);
    // The call rewrites the caller's message in place, so the host can read the port from it as
    // soon as the call returns.
    QCOMPARE(message.body, expected);
    QVERIFY(message.length > 0);
    QCOMPARE(f.tcp().dataSessionId(), qint64(1));

    DataClient data;
    QVERIFY(data.connectTo(quint16(f.base + 1)));
    // The server closes the connection when everything has been sent, so its end is the sign that
    // the byte count is final.
    QVERIFY(data.waitGone());
    QCOMPARE(data.bytes.size(), size);
    QVERIFY(data.bytes == original);
    QVERIFY(spinUntil([&] { return f.tcp().dataSessions().isEmpty(); }));
    // The host's notification and the debug entry must agree: both once for an offer with bytes,
    // neither for an empty one.
    QCOMPARE(f.host.count(RecordingHost::DataSendEnd), sendEnds);
    QCOMPARE(log.count(QtDebugMsg, "QNetTcpServer::slotDataSendEnd"), sendEnds);
    QCOMPARE(alice.messages.size(), 1);
    QCOMPARE(log.countType(QtCriticalMsg), 0);
}

void tst_Transfer::offerToAbsentClient_data()
{
    QTest::addColumn<QString>("client");
    QTest::newRow("offline bob") << "bob";
    QTest::newRow("unconfigured carol") << "carol";
}

void tst_Transfer::offerToAbsentClient()
{
    QFETCH(QString, client);
    LogCapture log;
    ServerFixture f;
    ServerTestAccess::setDataSessionTimeouts(f.tcp(), 200, 5000);
    FrameClient alice;
    QVERIFY(f.online(alice, "alice"));

    ZQ_PROTOCOL_MESSAGE message;
    message.body = {{"note", "mine"}};
    f.server->ISendBinaryData(client, message, pattern(100));
    QCOMPARE(f.tcp().dataSessions().size(), 1);

    QVERIFY(spinUntil([&] { return f.tcp().dataSessions().isEmpty(); }));
    QCOMPARE(log.count(QtWarningMsg, ListenTimeout), 1);
    // The data connection is restricted to the client's own address; with
    // no control connection nobody is let in.
    DataClient late;
    QVERIFY(!late.connectTo(quint16(f.base + 1)));
    QCOMPARE(alice.messages.size(), 0);
    QCOMPARE(f.host.count(RecordingHost::DataSendEnd), 0);
    QCOMPARE(f.host.count(RecordingHost::DataReceived), 0);
}

namespace {
// A host that also listens for offers that fail.
class OfferHost : public RecordingHost, public INetServerOfferNotify
{
public:
    // One call of OnDataSendFailed(), kept in the order of arrival. The test relies on that order
    // when a refused offer is followed by one that timed out.
    struct Failure
    {
        QString client;
        quint16 port;
        QString reason;
    };
    // Can run inside ISendBinaryData(), when an offer is refused at once, as well as later from
    // the event loop. It therefore only records its arguments and does not call back into the
    // server.
    void OnDataSendFailed(const QString& clientName, quint16 port, const QString& reason) override
    {
        failures.append({clientName, port, reason});
    }
    QList<Failure> failures;
};
}

// Each row names what the reader does with the data connection and the reason the host should then
// hear. The reason is empty for the one row in which the transfer succeeds.
void tst_Transfer::offerFailureNotified_data()
{
    QTest::addColumn<bool>("extension");   // the host implements INetServerOfferNotify
    QTest::addColumn<QString>("reader");    // "none", "all", "stall", "abort"
    QTest::addColumn<int>("maxDataSessions");
    QTest::addColumn<QString>("reason");    // empty: no failure
    QTest::newRow("fetched") << true << "all" << 0 << QString();
    QTest::newRow("not fetched") << true << "none" << 0 << "not fetched in time";
    QTest::newRow("reader stops reading") << true << "stall" << 0 << "data connection idle";
    QTest::newRow("reader aborts") << true << "abort" << 0 << "data connection failed";
    // With a limit of one, the first offer takes the only place and a second is refused. The
    // reason here belongs to the second; the first then lapses because nobody fetches it.
    QTest::newRow("too many data sessions") << true << "none" << 1 << "too many data transfers at once";
    // Same course as the second row, but the host lacks the extension. It must get no call in
    // place of the one it cannot receive.
    QTest::newRow("not fetched, plain host") << false << "none" << 0 << "not fetched in time";
}

void tst_Transfer::offerFailureNotified()
{
    QFETCH(bool, extension);
    QFETCH(QString, reader);
    QFETCH(int, maxDataSessions);
    QFETCH(QString, reason);
    LogCapture log;
    OfferHost offerHost;
    RecordingHost plainHost;
    RecordingHost& host = extension ? static_cast<RecordingHost&>(offerHost) : plainHost;
    QJsonObject config{{"users", QJsonArray{"alice"}}, {"ip", "127.0.0.1"}, {"port", 0}};
    if (maxDataSessions > 0)
        config.insert("max_data_sessions", maxDataSessions);
    const QByteArray text = QJsonDocument(config).toJson();
    NET_SERVER_INIT init{&host, text.constData()};
    INetServer* server = Lib_NetServer_Init(&init);
    auto release = qScopeGuard([&] { Lib_NetServer_Free(server); });
    QNetTcpServer& tcp = static_cast<QNetServer*>(server)->controlServer();
    const quint16 base = TestPorts::freeDataPortBlock();
    ServerTestAccess::setDataPort(tcp, base);
    ServerTestAccess::setDataSessionTimeouts(tcp, 300, 300);
    server->IStartServer();
    FrameClient alice;
    QVERIFY(alice.connectTo(tcp.serverPort()));
    alice.heartbeat("alice");
    QTRY_COMPARE(host.count(RecordingHost::Online), 1);

    // Larger than the socket buffers hold, so that a reader that stops is noticed.
    const int size = 16 * 1024 * 1024;
    ZQ_PROTOCOL_MESSAGE message;
    message.body = {{"note", "mine"}};
    server->ISendBinaryData("alice", message, pattern(size));
    quint16 port = quint16(base + 1);
    QCOMPARE(message.body.value("server_port").toInt(), int(port));
    if (maxDataSessions == 1) {
        // The second offer cannot be made: the host hears it from inside the call.
        ZQ_PROTOCOL_MESSAGE second;
        second.body = {{"note", "second"}};
        server->ISendBinaryData("alice", second, pattern(10));
        QCOMPARE(second.body, (QJsonObject{{"note", "second"}}));
        port = 0;
        QCOMPARE(offerHost.failures.size(), 1);
    }

    QTcpSocket socket;
    if (reader == QLatin1String("all")) {
        DataClient data;
        QVERIFY(data.connectTo(port));
        QVERIFY(data.waitGone());
        QCOMPARE(data.bytes.size(), size);
    } else if (reader != QLatin1String("none")) {
        socket.setReadBufferSize(64 * 1024);
        socket.connectToHost(QHostAddress::LocalHost, port);
        // The server shares this thread: wait with its events running.
        QTRY_VERIFY(socket.bytesAvailable() > 0);
        if (reader == QLatin1String("abort"))
            socket.abort();
    }
    QVERIFY(spinUntil([&] { return tcp.dataSessions().isEmpty(); }));
    if (reader != QLatin1String("abort"))
        socket.abort();

    QCOMPARE(host.count(RecordingHost::DataSendEnd), reason.isEmpty() ? 1 : 0);
    QCOMPARE(log.count(QtWarningMsg, ListenTimeout), reader == QLatin1String("none") ? 1 : 0);
    if (!extension) {
        // Exactly the calls of INetServerNotify: alice online, nothing else.
        QCOMPARE(host.events.size(), 1);
        QCOMPARE(offerHost.failures.size(), 0);
        return;
    }
    // The offer that could not be made, then the one made and never fetched.
    const int expected = reason.isEmpty() ? 0 : maxDataSessions == 1 ? 2 : 1;
    QCOMPARE(offerHost.failures.size(), expected);
    if (expected > 0) {
        QCOMPARE(offerHost.failures.first().client, QString("alice"));
        QCOMPARE(offerHost.failures.first().port, port);
        QCOMPARE(offerHost.failures.first().reason, reason);
    }
    if (expected == 2) {
        QCOMPARE(offerHost.failures.at(1).client, QString("alice"));
        QCOMPARE(offerHost.failures.at(1).port, quint16(base + 1));
        QCOMPARE(offerHost.failures.at(1).reason, QString("not fetched in time"));
    }
}

// taken is the number of ports occupied right after f.base. A transfer tries at most six, so one
// leaves room for success and six use up every attempt.
void tst_Transfer::portAllocation_data()
{
    QTest::addColumn<bool>("upload");
    QTest::addColumn<int>("taken");
    QTest::newRow("upload, first port taken") << true << 1;
    QTest::newRow("upload, six ports taken") << true << 6;
    QTest::newRow("offer, first port taken") << false << 1;
    QTest::newRow("offer, six ports taken") << false << 6;
}

// Uploads and offers draw on one port counter and must handle busy ports alike. They differ in how
// a refusal is told: the uploading client gets a reply, the host only an unchanged message.
void tst_Transfer::portAllocation()
{
    QFETCH(bool, upload);
    QFETCH(int, taken);
    LogCapture log;
    ServerFixture f;
    FrameClient alice;
    QVERIFY(f.online(alice, "alice"));

    // A QTcpServer can be neither copied nor moved, so the growing vector holds pointers. The
    // blockers keep their ports until the test returns.
    std::vector<std::unique_ptr<QTcpServer>> blockers;
    for (int i = 1; i <= taken; ++i) {
        blockers.push_back(std::make_unique<QTcpServer>());
        QVERIFY(blockers.back()->listen(QHostAddress::LocalHost, quint16(f.base + i)));
    }

    ZQ_PROTOCOL_MESSAGE message;
    message.body = {{"note", "mine"}};
    // An upload is answered over the network and has to be waited for. An offer has tried its
    // ports by the time the call returns.
    if (upload) {
        alice.send(uploadRequest(3));
        QVERIFY(alice.waitForMessages(1));
    } else {
        f.server->ISendBinaryData("alice", message, "abc");
    }

    for (int i = 1; i <= taken; ++i)
        QCOMPARE(log.count(QtCriticalMsg, cannotListen(f.base + i)), 1);
    QCOMPARE(log.countType(QtCriticalMsg), taken);
    // The id counts transfers, not attempts: it is 1 after one busy port and also after six, when
    // no session came about.
    QCOMPARE(f.tcp().dataSessionId(), qint64(1));

    if (taken < 6) {
        if (!upload)
            QVERIFY(alice.waitForMessages(1));
        // With one port taken, f.base + 1 fails, f.base + 2 is announced, and the counter stays on
        // the port in use.
        QCOMPARE(alice.messages.at(0).value("server_port").toInt(), f.base + taken + 1);
        QCOMPARE(f.tcp().dataPort(), quint16(f.base + taken + 1));
        QCOMPARE(f.tcp().dataSessions().size(), 1);
        return;
    }

    // A refusal does not wind the counter back. It rests on the last port tried, so a repeated
    // request moves on instead of meeting the same six ports again.
    QCOMPARE(f.tcp().dataPort(), quint16(f.base + 6));
    QVERIFY(f.tcp().dataSessions().isEmpty());
    if (upload) {
        QCOMPARE(alice.messages.at(0),
                 (QJsonObject{{"refuse_data_request", 1},
                              {"refuse_reason", "could not get valid TCP port, please try it later"}}));
        QCOMPARE(log.count(QtWarningMsg, NoPortUpload), 1);
    } else {
        QCOMPARE(message.body, (QJsonObject{{"note", "mine"}}));
        QCOMPARE(log.count(QtWarningMsg, NoPortOffer), 1);
    }

    // The next transfer goes on from the seventh port.
    alice.send(uploadRequest(3));
    // In the upload row the refusal was already one message, so the granted request is the second.
    // In the offer row it is the first that alice gets.
    const int replies = upload ? 2 : 1;
    QVERIFY(alice.waitForMessages(replies));
    QCOMPARE(alice.messages.size(), replies);   // a refused offer sent nothing
    QCOMPARE(alice.messages.last(), accepted(f.base + 7));
    QCOMPARE(f.tcp().dataSessionId(), qint64(2));
    // Still six failures, so the seventh port was bound at the first attempt.
    QCOMPARE(log.countType(QtCriticalMsg), 6);
}

// first and last are the range the server should end up with, warned tells whether it should
// complain about the settings. An unusable setting, alone or in combination, brings back the whole
// default range of 11025 to 65535.
void tst_Transfer::dataPortRangeConfig_data()
{
    QTest::addColumn<QJsonObject>("config");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::addColumn<bool>("warned");

    QTest::newRow("not set: 11025 and up") << QJsonObject() << 11025 << 65535 << false;
    QTest::newRow("null: 11025 and up")
        << QJsonObject{{"data_port_min", QJsonValue::Null}, {"data_port_max", QJsonValue::Null}}
        << 11025 << 65535 << false;
    QTest::newRow("both set") << QJsonObject{{"data_port_min", 20000}, {"data_port_max", 20010}}
                              << 20000 << 20010 << false;
    QTest::newRow("a single port") << QJsonObject{{"data_port_min", 20000}, {"data_port_max", 20000}}
                                   << 20000 << 20000 << false;
    QTest::newRow("the whole port space") << QJsonObject{{"data_port_min", 1}, {"data_port_max", 65535}}
                                          << 1 << 65535 << false;
    QTest::newRow("only the first") << QJsonObject{{"data_port_min", 30000}} << 30000 << 65535 << false;
    // The end that is not set takes its default, so this gives 11025 to 12000. The same rule turns
    // a lone maximum of 10000 into 11025 to 10000, which is upside down and therefore rejected.
    QTest::newRow("only the last") << QJsonObject{{"data_port_max", 12000}} << 11025 << 12000 << false;
    QTest::newRow("first above last")
        << QJsonObject{{"data_port_min", 20010}, {"data_port_max", 20000}} << 11025 << 65535 << true;
    QTest::newRow("only a last below 11025") << QJsonObject{{"data_port_max", 10000}} << 11025 << 65535
                                             << true;
    QTest::newRow("port 0") << QJsonObject{{"data_port_min", 0}, {"data_port_max", 20000}} << 11025
                            << 65535 << true;
    QTest::newRow("negative") << QJsonObject{{"data_port_min", -20000}} << 11025 << 65535 << true;
    QTest::newRow("beyond 65535") << QJsonObject{{"data_port_max", 65536}} << 11025 << 65535 << true;
    // Values are not converted: a text holding a valid number, a fraction and a bool are all
    // refused, each with a warning.
    QTest::newRow("a text") << QJsonObject{{"data_port_min", "20000"}} << 11025 << 65535 << true;
    QTest::newRow("not whole") << QJsonObject{{"data_port_min", 20000.5}} << 11025 << 65535 << true;
    QTest::newRow("a bool") << QJsonObject{{"data_port_max", true}} << 11025 << 65535 << true;
    // The two settings stand or fall together. The valid 20000 is given up because the maximum is
    // an array, and the range is 11025 to 65535 rather than 20000 to 65535.
    QTest::newRow("good first, bad last: both default")
        << QJsonObject{{"data_port_min", 20000}, {"data_port_max", QJsonArray{20010}}} << 11025 << 65535
        << true;
}

void tst_Transfer::dataPortRangeConfig()
{
    QFETCH(QJsonObject, config);
    QFETCH(int, first);
    QFETCH(int, last);
    QFETCH(bool, warned);

    LogCapture log;
    ServerFixture::Options options;
    options.config = config;
    options.dataPorts = 0;
    ServerFixture f(options);
    QCOMPARE(int(f.tcp().transfers().dataPortMin()), first);
    QCOMPARE(int(f.tcp().transfers().dataPortMax()), last);
    QCOMPARE(int(f.tcp().dataPort()), first - 1);
    QCOMPARE(log.countPrefix(QtWarningMsg, BadPortRange), warned ? 1 : 0);
    QCOMPARE(log.countType(QtWarningMsg), warned ? 1 : 0);
}

// Offers and uploads take their ports from the configured range, skip a busy
// port inside it and wrap to its first port.
void tst_Transfer::dataPortRange()
{
    LogCapture log;
    // The helper returns the number before the block. If it gives 21000, the range is 21001 to
    // 21004, with 21002 held by the busy server below.
    const int first = TestPorts::freeDataPortBlock(4) + 1;
    const int last = first + 3;
    ServerFixture::Options options;
    options.config = {{"data_port_min", first}, {"data_port_max", last}};
    options.dataPorts = 0;
    ServerFixture f(options);
    QTcpServer busy;
    QVERIFY(busy.listen(QHostAddress::LocalHost, quint16(first + 1)));
    FrameClient alice;
    QVERIFY(f.online(alice, "alice"));

    // An offer on the first port of the range.
    ZQ_PROTOCOL_MESSAGE message;
    f.server->ISendBinaryData("alice", message, pattern(20000));
    QVERIFY(alice.waitForMessages(1));
    QCOMPARE(alice.messages.at(0).value("server_port").toInt(), first);
    DataClient fetch;
    QVERIFY(fetch.connectTo(quint16(first)));
    QVERIFY(fetch.waitGone());
    QVERIFY(fetch.bytes == pattern(20000));
    // The first port must be released before the last offer of this test wraps round to it, so the
    // first transfer is seen through to its end.
    QVERIFY(spinUntil([&] { return f.host.count(RecordingHost::DataSendEnd) == 1; }));

    // An upload skips the busy second port.
    alice.send(uploadRequest(5000));
    QVERIFY(alice.waitForMessages(2));
    // The counter stood on the first port. The second fails to bind and is logged, and the third
    // is announced.
    QCOMPARE(alice.messages.at(1), accepted(first + 2));
    QCOMPARE(log.count(QtCriticalMsg, cannotListen(first + 1)), 1);
    DataClient upload;
    QVERIFY(upload.connectTo(quint16(first + 2)));
    upload.send(pattern(5000));
    upload.socket.disconnectFromHost();
    QVERIFY(spinUntil([&] { return f.host.count(RecordingHost::DataReceived) == 1; }));
    QVERIFY(*f.host.ofKind(RecordingHost::DataReceived).at(0).data == pattern(5000));
    QVERIFY(spinUntil([&] { return f.settled(); }));

    // The last port of the range, then back to its first.
    alice.send(uploadRequest(1));
    QVERIFY(alice.waitForMessages(3));
    // This upload stays open on the last port. The next transfer has to wrap round, since the
    // number after it lies outside the range.
    QCOMPARE(alice.messages.at(2), accepted(last));
    ZQ_PROTOCOL_MESSAGE again;
    f.server->ISendBinaryData("alice", again, "x");
    QVERIFY(alice.waitForMessages(4));
    QCOMPARE(alice.messages.at(3).value("server_port").toInt(), first);
    // One bind failure in the whole test: the wrap landed on the free first port and did not come
    // near the busy one again.
    QCOMPARE(log.countType(QtCriticalMsg), 1);
}

void tst_Transfer::dataPortRangeExhausted_data()
{
    QTest::addColumn<bool>("upload");
    QTest::newRow("upload") << true;
    QTest::newRow("offer") << false;
}

// A range smaller than the six attempts, every port of it held by another
// program: each port is tried once, nothing outside the range is touched,
// and the transfer is refused as when the default range has no free port.
void tst_Transfer::dataPortRangeExhausted()
{
    QFETCH(bool, upload);
    LogCapture log;
    // Three ports are reserved but only two configured. The third, first + 2, lies just outside
    // the range, where a stray attempt would go.
    const int first = TestPorts::freeDataPortBlock(3) + 1;
    ServerFixture::Options options;
    options.config = {{"data_port_min", first}, {"data_port_max", first + 1}};
    options.dataPorts = 0;
    ServerFixture f(options);
    QTcpServer busyFirst;
    QTcpServer busySecond;
    QVERIFY(busyFirst.listen(QHostAddress::LocalHost, quint16(first)));
    QVERIFY(busySecond.listen(QHostAddress::LocalHost, quint16(first + 1)));
    FrameClient alice;
    QVERIFY(f.online(alice, "alice"));

    ZQ_PROTOCOL_MESSAGE message;
    message.body = {{"note", "mine"}};
    if (upload) {
        alice.send(uploadRequest(3));
        QVERIFY(alice.waitForMessages(1));
        QCOMPARE(alice.messages.at(0),
                 (QJsonObject{{"refuse_data_request", 1},
                              {"refuse_reason", "could not get valid TCP port, please try it later"}}));
        QCOMPARE(log.count(QtWarningMsg, NoPortUpload), 1);
    } else {
        f.server->ISendBinaryData("alice", message, "abc");
        QCOMPARE(message.body, (QJsonObject{{"note", "mine"}}));
        QCOMPARE(log.count(QtWarningMsg, NoPortOffer), 1);
    }
    QCOMPARE(log.count(QtCriticalMsg, cannotListen(first)), 1);
    QCOMPARE(log.count(QtCriticalMsg, cannotListen(first + 1)), 1);
    // Two failures in all, although a transfer may make six attempts: with two ports in the range,
    // the search stops after one round.
    QCOMPARE(log.countType(QtCriticalMsg), 2);
    // The counter rests on the last port of the range, so the next search begins again at the
    // first.
    QCOMPARE(int(f.tcp().dataPort()), first + 1);
    QVERIFY(f.tcp().dataSessions().isEmpty());

    // Once a port of the range is free again, the next transfer takes it.
    busyFirst.close();
    alice.send(uploadRequest(3));
    // The refused upload was answered, the refused offer sent alice nothing. The reply awaited
    // here is therefore her second or her first message.
    QVERIFY(alice.waitForMessages(upload ? 2 : 1));
    QCOMPARE(alice.messages.last(), accepted(first));
}

// The port counter and the session id belong to the server object, not to one run of it. Two
// transfers before the stop use f.base + 1 and f.base + 2, so the first one after the restart gets
// f.base + 3 and id 3.
void tst_Transfer::countersSurviveRestart()
{
    ServerFixture::Options options;
    options.restartable = true;   // the client comes back on the same port
    ServerFixture f(options);
    auto alice = std::make_unique<FrameClient>();
    QVERIFY(f.online(*alice, "alice"));
    alice->send(uploadRequest(3));
    QVERIFY(alice->waitForMessages(1));
    QCOMPARE(alice->messages.at(0), accepted(f.base + 1));
    ZQ_PROTOCOL_MESSAGE message;
    f.server->ISendBinaryData("alice", message, "abc");
    QVERIFY(alice->waitForMessages(2));
    QCOMPARE(alice->messages.at(1).value("server_port").toInt(), f.base + 2);

    f.server->IStopServer();
    // The client's side must have seen the end of the old connection before a new client logs in
    // under the same name.
    QVERIFY(alice->waitForDisconnected());
    QCOMPARE(f.host.count(RecordingHost::Offline), 1);
    f.server->IStartServer();
    QCOMPARE(f.server->IIsStopped(), 0);

    // A new client starts with an empty message list, so waiting for one message means the reply
    // sent after the restart.
    alice = std::make_unique<FrameClient>();
    QVERIFY(f.online(*alice, "alice"));
    alice->send(uploadRequest(3));
    QVERIFY(alice->waitForMessages(1));
    QCOMPARE(alice->messages.at(0), accepted(f.base + 3));
    QCOMPARE(f.tcp().dataSessionId(), qint64(3));
}

void tst_Transfer::highPortAnnounced()
{
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::Any, 65535))
            QSKIP("port 65535 is in use");
    }
    ServerFixture f;
    ServerTestAccess::setDataPort(f.tcp(), 65534);
    FrameClient alice;
    QVERIFY(f.online(alice, "alice"));
    alice.send(uploadRequest(2));
    QVERIFY(alice.waitForMessages(1));
    QCOMPARE(alice.messages.at(0), accepted(65535));

    DataClient data;
    QVERIFY(data.connectTo(65535));
    data.send("hi");
    data.socket.disconnectFromHost();
    QVERIFY(spinUntil([&] { return f.host.count(RecordingHost::DataReceived) == 1; }));
    QCOMPARE(*f.host.ofKind(RecordingHost::DataReceived).at(0).data, QByteArray("hi"));
}

// lifetime is the age a session may reach before the sweep closes it. It equals the transfer
// deadline but never falls below 120 s, so 60000 gives 120000 and 3600000 stays as it is.
void tst_Transfer::sweep_data()
{
    QTest::addColumn<int>("deadline");
    QTest::addColumn<qint64>("lifetime");   // 0: the sweep closes nothing
    QTest::newRow("deadline 60 s: the 120 s floor") << 60000 << qint64(120000);
    // The casts matter: Qt Test requires the streamed type to be exactly that of the column.
    QTest::newRow("default deadline of 1 h") << int(zqClientDataSession::DefaultDeadline)
                                             << qint64(3600000);
    QTest::newRow("no deadline") << 0 << qint64(0);
}

void tst_Transfer::sweep()
{
    QFETCH(int, deadline);
    QFETCH(qint64, lifetime);
    LogCapture log;
    ServerFixture f;
    QVERIFY(f.tcp().clearTimer().isActive());
    QCOMPARE(f.tcp().clearTimer().interval(), 5000);
    qint64 now = 1000000;
    ServerTestAccess::setClock(f.tcp(), [&now] { return now; });
    ServerTestAccess::setDataSessionTimeouts(f.tcp(), 600000, 5000);   // the offers below stay listening
    ServerTestAccess::changeSettings(f.tcp(), [&](ServerSettings& s) {
        s.minTransferRate = 1024;
        s.transferRateWindowMs = 30000;
        s.transferDeadlineMs = deadline;
    });
    QCOMPARE(f.tcp().transfers().dataSessionLifetime(), lifetime);

    // Offers to an offline client: sessions that nobody fetches from.
    const qint64 created[] = {1000000, 1000000, 1000010, 1000000};
    for (qint64 t : created) {
        now = t;
        ZQ_PROTOCOL_MESSAGE message;
        f.server->ISendBinaryData("bob", message, "x");
    }
    QCOMPARE(f.tcp().dataSessions().keys(), (QList<qint64>{1, 2, 3, 4}));
    QList<QPointer<zqClientDataSession>> sessions;
    for (const DataSessionEntry& entry : f.tcp().dataSessions()) {
        sessions << entry.session;
        QVERIFY(entry.session->isRunning());
    }

    if (lifetime == 0) {
        // Without a deadline a session ends only by its own timeouts.
        now = 1000000 + 100 * 3600000LL;
        f.tcp().slotClearExpiredDataSess();
        QCOMPARE(f.tcp().dataSessions().size(), 4);
        QCOMPARE(log.count(QtWarningMsg, Swept), 0);
        for (const QPointer<zqClientDataSession>& session : sessions)
            QVERIFY(session && !session->isClosing());
        return;
    }

    now = 1000000 + lifetime;
    f.tcp().slotClearExpiredDataSess();
    QCOMPARE(f.tcp().dataSessions().size(), 4);
    QCOMPARE(log.count(QtWarningMsg, Swept), 0);

    now = 1000000 + lifetime + 1;
    f.tcp().slotClearExpiredDataSess();
    QCOMPARE(f.tcp().dataSessions().keys(), QList<qint64>{3});
    QCOMPARE(log.count(QtWarningMsg, Swept), 3);
    // Swept means closed: the port is released and the session goes away.
    for (int i : {0, 1, 3})
        QVERIFY(sessions.at(i)->isClosing());
    QVERIFY(!sessions.at(2)->isClosing());
    QTRY_VERIFY(!sessions.at(0) && !sessions.at(1) && !sessions.at(3));
    QVERIFY(sessions.at(2)->isRunning());
    QCOMPARE(log.count(QtWarningMsg, Swept), 3);

    now = 1000010 + lifetime + 1;
    f.tcp().slotClearExpiredDataSess();
    QVERIFY(f.tcp().dataSessions().isEmpty());
    QCOMPARE(log.count(QtWarningMsg, Swept), 4);
    QTRY_VERIFY(!sessions.at(2));
}

void tst_Transfer::sweepClosesLiveTransfer_data()
{
    QTest::addColumn<bool>("upload");
    QTest::newRow("upload") << true;
    QTest::newRow("offer") << false;
}

void tst_Transfer::sweepClosesLiveTransfer()
{
    QFETCH(bool, upload);
    // Swept mid-upload, the server resets the connection with the bytes unread.
    if (upload && NativeSocket::underWine())
        QSKIP("Wine loses a reset that arrives while Qt has the socket deselected "
              "(docs/windows.md, tests/wine/resetprobe.cpp)");
    LogCapture log;
    ServerFixture f;
    qint64 now = 5000000;
    ServerTestAccess::setClock(f.tcp(), [&now] { return now; });
    FrameClient alice;
    QVERIFY(f.online(alice, "alice"));
    const QByteArray bytes = pattern(4 << 20);
    DataClient data(false);
    if (upload) {
        alice.send(uploadRequest(bytes.size()));
        QVERIFY(alice.waitForMessages(1));
        QCOMPARE(f.tcp().transfers().uploadsInFlight(), qint64(bytes.size()));
        QVERIFY(data.connectTo(quint16(alice.messages.at(0).value("server_port").toInt())));
        data.send(bytes.left(100000));
        QVERIFY(spinUntil([&] { return data.socket.bytesToWrite() == 0; }));
    } else {
        ZQ_PROTOCOL_MESSAGE message;
        f.server->ISendBinaryData("alice", message, bytes);
        QVERIFY(alice.waitForMessages(1));
        QVERIFY(data.limitBuffers(65536));
        QVERIFY(data.connectTo(quint16(f.base + 1)));
        QVERIFY(spinUntil([&] { return data.socket.bytesAvailable() > 0; }));
    }
    QPointer<zqClientDataSession> session = f.tcp().dataSessions().first().session;
    QVERIFY(session && !session->isClosing());

    now += f.tcp().transfers().dataSessionLifetime() + 1;
    f.tcp().slotClearExpiredDataSess();
    QVERIFY(f.tcp().dataSessions().isEmpty());
    QCOMPARE(log.count(QtWarningMsg, Swept), 1);
    QVERIFY(!session || session->isClosing());

    // The transfer is over: the peer sees its connection end, the session
    // goes away and the host hears nothing.
    if (!upload)
        data.startReading();
    QVERIFY(data.waitGone());
    QTRY_VERIFY(!session);
    QVERIFY(data.bytes.size() < bytes.size());
    QCOMPARE(f.host.count(RecordingHost::DataReceived), 0);
    QCOMPARE(f.host.count(RecordingHost::DataSendEnd), 0);
    QCOMPARE(f.tcp().transfers().uploadsInFlight(), qint64(0));
    if (upload)
        QCOMPARE(log.countPrefix(QtWarningMsg, "zqClientDataSessionRecv::slotDisconnect"), 1);
    QCOMPARE(log.count(QtWarningMsg, Swept), 1);
}

// otherLoopbackFree says whether a second loopback address may use the data port as well, which
// shows what address the data listener is bound to.
void tst_Transfer::dataAddressFollowsIp_data()
{
    QTest::addColumn<QString>("ip");
    QTest::addColumn<bool>("otherLoopbackFree");
    QTest::newRow("127.0.0.1") << "127.0.0.1" << true;
    QTest::newRow("any") << "*" << false;
}

void tst_Transfer::dataAddressFollowsIp()
{
    QFETCH(QString, ip);
    QFETCH(bool, otherLoopbackFree);
    ServerFixture f(ip);
    FrameClient alice;
    QVERIFY(f.online(alice, "alice"));
    alice.send(uploadRequest(1));
    QVERIFY(alice.waitForMessages(1));
    const quint16 port = quint16(alice.messages.at(0).value("server_port").toInt());
    QCOMPARE(port, quint16(f.base + 1));

    // Another loopback address can take the same port only when the data
    // listener is bound to 127.0.0.1 alone.
    QTcpServer probe;
    QCOMPARE(probe.listen(QHostAddress(QStringLiteral("127.0.0.2")), port), otherLoopbackFree);
    // Released before the connection attempt below, which would otherwise reach the probe instead
    // of finding nobody.
    probe.close();
    if (otherLoopbackFree) {
        DataClient elsewhere;
        QVERIFY(!elsewhere.connectTo(port, QHostAddress(), QHostAddress(QStringLiteral("127.0.0.2"))));
        // Refused means that nothing listens on that address. A listener that accepted the
        // connection and then dropped it would not give this error.
        QCOMPARE(elsewhere.socket.error(), QAbstractSocket::ConnectionRefusedError);
    }
    DataClient data;
    QVERIFY(data.connectTo(port));
    data.send("z");
    data.socket.disconnectFromHost();
    QVERIFY(spinUntil([&] { return f.host.count(RecordingHost::DataReceived) == 1; }));
}

// A data port serves only the address of the client's control connection. A stranger is turned
// away without using up the session, so the rightful client can still upload.
void tst_Transfer::dataConnectionFromOtherAddress()
{
    // The refusal resets the connection while the stranger's bytes are unread.
    if (NativeSocket::underWine())
        QSKIP("Wine loses a reset that arrives while Qt has the socket deselected "
              "(docs/windows.md, tests/wine/resetprobe.cpp)");
    LogCapture log;
    ServerFixture f;
    FrameClient alice;
    QVERIFY(f.online(alice, "alice"));
    alice.send(uploadRequest(3));
    QVERIFY(alice.waitForMessages(1));
    const quint16 port = quint16(f.base + 1);

    DataClient stranger;
    // The second argument is the local address to connect from, so the server sees a peer other
    // than the one alice is logged in from.
    QVERIFY(stranger.connectTo(port, QHostAddress(QStringLiteral("127.0.0.2"))));
    // As long as the announced three bytes, so it would make a complete upload if it were let in.
    // The different text sent later shows whose bytes were delivered.
    stranger.send("abc");
    QVERIFY(stranger.waitGone());
    QCOMPARE(log.count(QtWarningMsg,
                       "zqClientDataSession::slotOnNewConnection \n Refused data connection from \"127.0.0.2\""),
             1);
    // The refusal costs the session nothing: it stays in the table and goes on listening.
    QCOMPARE(f.tcp().dataSessions().size(), 1);

    DataClient data;
    QVERIFY(data.connectTo(port, QHostAddress(QHostAddress::LocalHost)));
    data.send("xyz");
    data.socket.disconnectFromHost();
    QVERIFY(spinUntil([&] { return f.host.count(RecordingHost::DataReceived) == 1; }));
    QCOMPARE(*f.host.ofKind(RecordingHost::DataReceived).at(0).data, QByteArray("xyz"));
    QCOMPARE(f.host.count(RecordingHost::DataReceived), 1);
}

// The four states in which a session can be when the library is freed: receiving, sending, winding
// down after a delivery, and waiting for a connection.
void tst_Transfer::freeDuringTransfer_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("upload running") << "upload";
    QTest::newRow("offer running") << "offer";
    QTest::newRow("upload closing") << "closing";
    QTest::newRow("offer listening") << "listening";
}

// Brings a transfer to the state named by the row and then frees the library. Freeing must end the
// connections and report alice offline once, but must not report a half-finished transfer as done.
void tst_Transfer::freeDuringTransfer()
{
    QFETCH(QString, what);
    // Freed mid-upload, the server resets the connection with the bytes unread.
    if (what == "upload" && NativeSocket::underWine())
        QSKIP("Wine loses a reset that arrives while Qt has the socket deselected "
              "(docs/windows.md, tests/wine/resetprobe.cpp)");
    ServerFixture f;
    FrameClient alice;
    QVERIFY(f.online(alice, "alice"));
    DataClient data(false);
    const QByteArray bytes = pattern(4 << 20);

    if (what == "upload" || what == "closing") {
        // The closing row needs an upload that completes, so it announces 1000 bytes and sends
        // them all. The upload row announces 4 MiB and sends 100000 bytes.
        const int size = what == "upload" ? bytes.size() : 1000;
        alice.send(uploadRequest(size));
        QVERIFY(alice.waitForMessages(1));
        QVERIFY(data.connectTo(quint16(f.base + 1)));
        data.send(bytes.left(what == "upload" ? 100000 : size));
        if (what == "closing") {
            data.socket.disconnectFromHost();
            // Freed right after the delivery, while the session's close delay runs.
            QVERIFY(spinUntil([&] { return f.host.count(RecordingHost::DataReceived) == 1; }));
        } else {
            QVERIFY(spinUntil([&] { return data.socket.bytesToWrite() == 0; }));
        }
    } else {
        ZQ_PROTOCOL_MESSAGE message;
        f.server->ISendBinaryData("alice", message, bytes);
        QVERIFY(alice.waitForMessages(1));
        if (what == "offer") {
            // Qt then buffers a single byte, which is enough to show that sending has begun, while
            // the rest of the 4 MiB backs up towards the server. The listening row skips this and
            // leaves the port without a connection.
            data.socket.setReadBufferSize(1);
            QVERIFY(data.connectTo(quint16(f.base + 1)));
            QVERIFY(spinUntil([&] { return data.socket.bytesAvailable() > 0; }));
        }
    }
    // 1 in the closing row and 0 in the others. Taken just before the library is freed, so any
    // delivery made while freeing would show as a difference.
    const int received = f.host.count(RecordingHost::DataReceived);

    f.free();
    QCOMPARE(f.host.count(RecordingHost::DataReceived), received);
    QCOMPARE(f.host.count(RecordingHost::DataSendEnd), 0);
    QCOMPARE(f.host.count(RecordingHost::Offline), 1);
    QVERIFY(alice.waitForDisconnected());
    // Skipped where no connection was made, as for the listening offer, or where it has already
    // ended. Otherwise reading starts now, so that the client can drain what is left and notice
    // the end.
    if (data.socket.state() != QAbstractSocket::UnconnectedState) {
        data.startReading();
        QVERIFY(data.waitGone());
        QVERIFY(data.bytes.size() < bytes.size());
    }
}

// Runs the tests under a QCoreApplication, which gives the sockets and timers their event loop
// without needing a display. The moc file is included below because the Q_OBJECT class is declared
// in a source file and not in a header.
QTEST_GUILESS_MAIN(tst_Transfer)
#include "tst_transfer.moc"
