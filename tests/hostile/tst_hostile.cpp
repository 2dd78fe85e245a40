// Hostile and failing peers against a live server: over-long and endless
// frames, garbage, floods of frames and of data connections, odd sizes and
// bodies, log injection, peers that vanish mid-way and a host that frees the
// library while transfers run.
#include "frameclient.h"
#include "kernelqueues.h"
#include "logcapture.h"
#include "nativesocket.h"
#include "recordinghost.h"
#include "serverfixture.h"
#include "server/qnetserver.h"
#include "datasession/zqclientdatasession.h"
#include "servertestaccess.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QRandomGenerator>
#include <QtTest/QtTest>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "sanitizers.h"

namespace {

// Counted in the captured log as proof that a frame was refused for its length. It has to follow
// the server's wording: after a change there, checks that expect 0 would still pass and prove
// nothing.
const QString kLengthTooLong = QStringLiteral("Message length too long");

// Bytes the process holds. Under AddressSanitizer freed blocks sit in its
// quarantine and stay resident, so the allocator's own count of live bytes
// stands in for the resident set there.
qint64 memoryInUse()
{
#ifdef ZQ_ASAN
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    return NativeSocket::residentBytes();
#endif
}

// Taken before and after a server's whole life in freeWhileTransfersRun to show that no descriptor
// stays open.
int openDescriptors()
{
    return NativeSocket::openDescriptors();
}

// Makes the next close of the socket send a reset instead of a FIN.
void armReset(QAbstractSocket& socket)
{
    NativeSocket::armReset(socket.socketDescriptor());
}

// The order matters: abort() closes the descriptor, so the reset must be armed while the socket
// still has one.
void resetConnection(QAbstractSocket& socket)
{
    armReset(socket);
    socket.abort();
}

// The server side's descriptor of a control connection: the session id.
int serverSideOf(const QNetTcpServer& server, const QTcpSocket& client)
{
    // Client and server share this process, so the server's end can be found by comparing its peer
    // port with the client's local port. The address is not compared.
    for (int fd : server.sessions().keys()) {
        if (NativeSocket::peerPort(fd) == client.localPort())
            return fd;
    }
    // No session matches, for instance because the server has not accepted the connection yet.
    // Callers look the descriptor up once, and consumedByServer stays false for -1, so a lookup
    // made too early ends in a timeout.
    return -1;
}

// True once every byte written by the client has been read by the server
// process: nothing left in the client's buffers, nothing unacknowledged,
// nothing unread on the server's side of the connection.
bool consumedByServer(QTcpSocket& client, int serverFd)
{
    // The checks follow the bytes on their way: client buffer, client kernel queue, server kernel
    // queue. A byte that moves on between two checks is still seen by the later one. True means
    // read from the socket, not accepted or decoded.
    if (client.bytesToWrite() > 0 || serverFd < 0)
        return false;
    return KernelQueues::unsentBytes(client.socketDescriptor()) == 0
        && KernelQueues::unreadBytes(serverFd) == 0;
}

// Writes `total` bytes of `fill` without ever holding more than a few MiB
// in the client's own buffer.
bool streamBytes(QTcpSocket& socket, qint64 total, char fill, int timeoutMs = 120000)
{
    const QByteArray chunk(1 << 20, fill);
    qint64 sent = 0;
    // qWaitFor runs the event loop between calls of the lambda, which is what drains the socket;
    // each call then tops the buffer up again.
    return QTest::qWaitFor([&] {
        // The limit is tested before a chunk is added, so the buffer can reach just under 5 MiB: 4
        // MiB less one byte, plus one chunk.
        while (sent < total && socket.bytesToWrite() < 4 * chunk.size()) {
            // The last chunk is cut to fit. For 100,000,000 bytes, 95 chunks of 1,048,576 are
            // followed by one of 385,280.
            const qint64 n = qMin<qint64>(chunk.size(), total - sent);
            if (socket.write(chunk.constData(), n) != n)
                return true;   // the connection failed: let the caller check
            sent += n;
        }
        // Everything must also have left the socket's own buffer. After an early end through a
        // failed write, sent is below total, so the test behind the wait turns the result into
        // false.
        return sent >= total && socket.bytesToWrite() == 0;
    }, timeoutMs) && sent >= total;
}

// deepBody(2) is {"a":[[]]}. The outer object is a level of its own, so n arrays nest n + 1 levels
// deep.
QByteArray deepBody(int arrays)
{
    return "{\"a\":" + QByteArray(arrays, '[') + QByteArray(arrays, ']') + "}";
}

// Sends the body as it stands, without a JSON encoder, so that it can be malformed, too deep or
// hold a key twice. 77 and 88 are the marker bytes "MX", and the length field matches the body.
QByteArray rawFrame(const QByteArray& body)
{
    return FrameClient::header(77, 88, 9999, qint32(body.size())) + body;
}

// The size is a QJsonValue rather than a number so that oddDataSize can announce strings, null and
// fractions.
QJsonObject uploadRequest(const QString& name, const QJsonValue& size)
{
    return {{"request_data_sending", 1}, {"client_name", name}, {"data_size", size}};
}

// The shared server fixture with its log captured, and what these tests
// ask of it besides.
struct Fixture : ServerFixture
{
    // The options come from a static function because the base class needs them before any part of
    // this object exists.
    explicit Fixture(const QStringList& users = {"alice", "bob"})
        : ServerFixture(options(users))
    {
    }
    static Options options(const QStringList& users)
    {
        Options o;
        o.users = users;
        o.captureLog = true;
        return o;
    }
    // The data port of the next announcement the client receives.
    int announcedPort(FrameClient& client, int index)
    {
        // The index counts every message the client has received, not just announcements: 0 is the
        // first one, and a second transfer on the same connection needs 1.
        if (!client.waitForMessages(index + 1))
            return -1;
        // A message without a numeric server_port also gives -1, the same as a timeout, so callers
        // only have to check for a port above 0.
        return client.messages.at(index).value("server_port").toInt(-1);
    }
};

}

// Each test builds its own Fixture, so every data row starts with a new server and log and no row
// depends on an earlier one. Qt Test pairs a test with the _data slot of the same name and runs it
// once per row.
class tst_Hostile : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void hugeHeaderThenSilence();
    void garbage_data();
    void garbage();
    void refusedFrameThenMegabytes_data();
    void refusedFrameThenMegabytes();
    void thousandsOfTinyFramesInOneWrite();
    void unclaimedFrameLimit_data();
    void unclaimedFrameLimit();
    void dataPortFromOtherAddress_data();
    void dataPortFromOtherAddress();
    void oddDataSize_data();
    void oddDataSize();
    void hugeAndDeepJson_data();
    void hugeAndDeepJson();
    void duplicateKeysFromManyPeers();
    void controlCharactersInLog_data();
    void controlCharactersInLog();
    void peerDies_data();
    void peerDies();
    void dataConnectionReset_data();
    void dataConnectionReset();
    void freeWhileTransfersRun();
};

void tst_Hostile::hugeHeaderThenSilence()
{
    // carol is a known user, so her lost heartbeat below can only come from the refused frame and
    // not from an unknown name.
    Fixture f({"alice", "bob", "carol"});
    FrameClient alice, bob, stranger;
    QVERIFY(f.online(alice, "alice"));
    QVERIFY(f.online(bob, "bob"));
    QVERIFY(stranger.connectTo(f.port));

    // A claimed connection may announce the full 100 MiB: the server waits.
    alice.sendRaw(FrameClient::header(77, 88, 9999, 104857600) + QByteArray(1000, ' '));
    stranger.sendRaw(FrameClient::header(77, 88, 9999, 104857600));
    const int aliceFd = serverSideOf(f.tcp(), alice.socket());
    const int strangerFd = serverSideOf(f.tcp(), stranger.socket());
    // Both headers must have been read before the warnings are counted; counted earlier, a missing
    // second warning would say nothing.
    QTRY_VERIFY(consumedByServer(alice.socket(), aliceFd));
    QTRY_VERIFY(consumedByServer(stranger.socket(), strangerFd));

    // Only the unclaimed one is refused.
    QCOMPARE(f.log().count(QtWarningMsg, kLengthTooLong), 1);

    // The server goes on serving everyone, the waiting connection included.
    bob.send({{"text", "still there?"}});
    QTRY_COMPARE(f.host.count(RecordingHost::Message), 1);
    ZQ_PROTOCOL_MESSAGE ping;
    ping.body.insert("text", "ping");
    // Sending to alice has to work although her own incoming frame is still short of nearly all
    // its 104857600 bytes.
    f.server->ISendMessage("alice", ping);
    QVERIFY(alice.waitForMessages(1));
    QVERIFY(alice.isConnected());
    QVERIFY(stranger.isConnected());

    // The refused stranger decodes nothing more: its heartbeat is lost.
    stranger.heartbeat("carol");
    QTRY_VERIFY(consumedByServer(stranger.socket(), strangerFd));
    // The two are alice and bob; a decoded heartbeat from carol would make it three.
    QCOMPARE(f.host.count(RecordingHost::Online), 2);

    // alice leaves in the middle of her body. The 1000 bytes that did arrive must not come out as
    // a message, so the count stays at bob's one.
    alice.close();
    QTRY_COMPARE(f.host.clients(RecordingHost::Offline), QStringList{"alice"});
    QCOMPARE(f.host.count(RecordingHost::Message), 1);
}

void tst_Hostile::garbage_data()
{
    QTest::addColumn<bool>("claimed");
    QTest::addColumn<QByteArray>("bytes");

    QByteArray noise(1 << 20, '\0');
    // The fixed seed gives the same noise on each run, so a failing row can be repeated.
    QRandomGenerator rng(20260101);
    for (char& c : noise)
        c = char(rng.bounded(256));
    // The header is valid and its 4096 bytes are all there, so this row gets past the framing and
    // fails in the body.
    const QByteArray badBody = FrameClient::header(77, 88, 9999, 4096) + noise.left(4096);

    QTest::newRow("random bytes, unclaimed") << false << noise;
    QTest::newRow("random bytes, claimed") << true << noise;
    QTest::newRow("header then binary body") << true << badBody + noise;
    // The markers are right, but the rest of the header, length included, is whatever the noise
    // holds.
    QTest::newRow("markers only, then noise") << true << QByteArray("MX") + noise;
    QTest::newRow("empty body") << true << FrameClient::header(77, 88, 9999, 0) + noise;
    QTest::newRow("negative length") << true << FrameClient::header(77, 88, 9999, -8) + noise;
}

// Sends bytes that break the framing or the body, then a good frame on the same connection, which
// must stay undecoded. bob is online beforehand to show that the damage ends at that one
// connection.
void tst_Hostile::garbage()
{
    QFETCH(bool, claimed);
    QFETCH(QByteArray, bytes);

    Fixture f;
    FrameClient peer, bob;
    QVERIFY(f.online(bob, "bob"));
    if (claimed)
        QVERIFY(f.online(peer, "alice"));
    else
        QVERIFY(peer.connectTo(f.port));

    peer.sendRaw(bytes);
    // A good frame after the garbage is never decoded.
    peer.send({{"text", "after the garbage"}});
    const int fd = serverSideOf(f.tcp(), peer.socket());
    // The checks for zero below mean something only once the server has read the garbage and the
    // good frame behind it.
    QTRY_VERIFY(consumedByServer(peer.socket(), fd));

    QCOMPARE(f.host.count(RecordingHost::Message), 0);
    // Only critical messages are ruled out. Warnings are left open, since a random length may well
    // be reported as too long.
    QCOMPARE(f.log().countType(QtCriticalMsg), 0);

    bob.send({{"text", "hello"}});
    QTRY_COMPARE(f.host.count(RecordingHost::Message), 1);
    QCOMPARE(f.host.events.last().client, QString("bob"));

    peer.close();
    // Only a connection that went online is reported as offline. An unclaimed one just disappears
    // from the sessions, which the next check covers: bob's is the one left.
    if (claimed)
        QTRY_COMPARE(f.host.clients(RecordingHost::Offline), QStringList{"alice"});
    QTRY_COMPARE(f.tcp().sessions().size(), 1);
}

void tst_Hostile::refusedFrameThenMegabytes_data()
{
    QTest::addColumn<bool>("claimed");
    QTest::addColumn<QByteArray>("header");
    // How many length warnings the header must cause. Wrong markers are refused without one;
    // 104857601 is a single byte over 100 MiB, and 64 * 1024 + 1 a single byte over the unclaimed
    // limit.
    QTest::addColumn<int>("warnings");

    QTest::newRow("bad markers, claimed") << true << FrameClient::header(77, 89, 9999, 10) << 0;
    QTest::newRow("over 100 MiB, claimed")
        << true << FrameClient::header(77, 88, 9999, 104857601) << 1;
    QTest::newRow("over 64 KiB, unclaimed")
        << false << FrameClient::header(77, 88, 9999, 64 * 1024 + 1) << 1;
    QTest::newRow("100 MiB, unclaimed") << false << FrameClient::header(77, 88, 9999, 104857600) << 1;
}

// Measures whether the server keeps what a peer sends after a refused header. The connection stays
// open throughout, so the server has to go on reading and dropping the bytes.
void tst_Hostile::refusedFrameThenMegabytes()
{
    QFETCH(bool, claimed);
    QFETCH(QByteArray, header);
    QFETCH(int, warnings);

    Fixture f;
    FrameClient peer;
    if (claimed)
        QVERIFY(f.online(peer, "alice"));
    else
        QVERIFY(peer.connectTo(f.port));
    const int fd = serverSideOf(f.tcp(), peer.socket());
    QVERIFY(fd >= 0);

    peer.sendRaw(header);
    // The header is dealt with before the first measurement, so its own cost is not counted as
    // growth.
    QTRY_VERIFY(consumedByServer(peer.socket(), fd));
    QCOMPARE(f.log().count(QtWarningMsg, kLengthTooLong), warnings);

    // 100 MB after the refused header: none of it may stay with the server.
    const qint64 before = memoryInUse();
    // The fill byte is '{' and not 'M', so nothing in the stream can pass for the markers of a new
    // frame.
    QVERIFY(streamBytes(peer.socket(), 100 * 1000 * 1000, '{'));
    QTRY_VERIFY_WITH_TIMEOUT(consumedByServer(peer.socket(), fd), 30000);
    const qint64 after = memoryInUse();
    std::fprintf(stderr, "memory in use before %lld bytes, after 100 MB: %lld bytes\n",
                 static_cast<long long>(before), static_cast<long long>(after));
    // Both ends live in this process, so the figure includes the client's buffers. 20 MiB leaves
    // room for those and for the allocator, yet is only about a fifth of the bytes sent.
    QVERIFY2(after - before < 20 * 1024 * 1024,
             qPrintable(QString("grew by %1 bytes").arg(after - before)));

    QVERIFY(peer.isConnected());
    QCOMPARE(f.host.count(RecordingHost::Message), 0);
}

// The heartbeat leads the same write, so the connection must be claimed before the frames behind
// it are handled; messages of an unclaimed connection would not reach the host.
void tst_Hostile::thousandsOfTinyFramesInOneWrite()
{
    Fixture f;
    FrameClient alice;
    QVERIFY(alice.connectTo(f.port));

    const int count = 5000;
    QByteArray burst = FrameClient::frame({{"heartbeat", 1}, {"client_name", "alice"}});
    for (int i = 0; i < count; ++i)
        burst += rawFrame("{\"seq\":" + QByteArray::number(i) + "}");
    alice.sendRaw(burst);

    QTRY_COMPARE(f.host.count(RecordingHost::Message), count);
    QCOMPARE(f.host.count(RecordingHost::Online), 1);
    const QList<RecordingHost::Event> messages = f.host.ofKind(RecordingHost::Message);
    // The sequence numbers expose loss, repetition and reordering, which the total alone would
    // miss.
    for (int i = 0; i < count; ++i) {
        QCOMPARE(messages.at(i).client, QString("alice"));
        QCOMPARE(messages.at(i).message->body.value("seq").toInt(-1), i);
    }
}

void tst_Hostile::unclaimedFrameLimit_data()
{
    QTest::addColumn<bool>("claimed");
    QTest::addColumn<int>("bodySize");
    QTest::addColumn<bool>("accepted");

    // Taken from the server's own constant, so the two boundary rows move with it; the row names
    // state its value as 64 KiB.
    const int unclaimed = int(zqClientSession::UnclaimedMaxFrameLength);
    QTest::newRow("unclaimed, 64 KiB") << false << unclaimed << true;
    QTest::newRow("unclaimed, 64 KiB + 1") << false << unclaimed + 1 << false;
    QTest::newRow("unclaimed, 1 MiB") << false << 1024 * 1024 << false;
    QTest::newRow("unclaimed, 2 MiB") << false << 2 * 1024 * 1024 << false;
    QTest::newRow("claimed, 2 MiB") << true << 2 * 1024 * 1024 << true;
    QTest::newRow("claimed, 20 MiB") << true << 20 * 1024 * 1024 << true;
}

void tst_Hostile::unclaimedFrameLimit()
{
    QFETCH(bool, claimed);
    QFETCH(int, bodySize);
    QFETCH(bool, accepted);

    Fixture f;
    FrameClient peer;
    if (claimed)
        QVERIFY(f.online(peer, "alice"));
    else
        QVERIFY(peer.connectTo(f.port));

    // {"pad":"xxxx..."} of exactly bodySize bytes.
    const QByteArray body = "{\"pad\":\"" + QByteArray(bodySize - 10, 'x') + "\"}";
    // The text around the padding takes 10 bytes, 8 before and 2 after, so a 65536-byte body holds
    // 65526 times 'x'. The exact size matters because the rows differ by one byte at the limit.
    QCOMPARE(body.size(), bodySize);
    peer.sendRaw(rawFrame(body));
    // Then a heartbeat (or an ordinary message once claimed): decoded only
    // when the big frame was accepted.
    if (claimed)
        peer.send({{"text", "after"}});
    else
        peer.heartbeat("alice");

    const int fd = serverSideOf(f.tcp(), peer.socket());
    QTRY_VERIFY_WITH_TIMEOUT(consumedByServer(peer.socket(), fd), 30000);

    QCOMPARE(f.log().count(QtWarningMsg, kLengthTooLong), accepted ? 0 : 1);
    if (claimed) {
        QCOMPARE(f.host.count(RecordingHost::Message), 2);
        // Event 0 is the peer going online, so the big message is event 1 and the one after it
        // event 2.
        QCOMPARE(f.host.events.at(1).message->body.value("pad").toString().size(), bodySize - 10);
        QCOMPARE(f.host.events.at(2).message->body.value("text").toString(), QString("after"));
    } else {
        // An unclaimed connection's messages never reach the host; only the
        // heartbeat after them tells whether decoding went on.
        QCOMPARE(f.host.count(RecordingHost::Message), 0);
        // A refused frame stops decoding, so the heartbeat behind it has no effect and the peer
        // never goes online.
        QCOMPARE(f.host.count(RecordingHost::Online), accepted ? 1 : 0);
    }
    QVERIFY(peer.isConnected());
}

void tst_Hostile::dataPortFromOtherAddress_data()
{
    QTest::addColumn<bool>("offer");
    QTest::addColumn<int>("intruders");

    QTest::newRow("upload, one intruder") << false << 1;
    QTest::newRow("upload, flood of 300") << false << 300;
    QTest::newRow("offer, one intruder") << true << 1;
    QTest::newRow("offer, flood of 300") << true << 300;
}

void tst_Hostile::dataPortFromOtherAddress()
{
    QFETCH(bool, offer);
    QFETCH(int, intruders);

    Fixture f;
    // A flood takes longer to turn away than the default wait for the client.
    ServerTestAccess::setDataSessionTimeouts(f.tcp(), 60000, 5000);
    FrameClient alice;
    QVERIFY(f.online(alice, "alice"));

    QByteArray payload(256 * 1024, '\0');
    QRandomGenerator rng(7);
    for (char& c : payload)
        c = char(rng.bounded(256));

    if (offer) {
        ZQ_PROTOCOL_MESSAGE message;
        message.body.insert("file", "payload.bin");
        f.server->ISendBinaryData("alice", message, payload);
    } else {
        alice.send(uploadRequest("alice", payload.size()));
    }
    const int dataPort = f.announcedPort(alice, 0);
    QVERIFY(dataPort > 0);

    // The flood comes in waves that fit the listen backlog: beyond it the
    // system itself holds connections back for seconds, whoever they are from.
    const QString refusal = QStringLiteral(
        "zqClientDataSession::slotOnNewConnection \n Refused data connection from \"127.0.0.2\"");
    std::vector<std::unique_ptr<QTcpSocket>> flood;
    int reachedServer = 0;
    const int wave = 40;
    for (int first = 0; first < intruders; first += wave) {
        const int last = qMin(intruders, first + wave);
        for (int i = first; i < last; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            QVERIFY(socket->bind(QHostAddress("127.0.0.2")));
            connect(socket.get(), &QTcpSocket::connected, this, [&reachedServer] { ++reachedServer; });
            socket->connectToHost(QHostAddress::LocalHost, quint16(dataPort));
            flood.push_back(std::move(socket));
        }
        QTRY_COMPARE_WITH_TIMEOUT(f.log().count(QtWarningMsg, refusal), last, 20000);
    }
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(flood.begin(), flood.end(), [](const auto& s) {
        return s->state() == QAbstractSocket::UnconnectedState;
    }), 20000);
    QCOMPARE(reachedServer, intruders);
    for (const auto& s : flood)
        QCOMPARE(s->bytesAvailable(), 0);
    QCOMPARE(f.tcp().dataSessions().size(), 1);

    // The client itself is still served, byte for byte.
    QTcpSocket data;
    data.connectToHost(QHostAddress::LocalHost, quint16(dataPort));
    QVERIFY(data.waitForConnected(5000));
    if (offer) {
        QByteArray got;
        QTRY_VERIFY_WITH_TIMEOUT((got += data.readAll(), got.size() >= payload.size()
                                  || data.state() == QAbstractSocket::UnconnectedState), 10000);
        got += data.readAll();
        QCOMPARE(got.size(), payload.size());
        QVERIFY(got == payload);
        QTRY_COMPARE(f.host.count(RecordingHost::DataSendEnd), 1);
    } else {
        data.write(payload);
        data.disconnectFromHost();
        QTRY_COMPARE(f.host.count(RecordingHost::DataReceived), 1);
        QVERIFY(*f.host.ofKind(RecordingHost::DataReceived).at(0).data == payload);
    }
    QTRY_VERIFY(f.settled());
}

// The rows expect a value that is no whole number in int range to count as size 0: sending nothing
// then completes the upload, while five bytes do not match. -1 is an int, so it is taken as it is,
// and even an empty upload is not delivered.
void tst_Hostile::oddDataSize_data()
{
    QTest::addColumn<QJsonValue>("size");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<bool>("delivered");

    QTest::newRow("-1, nothing sent") << QJsonValue(-1) << QByteArray() << false;
    QTest::newRow("2^31, nothing sent") << QJsonValue(2147483648.0) << QByteArray() << true;
    QTest::newRow("2^31, 5 bytes") << QJsonValue(2147483648.0) << QByteArray("abcde") << false;
    QTest::newRow("1e30, nothing sent") << QJsonValue(1e30) << QByteArray() << true;
    QTest::newRow("-1e30, nothing sent") << QJsonValue(-1e30) << QByteArray() << true;
    QTest::newRow("2.5, nothing sent") << QJsonValue(2.5) << QByteArray() << true;
    QTest::newRow("\"5\", nothing sent") << QJsonValue("5") << QByteArray() << true;
    QTest::newRow("\"5\", 5 bytes") << QJsonValue("5") << QByteArray("abcde") << false;
    QTest::newRow("null, nothing sent") << QJsonValue(QJsonValue::Null) << QByteArray() << true;
    QTest::newRow("5, 5 bytes") << QJsonValue(5) << QByteArray("abcde") << true;
}

void tst_Hostile::oddDataSize()
{
    QFETCH(QJsonValue, size);
    QFETCH(QByteArray, sent);
    QFETCH(bool, delivered);

    Fixture f;
    FrameClient alice;
    QVERIFY(f.online(alice, "alice"));
    alice.send(uploadRequest("alice", size));
    const int dataPort = f.announcedPort(alice, 0);
    QVERIFY(dataPort > 0);

    QTcpSocket data;
    data.connectToHost(QHostAddress::LocalHost, quint16(dataPort));
    QVERIFY(data.waitForConnected(5000));
    data.write(sent);
    data.disconnectFromHost();
    // The transfer has to be over before the count, or a row that expects no delivery would pass
    // too early.
    QTRY_VERIFY(f.settled());

    QCOMPARE(f.host.count(RecordingHost::DataReceived), delivered ? 1 : 0);
    if (delivered) {
        const RecordingHost::Event e = f.host.ofKind(RecordingHost::DataReceived).at(0);
        QCOMPARE(*e.data, sent);
        // The host gets the announced value in its original form: for the string "5" it sees that
        // string, not a converted number.
        QCOMPARE(e.message->body.value("data_size"), size);
    }
    QVERIFY(alice.isConnected());
}

void tst_Hostile::hugeAndDeepJson_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("accepted");

    QByteArray many = "{\"items\":[";
    for (int i = 0; i < 500000; ++i)
        many += (i ? ",{\"k\":" : "{\"k\":") + QByteArray::number(i) + "}";
    many += "]}";

    QTest::newRow("10 MiB string") << ("{\"s\":\"" + QByteArray(10 * 1024 * 1024, 'y') + "\"}") << true;
    QTest::newRow("500000 objects") << many << true;
    // Together with the outer object this makes 1024 levels, the deepest body accepted; the next
    // row has 1025.
    QTest::newRow("1023 levels of [") << deepBody(1023) << true;
    QTest::newRow("1024 levels of [") << deepBody(1024) << false;
    QTest::newRow("100000 levels of [") << deepBody(100000) << false;
    QTest::newRow("100000 levels, unclosed") << ("{\"a\":" + QByteArray(100000, '[')) << false;
    // Builds {"a":{"a": ... 1}} to show that nested objects are limited just as arrays are.
    QByteArray objects;
    for (int i = 0; i < 100000; ++i)
        objects += "{\"a\":";
    objects += "1" + QByteArray(100000, '}');
    QTest::newRow("100000 nested objects") << objects << false;
}

void tst_Hostile::hugeAndDeepJson()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, accepted);

    Fixture f;
    FrameClient alice;
    QVERIFY(f.online(alice, "alice"));
    alice.sendRaw(rawFrame(body));
    alice.send({{"text", "after"}});
    const int fd = serverSideOf(f.tcp(), alice.socket());
    QTRY_VERIFY_WITH_TIMEOUT(consumedByServer(alice.socket(), fd), 30000);

    // Accepted bodies come out whole and decoding goes on; a refused one
    // stops the connection's decoding and nothing else.
    QCOMPARE(f.host.count(RecordingHost::Message), accepted ? 2 : 0);
    if (accepted) {
        const QJsonObject got = f.host.events.at(1).message->body;
        // Both sides are written out in compact form, so spacing in the body sent cannot matter
        // and only the content is compared.
        QCOMPARE(QJsonDocument(got).toJson(QJsonDocument::Compact),
                 QJsonDocument::fromJson(body).toJson(QJsonDocument::Compact));
        // The host can send such a body back.
        ZQ_PROTOCOL_MESSAGE echo;
        echo.body = got;
        f.server->ISendMessage("alice", echo);
        QVERIFY(alice.waitForMessages(1, 30000));
        QCOMPARE(alice.messages.at(0), got);
    }
    QVERIFY(alice.isConnected());
    alice.close();
    QTRY_COMPARE(f.host.count(RecordingHost::Offline), 1);
}

// Qt's JSON parser never frees the earlier value of a duplicate key when it
// is an array: decoded by it, each of these frames would keep about 1.5 MB
// for good, 300 MB for the 200 frames here, and unclaimed connections may
// send them.
void tst_Hostile::duplicateKeysFromManyPeers()
{
    Fixture f;
    // Frames this large are past what an unclaimed connection may send by
    // default; what matters here is what decoding them leaves behind.
    ServerTestAccess::changeSettings(f.tcp(), [&](ServerSettings& s) { s.unclaimedMaxFrame = 1024 * 1024; });
    ServerTestAccess::changeSettings(f.tcp(), [&](ServerSettings& s) { s.unclaimedBufferBudget = qint64(1) << 30; });
    QByteArray body = "{\"a\":[";
    while (body.size() < 180 * 1000)
        body += "0,0,0,0,0,0,0,0,0,0,";
    body += "0],\"a\":1}";
    const QByteArray frames = rawFrame(body).repeated(20);

    FrameClient warmUp;
    QVERIFY(warmUp.connectTo(f.port));
    warmUp.sendRaw(frames.left(rawFrame(body).size()));
    const int warmUpFd = serverSideOf(f.tcp(), warmUp.socket());
    QTRY_VERIFY(consumedByServer(warmUp.socket(), warmUpFd));

    const qint64 before = memoryInUse();
    std::vector<std::unique_ptr<FrameClient>> peers;
    for (int i = 0; i < 10; ++i) {
        peers.push_back(std::make_unique<FrameClient>());
        QVERIFY(peers.back()->connectTo(f.port));
        peers.back()->sendRaw(frames);
    }
    for (const auto& peer : peers) {
        const int fd = serverSideOf(f.tcp(), peer->socket());
        QTRY_VERIFY_WITH_TIMEOUT(consumedByServer(peer->socket(), fd), 30000);
    }
    // Decoding went on after all of them.
    peers.front()->heartbeat("alice");
    QTRY_COMPARE(f.host.count(RecordingHost::Online), 1);
    for (const auto& peer : peers)
        peer->close();
    warmUp.close();
    QTRY_COMPARE(f.tcp().sessions().size(), 0);
    const qint64 after = memoryInUse();
    std::fprintf(stderr, "memory in use before %lld bytes, after 200 frames of %d bytes: %lld\n",
                 static_cast<long long>(before), body.size(), static_cast<long long>(after));
    QVERIFY2(after - before < 32 * 1024 * 1024,
             qPrintable(QString("grew by %1 bytes").arg(after - before)));
    QCOMPARE(f.host.count(RecordingHost::Message), 0);
    QCOMPARE(f.log().count(QtWarningMsg, kLengthTooLong), 0);
}

// The expected texts show the address quoted, with quotes, backslashes and control characters
// escaped. A client can therefore neither start a new log line nor close the quotes early.
void tst_Hostile::controlCharactersInLog_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("clientIp");
    QTest::addColumn<QString>("expected");

    const QString prefix = QStringLiteral("QNetTcpServer::slotMsgReceived \n Unknown client with IP: ");
    QTest::newRow("newline and quotes in the address")
        << "mallory" << "1.2.3.4\n[fake] \"QNetTcpServer::Begin\""
        << prefix + "\"1.2.3.4\\n[fake] \\\"QNetTcpServer::Begin\\\"\"";
    QTest::newRow("CR, tab, escape, backslash")
        << "mallory" << QString("a\rb\tc\x1b[31md\\e")
        << prefix + "\"a\\rb\\tc\\u001B[31md\\\\e\"";
    // The length of 5 is given because the NUL would otherwise end the string after "x".
    QTest::newRow("NUL and DEL") << "mallory" << QString::fromLatin1("x\0y\x7fz", 5)
        << prefix + "\"x\\u0000y\\u007Fz\"";
    // Only the address appears in the warning, so nothing from the name may show up in the
    // expected text.
    QTest::newRow("control characters in the name")
        << "alice\n\"root\"\x01" << "10.0.0.9" << prefix + "\"10.0.0.9\"";
    QTest::newRow("empty address") << "nobody" << "" << prefix + "\"\"";
}

void tst_Hostile::controlCharactersInLog()
{
    QFETCH(QString, name);
    QFETCH(QString, clientIp);
    QFETCH(QString, expected);

    Fixture f;
    FrameClient peer;
    QVERIFY(peer.connectTo(f.port));
    // Drops what was logged while starting up and connecting, so that the one warning awaited
    // below belongs to the heartbeat.
    f.log().clear();
    peer.heartbeat(name, clientIp);
    QTRY_COMPARE(f.log().countType(QtWarningMsg), 1);

    const QList<LogCapture::Line> lines = f.log().lines();
    QString warning;
    for (const LogCapture::Line& line : lines)
        if (line.type == QtWarningMsg)
            warning = line.text;
    QCOMPARE(warning, expected);
    // The line break between the function and the text is the only one.
    QCOMPARE(warning.count('\n'), 1);
    QCOMPARE(f.host.count(RecordingHost::Online), 0);
    QVERIFY(peer.isConnected());
}

void tst_Hostile::peerDies_data()
{
    QTest::addColumn<QString>("stage");
    QTest::addColumn<bool>("reset");

    for (const char* stage : {"mid-header", "mid-body", "mid-upload", "mid-offer"}) {
        QTest::newRow(qPrintable(QString("%1, closed").arg(stage))) << QString(stage) << false;
        QTest::newRow(qPrintable(QString("%1, reset").arg(stage))) << QString(stage) << true;
    }
}

// Brings a client to one of four unfinished stages, then drops all its sockets at once. The server
// must report it offline exactly once, deliver nothing half done and free the session object,
// while bob is still served.
void tst_Hostile::peerDies()
{
    QFETCH(QString, stage);
    QFETCH(bool, reset);

    Fixture f;
    FrameClient alice, bob;
    QVERIFY(f.online(alice, "alice"));
    QVERIFY(f.online(bob, "bob"));
    QTcpSocket data;

    if (stage == "mid-header") {
        alice.sendRaw(FrameClient::header(77, 88, 9999, 40).left(5));
    } else if (stage == "mid-body") {
        // The body alone is 111 bytes long, so 60 bytes with the header included always leave the
        // frame unfinished.
        alice.sendRaw(rawFrame("{\"text\":\"" + QByteArray(100, 'z') + "\"}").left(60));
    } else if (stage == "mid-upload") {
        alice.send(uploadRequest("alice", 1000000));
        const int dataPort = f.announcedPort(alice, 0);
        QVERIFY(dataPort > 0);
        data.connectToHost(QHostAddress::LocalHost, quint16(dataPort));
        QVERIFY(data.waitForConnected(5000));
        data.write(QByteArray(400000, 'u'));
        QTRY_COMPARE(data.bytesToWrite(), 0);
    } else {
        ZQ_PROTOCOL_MESSAGE message;
        f.server->ISendBinaryData("alice", message, QByteArray(64 * 1024 * 1024, 'o'));
        const int dataPort = f.announcedPort(alice, 0);
        QVERIFY(dataPort > 0);
        // Set before connecting, so the client takes in 64 KiB and then stops reading. The 64 MiB
        // offer backs up and cannot finish before the peer dies.
        data.setReadBufferSize(64 * 1024);
        data.connectToHost(QHostAddress::LocalHost, quint16(dataPort));
        QVERIFY(data.waitForConnected(5000));
        QTRY_VERIFY(data.bytesAvailable() > 0);
    }
    const int fd = serverSideOf(f.tcp(), alice.socket());
    // Makes sure the server has read the partial frame or the request before the socket goes;
    // otherwise the stage under test might never be reached.
    QTRY_VERIFY(consumedByServer(alice.socket(), fd));

    // The process dies: every socket it had goes at once.
    if (reset) {
        // In the two frame stages the data socket was never connected and has no descriptor to
        // arm.
        if (data.state() == QAbstractSocket::ConnectedState)
            resetConnection(data);
        resetConnection(alice.socket());
    } else {
        data.abort();
        alice.abort();
    }

    QTRY_COMPARE(f.host.clients(RecordingHost::Offline), QStringList{"alice"});
    QTRY_VERIFY_WITH_TIMEOUT(f.settled(), 10000);
    // Looks at the session objects themselves, not just the server's list: only bob's may be left.
    QTRY_COMPARE(f.tcp().findChildren<zqClientSession*>().size(), 1);
    QCOMPARE(f.host.count(RecordingHost::Offline), 1);
    QCOMPARE(f.host.count(RecordingHost::Message), 0);
    QCOMPARE(f.host.count(RecordingHost::DataReceived), 0);
    QCOMPARE(f.host.count(RecordingHost::DataSendEnd), 0);

    bob.send({{"text", "still served"}});
    QTRY_COMPARE(f.host.count(RecordingHost::Message), 1);
}

void tst_Hostile::dataConnectionReset_data()
{
    QTest::addColumn<bool>("offer");
    QTest::newRow("upload") << false;
    QTest::newRow("offer") << true;
}

// Runs two transfers on one control connection. The first is reset part-way and must leave no
// result; the second must complete, which shows that a broken data connection costs neither the
// client nor later transfers.
void tst_Hostile::dataConnectionReset()
{
    QFETCH(bool, offer);

    Fixture f;
    FrameClient alice;
    QVERIFY(f.online(alice, "alice"));

    for (int round = 0; round < 2; ++round) {
        const bool cut = round == 0;   // the first transfer is reset, the second completes
        // The rounds use different fill bytes, 'a' and 'b', so leftovers of the first transfer
        // would spoil the second comparison. The second size, 3145745 bytes, is not a whole number
        // of KiB, so it ends in a partial block.
        const QByteArray payload(cut ? 64 * 1024 * 1024 : 3 * 1024 * 1024 + 17, char('a' + round));
        if (offer) {
            ZQ_PROTOCOL_MESSAGE message;
            f.server->ISendBinaryData("alice", message, payload);
        } else {
            alice.send(uploadRequest("alice", payload.size()));
        }
        // Each round brings alice one announcement, so the round number is also the message index.
        const int dataPort = f.announcedPort(alice, round);
        QVERIFY(dataPort > 0);
        QTcpSocket data;
        data.connectToHost(QHostAddress::LocalHost, quint16(dataPort));
        QVERIFY(data.waitForConnected(5000));

        if (cut) {
            if (offer) {
                data.setReadBufferSize(64 * 1024);
                QTRY_VERIFY(data.bytesAvailable() > 0);
            } else {
                // Sends 1,000,000 of the 67,108,864 bytes announced, so the reset falls in the
                // middle of the upload.
                data.write(payload.left(1000000));
                QTRY_COMPARE(data.bytesToWrite(), 0);
            }
            resetConnection(data);
            QTRY_VERIFY_WITH_TIMEOUT(f.settled(), 10000);
            QCOMPARE(f.host.count(RecordingHost::DataReceived), 0);
            QCOMPARE(f.host.count(RecordingHost::DataSendEnd), 0);
            continue;
        }

        if (offer) {
            QByteArray got;
            QTRY_VERIFY_WITH_TIMEOUT((got += data.readAll(), got.size() >= payload.size()
                                      || data.state() == QAbstractSocket::UnconnectedState), 20000);
            got += data.readAll();
            QVERIFY(got == payload);
            // The count covers both rounds, so 1 also means that the reset transfer was never
            // reported as sent.
            QTRY_COMPARE(f.host.count(RecordingHost::DataSendEnd), 1);
        } else {
            data.write(payload);
            data.disconnectFromHost();
            QTRY_COMPARE_WITH_TIMEOUT(f.host.count(RecordingHost::DataReceived), 1, 20000);
            QVERIFY(*f.host.ofKind(RecordingHost::DataReceived).at(0).data == payload);
        }
        QTRY_VERIFY(f.settled());
    }
    // The control connection never noticed.
    QCOMPARE(f.host.count(RecordingHost::Offline), 0);
    QVERIFY(alice.isConnected());
}

void tst_Hostile::freeWhileTransfersRun()
{
    // Counted before the fixture exists. The inner block then destroys the server, the clients and
    // the data sockets before the second count, so a difference is a descriptor left open.
    const int descriptorsBefore = openDescriptors();
    {
        Fixture f;
        FrameClient alice, bob;
        QVERIFY(f.online(alice, "alice"));
        QVERIFY(f.online(bob, "bob"));

        // An upload under way, an offer under way, and a port nobody has
        // connected to yet.
        alice.send(uploadRequest("alice", 5000000));
        const int uploadPort = f.announcedPort(alice, 0);
        QVERIFY(uploadPort > 0);
        QTcpSocket upload;
        upload.connectToHost(QHostAddress::LocalHost, quint16(uploadPort));
        QVERIFY(upload.waitForConnected(5000));
        upload.write(QByteArray(1000000, 'u'));
        QTRY_COMPARE(upload.bytesToWrite(), 0);

        ZQ_PROTOCOL_MESSAGE offerMessage;
        f.server->ISendBinaryData("bob", offerMessage, QByteArray(64 * 1024 * 1024, 'o'));
        const int offerPort = f.announcedPort(bob, 0);
        QVERIFY(offerPort > 0);
        QTcpSocket download;
        download.setReadBufferSize(64 * 1024);
        download.connectToHost(QHostAddress::LocalHost, quint16(offerPort));
        QVERIFY(download.waitForConnected(5000));
        QTRY_VERIFY(download.bytesAvailable() > 0);

        ZQ_PROTOCOL_MESSAGE idle;
        f.server->ISendBinaryData("alice", idle, QByteArray(1000, 'i'));
        QVERIFY(f.announcedPort(alice, 1) > 0);
        // One upload, one offer in progress and one offer still waiting for a connection, so all
        // three states are present when the server is freed.
        QCOMPARE(f.tcp().dataSessions().size(), 3);

        f.free();

        // Checked without waiting: both clients must have been reported offline by the time free()
        // returns, and none of the unfinished transfers as completed.
        QCOMPARE(f.host.count(RecordingHost::Offline), 2);
        QCOMPARE(f.host.count(RecordingHost::DataReceived), 0);
        QCOMPARE(f.host.count(RecordingHost::DataSendEnd), 0);
        QTRY_VERIFY(!alice.isConnected());
        QTRY_VERIFY(!bob.isConnected());
        QTRY_COMPARE(upload.state(), QAbstractSocket::UnconnectedState);
        // With its 64 KiB buffer full the socket stops reading and would not notice the server's
        // close. Lifting the limit and draining it on each poll lets it reach the end of the
        // stream.
        download.setReadBufferSize(0);
        QTRY_VERIFY((download.readAll(), download.state() == QAbstractSocket::UnconnectedState));
    }
    // Every port and socket of the freed server is gone.
    QTRY_COMPARE(openDescriptors(), descriptorsBefore);
}

// The tests need an event loop for sockets and timers but no GUI, so they also run without a
// display. The moc output is included below because the Q_OBJECT class is defined in this source
// file.
QTEST_GUILESS_MAIN(tst_Hostile)
#include "tst_hostile.moc"
