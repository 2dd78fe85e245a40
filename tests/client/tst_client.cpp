// The client library against the real server in-process, and against a
// scripted fake server for what a real server never sends.
#include "frameclient.h"
#include "logcapture.h"
#include "nativesocket.h"
#include "recordinghost.h"
#include "serverfixture.h"
#include "testdata.h"
#include "testports.h"
#include "server/qnetserver.h"
#include "zqnetclient.h"
#include "servertestaccess.h"

#include <QtCore/QBuffer>
#include <QtCore/QPointer>
#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryFile>
#include <QtTest/QtTest>

#include <memory>
#include <vector>

// Lets the enum values be stored in a QVariant, which is how QSignalSpy keeps signal arguments and
// how the tests read them back with value().
Q_DECLARE_METATYPE(ZqNetClient::Error)
Q_DECLARE_METATYPE(ZqNetClient::State)

namespace {
}

// A control port that accepts connections, decodes what clients send and
// lets the test write anything back.
class FakeServer : public QObject
{
    Q_OBJECT
public:
    FakeServer()
    {
        connect(&m_server, &QTcpServer::newConnection, this, &FakeServer::onNewConnection);
        // Port 0 lets the system pick a free port, which port() then reports, so several fake
        // servers never compete for a fixed number.
        m_server.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return m_server.serverPort(); }
    // The newest connection that was kept. It is null until one has been accepted, and connections
    // dropped on accept do not count, so a test must wait for a connection before it calls
    // write().
    QTcpSocket* last() const { return m_sockets.empty() ? nullptr : m_sockets.back().get(); }
    void write(const QByteArray& bytes)
    {
        last()->write(bytes);
        last()->flush();
    }

    // Looked at for each new connection, so a test can switch it while the server is running.
    bool dropOnAccept = false;
    int accepted = 0;
    QList<QJsonObject> frames;   // decoded, from every connection

private Q_SLOTS:
    void onNewConnection()
    {
        // One newConnection() may stand for several waiting connections, so the queue is emptied
        // each time.
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            ++accepted;
            if (dropOnAccept) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            // Pending sockets are children of the QTcpServer. Taking the parent away leaves the
            // unique_ptr as the only owner.
            socket->setParent(nullptr);
            m_sockets.emplace_back(socket);
            // Each connection has its own parser, because a frame can arrive in pieces and half a
            // frame must not be joined with bytes of another connection. The parser sits behind a
            // unique_ptr, so the pointer captured below stays valid when the vector grows.
            m_parsers.emplace_back(new ProtocolParser);
            ProtocolParser* parser = m_parsers.back().get();
            connect(socket, &QTcpSocket::readyRead, this, [this, socket, parser] {
                parser->appendData(socket->readAll());
                // One read can complete several frames or none, so all that are ready are taken
                // out.
                while (!parser->isEmpty()) {
                    frames.append(parser->first()->body);
                    parser->removeFirst();
                }
            });
        }
    }

private:
    QTcpServer m_server;
    std::vector<std::unique_ptr<QTcpSocket>> m_sockets;
    std::vector<std::unique_ptr<ProtocolParser>> m_parsers;
};

class tst_Client : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void comesOnline();
    void properties_data();
    void properties();
    void closeFlushesOrDrops_data();
    void closeFlushesOrDrops();
    void abortWhileConnecting();
    void heartbeats_data();
    void heartbeats();
    void messageEachWay();
    void upload_data();
    void upload();
    void uploadFromDevice_data();
    void uploadFromDevice();
    void uploadDeviceEndsEarly();
    void uploadDeviceRejected_data();
    void uploadDeviceRejected();
    void offerToDevice_data();
    void offerToDevice();
    void offer_data();
    void offer();
    void uploadRefused();
    void duplicateNameTurnedAway();
    void serverStopsAndClientReconnects();

    void garbageFromServer_data();
    void garbageFromServer();
    void serverDropsConnection();
    void reconnectInsideSignal_data();
    void reconnectInsideSignal();
    void reconnectBackoff_data();
    void reconnectBackoff();
    void uploadUnanswered();
    void brokenOffer_data();
    void brokenOffer();
    void secretAndTickets_data();
    void secretAndTickets();

private:
    void configure(ZqNetClient& client, const QString& name, quint16 port);

    // Owns the server and the host; the two raw pointers below point into it and are valid only
    // between init() and cleanup().
    std::unique_ptr<ServerFixture> m_fixture;
    RecordingHost* m_host = nullptr;
    INetServer* m_server = nullptr;
    quint16 m_port = 0;
    quint16 m_dataBase = 0;
};

void tst_Client::initTestCase()
{
    // Registers the enums at run time as well, since QSignalSpy looks up the argument types of a
    // signal by their registered ids.
    qRegisterMetaType<ZqNetClient::Error>();
    qRegisterMetaType<ZqNetClient::State>();
}

void tst_Client::init()
{
    // The reconnect test stops and starts the server: it must come back on
    // the port the client knows.
    ServerFixture::Options options;
    options.restartable = true;
    m_fixture = std::make_unique<ServerFixture>(options);
    m_host = &m_fixture->host;
    m_server = m_fixture->server;
    m_port = m_fixture->port;
    m_dataBase = m_fixture->base;
    QCOMPARE(m_server->IIsStopped(), 0);
}

void tst_Client::cleanup()
{
    // The server goes down here, before the next init() starts another. For a test that has
    // already reset the fixture this does nothing.
    m_fixture.reset();
    m_server = nullptr;
    m_host = nullptr;
}

void tst_Client::configure(ZqNetClient& client, const QString& name, quint16 port)
{
    // A literal IPv4 address needs no name lookup, matches the address FakeServer listens on, and
    // is what the heartbeat tests expect to find as client_ip and server_ip.
    client.setHostname(QStringLiteral("127.0.0.1"));
    client.setPort(port);
    client.setClientName(name);
}

void tst_Client::comesOnline()
{
    ZqNetClient client;
    configure(client, "alice", m_port);
    QSignalSpy states(&client, &ZqNetClient::stateChanged);
    QSignalSpy connectedSpy(&client, &ZqNetClient::connected);
    QSignalSpy errors(&client, &ZqNetClient::errorOccurred);
    client.connectToHost();
    // The state changes inside connectToHost() itself, before the event loop has run.
    QCOMPARE(client.state(), ZqNetClient::Connecting);
    QVERIFY(connectedSpy.wait());
    QCOMPARE(client.state(), ZqNetClient::Connected);
    QCOMPARE(client.property("state").value<ZqNetClient::State>(), ZqNetClient::Connected);
    // Polled, because the server counts the client as online only after it has handled a frame
    // from it, which comes later than the client's own connected().
    QTRY_COMPARE(m_host->clients(RecordingHost::Online), QStringList{"alice"});

    const ClientInfo info = m_server->IGetClients().value("alice");
    QCOMPARE(info.status, 3);
    QCOMPARE(info.ip, QString("127.0.0.1"));
    QCOMPARE(info.serverIp, QString("127.0.0.1"));
    // Exactly two changes, Connecting and then Connected: no state is reported twice and none in
    // between.
    QCOMPARE(states.count(), 2);
    QCOMPARE(states.at(0).at(0).value<ZqNetClient::State>(), ZqNetClient::Connecting);
    QCOMPARE(states.at(1).at(0).value<ZqNetClient::State>(), ZqNetClient::Connected);
    QCOMPARE(errors.count(), 0);

    QSignalSpy disconnectedSpy(&client, &ZqNetClient::disconnected);
    client.disconnectFromHost();
    QTRY_COMPARE(disconnectedSpy.count(), 1);
    QCOMPARE(client.state(), ZqNetClient::Disconnected);
    QTRY_COMPARE(m_host->clients(RecordingHost::Offline), QStringList{"alice"});
    QCOMPARE(errors.count(), 0);
}

void tst_Client::properties_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QVariant>("value");
    QTest::newRow("hostname") << QByteArray("hostname") << QVariant(QString("192.0.2.7"));
    QTest::newRow("port") << QByteArray("port") << QVariant::fromValue(quint16(4242));
    QTest::newRow("clientName") << QByteArray("clientName") << QVariant(QString("dave"));
}

// Goes through the meta-object as a QML or property-based user would: the property named by the
// row must be writable, have a notify signal, and pass the new value as that signal's first
// argument.
void tst_Client::properties()
{
    QFETCH(QByteArray, name);
    QFETCH(QVariant, value);
    ZqNetClient client;
    const QMetaObject* meta = client.metaObject();
    const QMetaProperty property = meta->property(meta->indexOfProperty(name.constData()));
    QVERIFY(property.isValid());
    QVERIFY(property.isWritable());
    QVERIFY(property.hasNotifySignal());
    QSignalSpy changed(&client, property.notifySignal());
    QVERIFY(changed.isValid());
    // The row's value must differ from the default, or the first setProperty() would be no change
    // and the count of one below would fail.
    QVERIFY(client.property(name.constData()) != value);

    QVERIFY(client.setProperty(name.constData(), value));
    QCOMPARE(client.property(name.constData()), value);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0), value);
    // The same value again is no change.
    QVERIFY(client.setProperty(name.constData(), value));
    QCOMPARE(changed.count(), 1);

    // The property and the plain getters read the same setting.
    const QVariant plain = name == "hostname" ? QVariant(client.hostname())
        : name == "port" ? QVariant::fromValue(client.port()) : QVariant(client.clientName());
    QCOMPARE(plain, value);
}

void tst_Client::closeFlushesOrDrops_data()
{
    QTest::addColumn<bool>("abort");
    QTest::newRow("disconnectFromHost flushes") << false;
    QTest::newRow("abort drops") << true;
}

// A message written just before the close reaches the server after
// disconnectFromHost() and is discarded by abort(); neither reconnects.
void tst_Client::closeFlushesOrDrops()
{
    QFETCH(bool, abort);
    FakeServer fake;
    ZqNetClient client;
    configure(client, "alice", fake.port());
    // A minute between heartbeats means that only the first one goes out during the test, so the
    // frame counts below are exact.
    client.setHeartbeatInterval(60000);
    client.setAutoReconnect(true);
    // With reconnecting on and a delay of only 10 ms, a reconnect that should not happen would
    // show up before the test ends.
    client.setReconnectDelays(10, 10);
    QSignalSpy connectedSpy(&client, &ZqNetClient::connected);
    QSignalSpy disconnectedSpy(&client, &ZqNetClient::disconnected);
    QSignalSpy states(&client, &ZqNetClient::stateChanged);
    QSignalSpy errors(&client, &ZqNetClient::errorOccurred);
    QSignalSpy scheduled(&client, &ZqNetClient::reconnectScheduled);
    client.connectToHost();
    QTRY_COMPARE(fake.frames.size(), 1);   // the heartbeat has gone out

    // No event loop runs between this call and the close, so the two rows differ only in what the
    // closing call does with the waiting message.
    QVERIFY(client.sendMessage({{"text", "last words"}}));
    if (abort) {
        client.abort();
        // At once, before the event loop runs again.
        QCOMPARE(client.state(), ZqNetClient::Disconnected);
        QCOMPARE(disconnectedSpy.count(), 1);
    } else {
        client.disconnectFromHost();
    }
    QTRY_COMPARE(disconnectedSpy.count(), 1);
    QCOMPARE(client.state(), ZqNetClient::Disconnected);
    QCOMPARE(states.last().at(0).value<ZqNetClient::State>(), ZqNetClient::Disconnected);
    QVERIFY(!client.sendMessage({{"text", "too late"}}));
    // Waits until the server side has seen the end of the connection, as nothing more can arrive
    // after that and the frame count is final.
    QTRY_COMPARE(fake.last()->state(), QAbstractSocket::UnconnectedState);
    // The heartbeat alone makes one frame after abort(); with the flushed message it is two.
    QCOMPARE(fake.frames.size(), abort ? 1 : 2);
    if (!abort)
        QCOMPARE(fake.frames.at(1), (QJsonObject{{"text", "last words"}}));
    QCOMPARE(errors.count(), 0);
    QCOMPARE(scheduled.count(), 0);

    // The client can connect again, and only one connection was ever made
    // before that.
    QCOMPARE(fake.accepted, 1);
    client.connectToHost();
    QTRY_COMPARE(connectedSpy.count(), 2);
    // The new connection adds a heartbeat of its own: 1 + 1 = 2 frames after abort(), 2 + 1 = 3
    // after the flush.
    QTRY_COMPARE(fake.frames.size(), abort ? 2 : 3);
    QCOMPARE(fake.frames.last().value("heartbeat").toInt(), 1);
    QCOMPARE(fake.accepted, 2);
    QCOMPARE(scheduled.count(), 0);
}

void tst_Client::abortWhileConnecting()
{
    FakeServer fake;
    ZqNetClient client;
    configure(client, "alice", fake.port());
    // Reconnecting is on to show that abort() schedules no new attempt even then.
    client.setAutoReconnect(true);
    QSignalSpy connectedSpy(&client, &ZqNetClient::connected);
    QSignalSpy disconnectedSpy(&client, &ZqNetClient::disconnected);
    QSignalSpy states(&client, &ZqNetClient::stateChanged);
    QSignalSpy errors(&client, &ZqNetClient::errorOccurred);
    QSignalSpy scheduled(&client, &ZqNetClient::reconnectScheduled);
    client.connectToHost();
    QCOMPARE(client.state(), ZqNetClient::Connecting);
    // Called without returning to the event loop, so the attempt is still in its Connecting state
    // when it is given up.
    client.abort();
    QCOMPARE(client.state(), ZqNetClient::Disconnected);
    QCOMPARE(states.count(), 2);
    QCOMPARE(states.at(1).at(0).value<ZqNetClient::State>(), ZqNetClient::Disconnected);
    QCOMPARE(disconnectedSpy.count(), 0);   // it never was connected
    QCOMPARE(errors.count(), 0);
    QCOMPARE(scheduled.count(), 0);

    // A later connect goes through; the aborted attempt left nothing behind.
    client.connectToHost();
    QVERIFY(connectedSpy.wait());
    QTRY_COMPARE(fake.frames.size(), 1);
    QCOMPARE(connectedSpy.count(), 1);
    QCOMPARE(errors.count(), 0);
    QCOMPARE(scheduled.count(), 0);
    client.abort();
    client.abort();   // a second abort is a no-op
    // Only the abort() of the established connection counts; the attempt given up earlier and the
    // repeated call add nothing.
    QCOMPARE(disconnectedSpy.count(), 1);
}

void tst_Client::heartbeats_data()
{
    QTest::addColumn<bool>("identify");
    QTest::newRow("heartbeat only") << false;
    QTest::newRow("with identify") << true;
}

void tst_Client::heartbeats()
{
    QFETCH(bool, identify);
    FakeServer fake;
    ZqNetClient client;
    configure(client, "carol", fake.port());
    client.setHeartbeatInterval(20);
    client.setIdentifyOnConnect(identify);
    client.connectToHost();
    const int extra = identify ? 1 : 0;
    // Three heartbeats, and one more frame when the client identifies itself: at least 3 frames in
    // the first row and 4 in the second.
    QTRY_VERIFY(fake.frames.size() >= 3 + extra);

    const QJsonObject first = fake.frames.at(0);
    QCOMPARE(first.value("heartbeat").toInt(), 1);
    QVERIFY(first.value("heartbeat").isDouble());
    QCOMPARE(first.value("client_name").toString(), QString("carol"));
    QCOMPARE(first.value("client_ip").toString(), QString("127.0.0.1"));
    QCOMPARE(first.value("server_ip").toString(), QString("127.0.0.1"));
    // Exactly the four fields checked above, so an extra field in the heartbeat fails the test.
    QCOMPARE(first.size(), 4);
    if (identify)
        QCOMPARE(fake.frames.at(1), (QJsonObject{{"identify", "carol"}}));
    // The identify frame is sent once, at index 1. The repeated heartbeats therefore start at
    // index 1 without it and at index 2 with it, and each must equal the first.
    for (int i = 1 + extra; i < fake.frames.size(); ++i)
        QCOMPARE(fake.frames.at(i), first);
    QCOMPARE(fake.accepted, 1);
}

void tst_Client::messageEachWay()
{
    ZqNetClient client;
    configure(client, "bob", m_port);
    QSignalSpy received(&client, &ZqNetClient::messageReceived);
    client.connectToHost();
    // Waits for the host's event and not just for connected(), because the server sends to clients
    // by name and must have learned this one first.
    QTRY_COMPARE(m_host->count(RecordingHost::Online), 1);

    QVERIFY(client.sendMessage({{"text", "hello"}, {"n", 7}}));
    QTRY_COMPARE(m_host->count(RecordingHost::Message), 1);
    const RecordingHost::Event event = m_host->ofKind(RecordingHost::Message).at(0);
    QCOMPARE(event.client, QString("bob"));
    // The whole body is compared, so nothing may be added to or lost from an ordinary message on
    // its way.
    QCOMPARE(event.message->body, (QJsonObject{{"text", "hello"}, {"n", 7}}));

    ZQ_PROTOCOL_MESSAGE reply;
    reply.body = QJsonObject{{"text", "hi bob"}, {"list", QJsonArray{1, 2}}};
    m_server->ISendMessage("bob", reply);
    QVERIFY(received.wait());
    QCOMPARE(received.count(), 1);
    QCOMPARE(received.at(0).at(0).toJsonObject(), reply.body);

    // A client that never connected refuses both calls by returning false.
    ZqNetClient offline;
    QVERIFY(!offline.sendMessage({{"text", "nobody"}}));
    QVERIFY(!offline.upload("x"));
}

void tst_Client::upload_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("empty") << 0;
    QTest::newRow("one byte") << 1;
    // 196615 bytes: three times 64 KiB and 7 over, so that the data does not end on a round
    // boundary.
    QTest::newRow("a few chunks") << 3 * 65536 + 7;
    QTest::newRow("3 MiB") << 3 * 1024 * 1024 + 11;
}

void tst_Client::upload()
{
    QFETCH(int, size);
    const QByteArray data = TestData::pattern(size);
    ZqNetClient client;
    configure(client, "alice", m_port);
    QSignalSpy accepted(&client, &ZqNetClient::uploadAccepted);
    QSignalSpy refused(&client, &ZqNetClient::uploadRefused);
    QSignalSpy finished(&client, &ZqNetClient::uploadFinished);
    QSignalSpy progress(&client, &ZqNetClient::uploadProgress);
    QSignalSpy errors(&client, &ZqNetClient::errorOccurred);
    client.connectToHost();
    QTRY_COMPARE(m_host->count(RecordingHost::Online), 1);

    QVERIFY(client.upload(data, {{"file_name", "a.bin"}}));
    QVERIFY(client.isUploading());
    // The refused second call must not disturb the first: the data and file name checked below are
    // still those of the first upload.
    QVERIFY(!client.upload("second"));   // one at a time
    // The two ends finish independently, the host when it has the data and the client when it is
    // done sending, so each is waited for.
    QTRY_COMPARE(m_host->count(RecordingHost::DataReceived), 1);
    QTRY_COMPARE(finished.count(), 1);

    const RecordingHost::Event event = m_host->ofKind(RecordingHost::DataReceived).at(0);
    QCOMPARE(event.client, QString("alice"));
    QCOMPARE(event.data->size(), size);
    QVERIFY(*event.data == data);
    // The caller's own field travels along with the ones the client adds to the request.
    QCOMPARE(event.message->body.value("file_name").toString(), QString("a.bin"));
    QCOMPARE(event.message->body.value("client_name").toString(), QString("alice"));
    QCOMPARE(event.message->body.value("data_size").toInt(), size);
    QCOMPARE(event.message->body.value("request_data_sending").toInt(), 1);

    QCOMPARE(accepted.count(), 1);
    // The first data port in use is the one after the base.
    QCOMPARE(accepted.at(0).at(0).value<quint16>(), quint16(m_dataBase + 1));
    QCOMPARE(finished.at(0).at(0).toLongLong(), qint64(size));
    QCOMPARE(refused.count(), 0);
    QCOMPARE(errors.count(), 0);
    // An empty upload need not report progress, and last() on an empty spy is not allowed.
    if (size > 0)
        QCOMPARE(progress.last().at(0).toLongLong(), qint64(size));
    QVERIFY(!client.isUploading());
    // The upload request is dealt with inside the server and does not reach the host as an
    // ordinary message.
    QCOMPARE(m_host->count(RecordingHost::Message), 0);
}

void tst_Client::uploadFromDevice_data()
{
    QTest::addColumn<bool>("fromFile");
    QTest::addColumn<int>("size");
    QTest::newRow("buffer, empty") << false << 0;
    QTest::newRow("buffer, a few chunks") << false << 3 * 65536 + 7;
    QTest::newRow("file, one byte") << true << 1;
    // 9437189 bytes, enough to need many reads from the file.
    QTest::newRow("file, 9 MiB and a bit") << true << 9 * 1024 * 1024 + 5;
}

void tst_Client::uploadFromDevice()
{
    QFETCH(bool, fromFile);
    QFETCH(int, size);
    const QByteArray data = TestData::pattern(size, 5);
    QBuffer buffer;
    QTemporaryFile file;
    QIODevice* device = &buffer;
    if (fromFile) {
        QVERIFY(file.open());
        QCOMPARE(file.write(data), qint64(size));
        // Writing left the position at the end of the file. The upload reads from the current
        // position, so it has to go back to the start.
        QVERIFY(file.seek(0));
        device = &file;
    } else {
        buffer.setData(data);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
    }
    ZqNetClient client;
    configure(client, "bob", m_port);
    QSignalSpy finished(&client, &ZqNetClient::uploadFinished);
    QSignalSpy progress(&client, &ZqNetClient::uploadProgress);
    QSignalSpy errors(&client, &ZqNetClient::errorOccurred);
    client.connectToHost();
    QTRY_COMPARE(m_host->count(RecordingHost::Online), 1);

    QVERIFY(client.upload(device, size, {{"tag", "dev"}}));
    QVERIFY(client.isUploading());
    // Uses the same device on purpose: had the refused call read from it, the comparison of the
    // data below would fail.
    QVERIFY(!client.upload(device, size));   // one at a time
    QTRY_COMPARE(finished.count(), 1);
    QTRY_COMPARE(m_host->count(RecordingHost::DataReceived), 1);
    const RecordingHost::Event event = m_host->ofKind(RecordingHost::DataReceived).at(0);
    QCOMPARE(event.data->size(), size);
    // Compared with QVERIFY, because a failing QCOMPARE would try to print megabytes of data.
    QVERIFY(*event.data == data);
    QCOMPARE(event.message->body.value("data_size").toInt(), size);
    QCOMPARE(event.message->body.value("tag").toString(), QString("dev"));
    QCOMPARE(finished.at(0).at(0).toLongLong(), qint64(size));
    if (size > 0)
        QCOMPARE(progress.last().at(0).toLongLong(), qint64(size));
    QCOMPARE(errors.count(), 0);
    QVERIFY(!client.isUploading());
    // The device is left open, at its end.
    QVERIFY(device->isOpen());
    QCOMPARE(device->pos(), qint64(size));
}

void tst_Client::uploadDeviceEndsEarly()
{
    // A device with fewer bytes than announced fails the upload; the server
    // drops the short upload, and the host hears nothing of it.
    LogCapture log;
    const QByteArray data = TestData::pattern(100000, 6);
    QBuffer buffer;
    buffer.setData(data);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    ZqNetClient client;
    configure(client, "alice", m_port);
    QSignalSpy finished(&client, &ZqNetClient::uploadFinished);
    QSignalSpy errors(&client, &ZqNetClient::errorOccurred);
    client.connectToHost();
    QTRY_COMPARE(m_host->count(RecordingHost::Online), 1);
    // Announces 101000 bytes while the buffer holds 100000, so the device runs dry 1000 bytes
    // before the end.
    QVERIFY(client.upload(&buffer, data.size() + 1000));
    QTRY_COMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).value<ZqNetClient::Error>(), ZqNetClient::UploadError);
    QCOMPARE(client.errorString(), QStringLiteral("upload failed: the data ended after %1 of %2 bytes")
                                       .arg(data.size()).arg(data.size() + 1000));
    QCOMPARE(finished.count(), 0);
    QVERIFY(!client.isUploading());
    QTRY_COMPARE(log.countPrefix(QtWarningMsg, "zqClientDataSessionRecv::slotDisconnect"), 1);
    // The warning just counted must be the only one in the log.
    QCOMPARE(log.countType(QtWarningMsg), 1);
    QCOMPARE(m_host->count(RecordingHost::DataReceived), 0);
    // Only the data connection failed; the control connection stays up and serves the next upload.
    QCOMPARE(client.state(), ZqNetClient::Connected);
    // The next upload goes through.
    QVERIFY(buffer.seek(0));
    QVERIFY(client.upload(&buffer, data.size()));
    QTRY_COMPARE(finished.count(), 1);
    QTRY_COMPARE(m_host->count(RecordingHost::DataReceived), 1);
    QVERIFY(*m_host->ofKind(RecordingHost::DataReceived).at(0).data == data);
}

void tst_Client::uploadDeviceRejected_data()
{
    QTest::addColumn<int>("device");   // 0 none, 1 not open, 2 write-only, 3 open for reading
    QTest::addColumn<qint64>("size");
    QTest::newRow("no device") << 0 << qint64(10);
    QTest::newRow("not open") << 1 << qint64(10);
    QTest::newRow("write-only") << 2 << qint64(10);
    QTest::newRow("negative size") << 3 << qint64(-1);
    // One byte more than the largest size accepted, which tests the limit exactly.
    QTest::newRow("2 GiB") << 3 << ZqNetClient::MaxUploadSize + 1;
    // 5368709120 does not fit in 32 bits. Cut down to them it would become 1073741824, a size that
    // looks allowed, so the check has to be made on the full 64-bit value. The cast on the first
    // factor keeps the product itself from overflowing an int.
    QTest::newRow("5 GiB") << 3 << qint64(5) * 1024 * 1024 * 1024;
}

void tst_Client::uploadDeviceRejected()
{
    QFETCH(int, device);
    QFETCH(qint64, size);
    QBuffer buffer;
    // Ten bytes, matching the size in the first three rows, so there the device is the only reason
    // to refuse. In the other rows the device is fine and the size is the reason.
    buffer.setData(TestData::pattern(10));
    if (device == 2)
        QVERIFY(buffer.open(QIODevice::WriteOnly));
    else if (device == 3)
        QVERIFY(buffer.open(QIODevice::ReadOnly));

    ZqNetClient client;
    configure(client, "alice", m_port);
    QSignalSpy errors(&client, &ZqNetClient::errorOccurred);
    client.connectToHost();
    QTRY_COMPARE(m_host->count(RecordingHost::Online), 1);
    // Refused by the return value alone: no errorOccurred() follows, as the count below shows.
    QVERIFY(!client.upload(device == 0 ? nullptr : &buffer, size));
    QVERIFY(!client.isUploading());
    // Nothing went to the server: the message after it is the first it has.
    QVERIFY(client.sendMessage({{"after", 1}}));
    // Frames on one connection arrive in order, so an upload request sent by mistake would have
    // been handled before this message.
    QTRY_COMPARE(m_host->count(RecordingHost::Message), 1);
    QCOMPARE(m_host->ofKind(RecordingHost::Message).at(0).message->body, (QJsonObject{{"after", 1}}));
    // Still zero, so the server has not begun a data session.
    QCOMPARE(static_cast<QNetServer*>(m_server)->controlServer().dataSessionId(), qint64(0));
    QCOMPARE(errors.count(), 0);
    // A device it did take goes through at the size the protocol allows.
    QBuffer fine;
    fine.setData("ten bytes!");
    QVERIFY(fine.open(QIODevice::ReadOnly));
    QVERIFY(client.upload(&fine, 10));
    QTRY_COMPARE(m_host->count(RecordingHost::DataReceived), 1);
}

void tst_Client::offer_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("empty") << 0;
    QTest::newRow("one chunk") << 8192;
    // 4194307 bytes, 3 over a round 4 MiB, so the last piece is a short one.
    QTest::newRow("4 MiB") << 4 * 1024 * 1024 + 3;
}

void tst_Client::offer()
{
    QFETCH(int, size);
    const QByteArray data = TestData::pattern(size);
    ZqNetClient client;
    configure(client, "bob", m_port);
    QSignalSpy offers(&client, &ZqNetClient::downloadStarted);
    QSignalSpy received(&client, &ZqNetClient::downloadFinished);
    QSignalSpy progress(&client, &ZqNetClient::downloadProgress);
    QSignalSpy messages(&client, &ZqNetClient::messageReceived);
    QSignalSpy errors(&client, &ZqNetClient::errorOccurred);
    client.connectToHost();
    QTRY_COMPARE(m_host->count(RecordingHost::Online), 1);

    ZQ_PROTOCOL_MESSAGE message;
    message.body = QJsonObject{{"name", "report.pdf"}};
    // Fills in the body it is given: data_size is read back below from a body that equals
    // message.body, though the test never set it.
    m_server->ISendBinaryData("bob", message, data);
    QTRY_COMPARE(received.count(), 1);

    QCOMPARE(offers.count(), 1);
    const QJsonObject body = received.at(0).at(0).toJsonObject();
    // Both signals must carry the same offer, so that an application can match the end of a
    // download to its start.
    QCOMPARE(offers.at(0).at(0).toJsonObject(), body);
    if (size > 0) {
        QVERIFY(progress.count() >= 1);
        QCOMPARE(progress.last().at(0).toLongLong(), qint64(size));
        // The second argument is the total, which the first has reached in the last report.
        QCOMPARE(progress.last().at(1).toLongLong(), qint64(size));
    }
    QCOMPARE(body, message.body);   // the offer exactly as the server sent it
    QCOMPARE(body.value("name").toString(), QString("report.pdf"));
    QCOMPARE(body.value("data_size").toInt(), size);
    const QByteArray got = received.at(0).at(1).toByteArray();
    QCOMPARE(got.size(), size);
    QVERIFY(got == data);
    // An offer shows up only through the download signals and not also as a message.
    QCOMPARE(messages.count(), 0);
    QCOMPARE(errors.count(), 0);
    QCOMPARE(client.downloadsInProgress(), 0);
    if (size > 0)
        QTRY_COMPARE(m_host->count(RecordingHost::DataSendEnd), 1);
}

void tst_Client::offerToDevice_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("target");   // 0 a buffer, 1 null (held in memory), 2 a device that takes no bytes
    QTest::newRow("buffer, 6 MiB and a bit") << 6 * 1024 * 1024 + 3 << 0;
    QTest::newRow("buffer, one byte") << 1 << 0;
    QTest::newRow("buffer, empty") << 0 << 0;
    QTest::newRow("no device: in memory") << 300000 << 1;
    QTest::newRow("device refuses the bytes") << 300000 << 2;
}

void tst_Client::offerToDevice()
{
    QFETCH(int, size);
    QFETCH(int, target);
    LogCapture log;
    const QByteArray data = TestData::pattern(size, 9);
    QBuffer buffer;
    QVERIFY(buffer.open(target == 2 ? QIODevice::ReadOnly : QIODevice::WriteOnly));
    QList<QJsonObject> asked;
    ZqNetClient client;
    configure(client, "bob", m_port);
    client.setDownloadTarget([&](const QJsonObject& body, qint64 announced) -> QIODevice* {
        asked.append(body);
        if (announced != size)
            return nullptr;
        return target == 1 ? nullptr : &buffer;
    });
    QSignalSpy written(&client, &ZqNetClient::downloadWritten);
    QSignalSpy finished(&client, &ZqNetClient::downloadFinished);
    QSignalSpy failed(&client, &ZqNetClient::downloadFailed);
    QSignalSpy errors(&client, &ZqNetClient::errorOccurred);
    client.connectToHost();
    QTRY_COMPARE(m_host->count(RecordingHost::Online), 1);

    ZQ_PROTOCOL_MESSAGE message;
    message.body = QJsonObject{{"name", "streamed.bin"}};
    m_server->ISendBinaryData("bob", message, data);
    QTRY_COMPARE(written.count() + finished.count() + failed.count(), 1);
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked.at(0).value("name").toString(), QString("streamed.bin"));
    QCOMPARE(asked.at(0).value("data_size").toInt(), size);
    if (target == 0) {
        QCOMPARE(written.count(), 1);
        QCOMPARE(written.at(0).at(0).toJsonObject(), asked.at(0));
        QCOMPARE(written.at(0).at(1).toLongLong(), qint64(size));
        QCOMPARE(written.at(0).at(2).value<QIODevice*>(), static_cast<QIODevice*>(&buffer));
        QCOMPARE(buffer.data().size(), size);
        QVERIFY(buffer.data() == data);
        QCOMPARE(errors.count(), 0);
    } else if (target == 1) {
        QCOMPARE(finished.count(), 1);
        QVERIFY(finished.at(0).at(1).toByteArray() == data);
        QCOMPARE(errors.count(), 0);
    } else {
        QCOMPARE(failed.count(), 1);
        QCOMPARE(failed.at(0).at(1).value<QIODevice*>(), static_cast<QIODevice*>(&buffer));
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).value<ZqNetClient::Error>(), ZqNetClient::DownloadError);
        QVERIFY2(client.errorString().contains("could not write the data"), qPrintable(client.errorString()));
        QCOMPARE(buffer.data().size(), 0);
        QCOMPARE(log.count(QtWarningMsg, "QIODevice::write (QBuffer): ReadOnly device"), 1);
        // The server sees the data connection end early.
        QTRY_COMPARE(log.countPrefix(QtWarningMsg, "zqClientDataSession::slotErrorHandler"), 1);
        QCOMPARE(log.countType(QtCriticalMsg), 0);
        QCOMPARE(m_host->count(RecordingHost::DataSendEnd), 0);
    }
    if (target != 2) {
        QCOMPARE(log.countType(QtWarningMsg), 0);
        QCOMPARE(log.countType(QtCriticalMsg), 0);
    }
    QCOMPARE(client.downloadsInProgress(), 0);
}

void tst_Client::uploadRefused()
{
    LogCapture log;
    const quint16 base = TestPorts::freeDataPortBlock(6);
    std::vector<std::unique_ptr<QTcpServer>> held;
    for (int i = 1; i <= 6; ++i) {
        held.push_back(std::make_unique<QTcpServer>());
        QVERIFY(held.back()->listen(QHostAddress::Any, quint16(base + i)));
    }
    ServerTestAccess::setDataPort(static_cast<QNetServer*>(m_server)->controlServer(), base);

    ZqNetClient client;
    configure(client, "alice", m_port);
    QSignalSpy accepted(&client, &ZqNetClient::uploadAccepted);
    QSignalSpy refused(&client, &ZqNetClient::uploadRefused);
    QSignalSpy errors(&client, &ZqNetClient::errorOccurred);
    client.connectToHost();
    QTRY_COMPARE(m_host->count(RecordingHost::Online), 1);
    QVERIFY(client.upload("refused bytes"));
    QVERIFY(refused.wait());
    QCOMPARE(refused.at(0).at(0).toString(),
             QString("could not get valid TCP port, please try it later"));
    QCOMPARE(accepted.count(), 0);
    QCOMPARE(errors.count(), 0);
    QVERIFY(!client.isUploading());
    QCOMPARE(log.countPrefix(QtCriticalMsg, "zqClientDataSession::begin \n Could not listen on port: "), 6);
    QCOMPARE(log.count(QtWarningMsg, "QNetTcpServer::slotMsgReceived \n could not get valid TCP port"), 1);

    // Once ports are free again the same client can upload.
    held.clear();
    ServerTestAccess::setDataPort(static_cast<QNetServer*>(m_server)->controlServer(), base);
    QSignalSpy finished(&client, &ZqNetClient::uploadFinished);
    QVERIFY(client.upload("second try"));
    QTRY_COMPARE(m_host->count(RecordingHost::DataReceived), 1);
    QCOMPARE(*m_host->ofKind(RecordingHost::DataReceived).at(0).data, QByteArray("second try"));
    QTRY_COMPARE(finished.count(), 1);
}

void tst_Client::duplicateNameTurnedAway()
{
    ZqNetClient first;
    configure(first, "alice", m_port);
    first.connectToHost();
    QTRY_COMPARE(m_host->count(RecordingHost::Online), 1);

    ZqNetClient second;
    configure(second, "alice", m_port);
    QSignalSpy secondConnected(&second, &ZqNetClient::connected);
    QSignalSpy secondDisconnected(&second, &ZqNetClient::disconnected);
    QSignalSpy secondErrors(&second, &ZqNetClient::errorOccurred);
    QSignalSpy firstDisconnected(&first, &ZqNetClient::disconnected);
    second.connectToHost();
    QTRY_COMPARE(secondDisconnected.count(), 1);
    // The second client does get its connected(): the TCP connection is up before the server
    // learns the name and turns it away.
    QCOMPARE(secondConnected.count(), 1);
    QCOMPARE(second.state(), ZqNetClient::Disconnected);
    QCOMPARE(secondErrors.count(), 1);
    // The client sees no more than a close from the other side, so that is the error it reports.
    QCOMPARE(secondErrors.at(0).at(0).value<ZqNetClient::Error>(), ZqNetClient::RemoteHostClosedError);
    QVERIFY(second.errorString().startsWith("the server closed the connection"));

    // The first connection keeps the name and still works.
    QCOMPARE(first.state(), ZqNetClient::Connected);
    QCOMPARE(firstDisconnected.count(), 0);
    QVERIFY(first.sendMessage({{"text", "still here"}}));
    QTRY_COMPARE(m_host->count(RecordingHost::Message), 1);
    QCOMPARE(m_host->count(RecordingHost::Online), 1);
    // The end of the rejected connection must not be reported to the host as alice going offline,
    // since the first client still holds that name.
    QCOMPARE(m_host->count(RecordingHost::Offline), 0);
}

void tst_Client::serverStopsAndClientReconnects()
{
    ZqNetClient client;
    configure(client, "alice", m_port);
    client.setAutoReconnect(true);
    // The delay starts at 20 ms and doubles with each failed try, up to 200 ms.
    client.setReconnectDelays(20, 200);
    QSignalSpy connectedSpy(&client, &ZqNetClient::connected);
    QSignalSpy disconnectedSpy(&client, &ZqNetClient::disconnected);
    QSignalSpy scheduled(&client, &ZqNetClient::reconnectScheduled);
    client.connectToHost();
    QTRY_COMPARE(m_host->count(RecordingHost::Online), 1);

    m_server->IStopServer();
    QTRY_COMPARE(disconnectedSpy.count(), 1);
    QCOMPARE(m_host->count(RecordingHost::Offline), 1);
    QTRY_VERIFY(scheduled.count() >= 2);   // the port is closed: tries fail and back off
    // The first delay follows the lost connection and the second follows a failed try, so they are
    // 20 and 2 x 20 = 40.
    QCOMPARE(scheduled.at(0).at(0).toInt(), 20);
    QCOMPARE(scheduled.at(1).at(0).toInt(), 40);

    m_server->IStartServer();
    // The host and its event counts outlive the restart, so the second time online brings the
    // count to two.
    QTRY_COMPARE(m_host->count(RecordingHost::Online), 2);
    QCOMPARE(connectedSpy.count(), 2);
    QCOMPARE(client.state(), ZqNetClient::Connected);

    // Taken once the client is back online, as the number of failed tries before that depends on
    // timing.
    const int before = scheduled.count();
    client.disconnectFromHost();
    QTRY_COMPARE(m_host->count(RecordingHost::Offline), 2);
    QCOMPARE(disconnectedSpy.count(), 2);
    QCOMPARE(scheduled.count(), before);   // a disconnect asked for is not undone
}

void tst_Client::garbageFromServer_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("messagesFirst");
    QTest::addColumn<bool>("tooLong");
    const QByteArray good = FrameClient::frame({{"text", "fine"}});
    QTest::newRow("text") << QByteArray("this is not a frame at all") << 0 << false;
    QTest::newRow("bad marker") << FrameClient::header(77, 89, 9999, 2) + "{}" << 0 << false;
    QTest::newRow("bad magic") << FrameClient::header(77, 88, 9998, 2) + "{}" << 0 << false;
    QTest::newRow("length above the limit") << FrameClient::header(77, 88, 9999, 2 * 1024 * 1024) << 0 << true;
    QTest::newRow("negative length") << FrameClient::header(77, 88, 9999, -1) << 0 << true;
    QTest::newRow("body not JSON") << FrameClient::header(77, 88, 9999, 5) + "abcde" << 0 << false;
    QTest::newRow("empty body") << FrameClient::header(77, 88, 9999, 0) << 0 << false;
    QTest::newRow("good frame, then garbage") << good + "garbage!" << 1 << false;
    // Within the length limit, but Qt's document of it would take about 2 MiB.
    QByteArray arrays = "[";
    while (arrays.size() < 64 * 1024)
        arrays += "[0],";
    arrays += "[0]]";
    QTest::newRow("body over the memory bound")
        << good + FrameClient::header(77, 88, 9999, arrays.size()) + arrays << 1 << false;
}

void tst_Client::garbageFromServer()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, messagesFirst);
    QFETCH(bool, tooLong);
    LogCapture log;
    FakeServer fake;
    ZqNetClient client;
    configure(client, "alice", fake.port());
    client.setMaxFrameLength(1024 * 1024);
    client.setMaxBodyMemory(1024 * 1024);
    QCOMPARE(client.maxBodyMemory(), qint64(1024 * 1024));
    QSignalSpy messages(&client, &ZqNetClient::messageReceived);
    QSignalSpy errors(&client, &ZqNetClient::errorOccurred);
    QSignalSpy disconnectedSpy(&client, &ZqNetClient::disconnected);
    client.connectToHost();
    QTRY_VERIFY(fake.last() && fake.frames.size() >= 1);

    fake.write(bytes);
    QTRY_COMPARE(disconnectedSpy.count(), 1);
    QCOMPARE(messages.count(), messagesFirst);
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).value<ZqNetClient::Error>(), ZqNetClient::ProtocolError);
    QCOMPARE(client.error(), ZqNetClient::ProtocolError);
    QVERIFY(client.errorString().startsWith("protocol error: "));
    QCOMPARE(client.state(), ZqNetClient::Disconnected);
    QTRY_COMPARE(fake.last()->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(log.count(QtWarningMsg, "Message length too long"), tooLong ? 1 : 0);
    QCOMPARE(log.count(QtWarningMsg, "Message body too large to decode"),
             QTest::currentDataTag() == QLatin1String("body over the memory bound") ? 1 : 0);
}

void tst_Client::serverDropsConnection()
{
    FakeServer fake;
    ZqNetClient client;
    configure(client, "alice", fake.port());
    QSignalSpy errors(&client, &ZqNetClient::errorOccurred);
    QSignalSpy disconnectedSpy(&client, &ZqNetClient::disconnected);
    QSignalSpy scheduled(&client, &ZqNetClient::reconnectScheduled);
    client.connectToHost();
    QTRY_VERIFY(fake.frames.size() >= 1);
    // The fake server does not answer requests, so this upload is still waiting when the
    // connection goes.
    QVERIFY(client.upload("never answered"));

    fake.last()->close();
    QTRY_COMPARE(disconnectedSpy.count(), 1);
    QCOMPARE(client.state(), ZqNetClient::Disconnected);
    // The lost connection, and the upload that it left unanswered.
    QCOMPARE(errors.count(), 2);
    // The order matters to an application: the lost connection is reported first and the upload
    // that failed with it second.
    QCOMPARE(errors.at(0).at(0).value<ZqNetClient::Error>(), ZqNetClient::RemoteHostClosedError);
    QCOMPARE(errors.at(1).at(0).value<ZqNetClient::Error>(), ZqNetClient::UploadError);
    QVERIFY(!client.isUploading());
    QCOMPARE(scheduled.count(), 0);   // reconnecting is off by default
    QVERIFY(!client.sendMessage({{"text", "lost"}}));
}

void tst_Client::reconnectInsideSignal_data()
{
    QTest::addColumn<bool>("refused");
    QTest::newRow("server closes, reconnect from disconnected()") << false;
    QTest::newRow("connection refused, reconnect from errorOccurred()") << true;
}

// A handler that reconnects runs inside a signal of the old socket: the old
// socket must live until that signal is over, and the new connection works.
void tst_Client::reconnectInsideSignal()
{
    QFETCH(bool, refused);
    if (refused && NativeSocket::underWine())
        QSKIP("under Wine a refused loopback connection has ended before connectToHost() returns, "
              "so no socket is left connecting for the test to watch");
    std::unique_ptr<FakeServer> fake(new FakeServer);
    const quint16 port = refused ? TestPorts::freePort() : fake->port();
    ZqNetClient client;
    configure(client, "alice", port);
    QSignalSpy connectedSpy(&client, &ZqNetClient::connected);
    QSignalSpy errors(&client, &ZqNetClient::errorOccurred);
    int reconnects = 0;
    const auto reconnect = [&] {
        if (reconnects++ == 0)
            client.connectToHost();
    };
    if (refused)
        connect(&client, &ZqNetClient::errorOccurred, this, reconnect);
    else
        connect(&client, &ZqNetClient::disconnected, this, reconnect);

    client.connectToHost();
    // The client's socket, a child of the client; after the client's own
    // handler of its signal, this one checks that it is still there.
    // (One made before and replaced may still wait for its deletion.)
    QList<QTcpSocket*> sockets;
    for (QTcpSocket* socket : client.findChildren<QTcpSocket*>()) {
        if (socket->state() != QAbstractSocket::UnconnectedState)
            sockets << socket;
    }
    QCOMPARE(sockets.size(), 1);
    QPointer<QTcpSocket> old = sockets.first();
    bool aliveAfterHandler = false;
    const auto tail = [&] { aliveAfterHandler = !old.isNull(); };
    if (refused) {
        connect(old.data(), &QTcpSocket::errorOccurred, this, tail);
    } else {
        QVERIFY(connectedSpy.wait());
        QTRY_COMPARE(fake->frames.size(), 1);   // the heartbeat
        connect(old.data(), &QTcpSocket::disconnected, this, tail);
        fake->last()->close();
    }
    QTRY_VERIFY(reconnects >= 1);
    QVERIFY(aliveAfterHandler);
    // It goes once the signal is over; the client connects anew.
    QTRY_VERIFY(old.isNull());
    if (refused) {
        QTRY_COMPARE(errors.count(), 2);
        QCOMPARE(errors.at(1).at(0).value<ZqNetClient::Error>(), ZqNetClient::ConnectionRefusedError);
    } else {
        QTRY_COMPARE(connectedSpy.count(), 2);
        QCOMPARE(fake->accepted, 2);
        // The new connection names the client again.
        QTRY_COMPARE(fake->frames.size(), 2);
        QVERIFY(fake->frames.last().contains("heartbeat"));
    }
}

void tst_Client::reconnectBackoff_data()
{
    QTest::addColumn<bool>("listening");
    QTest::addColumn<int>("expectedError");
    QTest::newRow("server accepts and drops") << true << int(ZqNetClient::RemoteHostClosedError);
    QTest::newRow("nothing listening") << false << int(ZqNetClient::ConnectionRefusedError);
}

void tst_Client::reconnectBackoff()
{
    QFETCH(bool, listening);
    QFETCH(int, expectedError);
    // Made in both rows, because the last part of the test connects to it. In the second row the
    // client is first pointed at a port where nobody listens.
    std::unique_ptr<FakeServer> fake(new FakeServer);
    fake->dropOnAccept = true;
    const quint16 port = listening ? fake->port() : TestPorts::freePort();
    ZqNetClient client;
    configure(client, "alice", port);
    client.setAutoReconnect(true);
    // Starts at 10 ms and doubles up to the limit: 10, 20, 40, 80, and then 80 again where
    // doubling would give 160.
    client.setReconnectDelays(10, 80);
    client.setHeartbeatInterval(60000);
    QSignalSpy scheduled(&client, &ZqNetClient::reconnectScheduled);
    QSignalSpy errors(&client, &ZqNetClient::errorOccurred);
    client.connectToHost();
    QTRY_VERIFY(scheduled.count() >= 6);

    const QList<int> expected{10, 20, 40, 80, 80, 80};
    // The delays must grow in the first row as well, where each TCP connection is accepted before
    // it is dropped: getting connected does not by itself bring the delay back to 10 ms.
    for (int i = 0; i < expected.size(); ++i)
        QCOMPARE(scheduled.at(i).at(0).toInt(), expected.at(i));
    QVERIFY(errors.count() >= 6);
    // Every attempt has to fail for the reason the row names, not just the first.
    for (const QList<QVariant>& error : errors)
        QCOMPARE(int(error.at(0).value<ZqNetClient::Error>()), expectedError);
    if (listening)
        QVERIFY(fake->accepted >= 6);

    client.disconnectFromHost();
    // Taken after the disconnect. An unchanged count at the end shows that neither the cancelled
    // retry nor the new connection scheduled anything more.
    const int tries = scheduled.count();
    QCOMPARE(client.state(), ZqNetClient::Disconnected);
    // The server comes back to normal: a new connect goes through and stays.
    fake->dropOnAccept = false;
    client.setPort(fake->port());
    QSignalSpy connectedSpy(&client, &ZqNetClient::connected);
    client.connectToHost();
    QVERIFY(connectedSpy.wait());
    QTRY_VERIFY(fake->frames.size() >= 1);
    QCOMPARE(scheduled.count(), tries);
}

void tst_Client::uploadUnanswered()
{
    FakeServer fake;
    ZqNetClient client;
    configure(client, "alice", fake.port());
    // Short enough that the test soon sees the client give up on a server that does not answer.
    client.setRequestTimeout(50);
    QSignalSpy errors(&client, &ZqNetClient::errorOccurred);
    client.connectToHost();
    QTRY_VERIFY(fake.frames.size() >= 1);
    QVERIFY(client.upload("abc", {{"tag", 1}}));
    // The first frame is the heartbeat and the second the request.
    QTRY_COMPARE(fake.frames.size(), 2);
    QCOMPARE(fake.frames.at(1), (QJsonObject{{"request_data_sending", 1}, {"client_name", "alice"},
                                             {"data_size", 3}, {"tag", 1}}));
    QVERIFY(errors.wait());
    QCOMPARE(errors.at(0).at(0).value<ZqNetClient::Error>(), ZqNetClient::UploadError);
    QVERIFY(!client.isUploading());
    // An unanswered request ends the upload but not the connection.
    QCOMPARE(client.state(), ZqNetClient::Connected);
    // A late answer is only a message now.
    QSignalSpy messages(&client, &ZqNetClient::messageReceived);
    // A refusal that comes after the client has given up no longer belongs to an upload, so it is
    // passed on as an ordinary message.
    fake.write(FrameClient::frame({{"refuse_data_request", 1}, {"refuse_reason", "late"}}));
    QVERIFY(messages.wait());
}

void tst_Client::brokenOffer_data()
{
    QTest::addColumn<QJsonValue>("announcedPort");   // null: the fake data port
    QTest::addColumn<QJsonValue>("announcedSize");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<bool>("closeAfter");
    // Announces 100 bytes and closes after 10, so the download has to fail for want of the other
    // 90.
    QTest::newRow("closes early") << QJsonValue() << QJsonValue(100) << QByteArray(10, 'x') << true;
    // Kept open: only the surplus itself can end this transfer.
    QTest::newRow("sends more than announced") << QJsonValue() << QJsonValue(4) << QByteArray(10, 'x') << false;
    // With a port of zero there is nothing to connect to, so the offer itself has to be rejected.
    QTest::newRow("port zero") << QJsonValue(0) << QJsonValue(4) << QByteArray() << true;
    QTest::newRow("negative size") << QJsonValue() << QJsonValue(-5) << QByteArray() << true;
    QTest::newRow("size not a number") << QJsonValue() << QJsonValue("ten") << QByteArray() << true;
}

void tst_Client::brokenOffer()
{
    QFETCH(QJsonValue, announcedPort);
    QFETCH(QJsonValue, announcedSize);
    QFETCH(QByteArray, sent);
    QFETCH(bool, closeAfter);
    FakeServer fake;
    QTcpServer dataPort;
    QVERIFY(dataPort.listen(QHostAddress::LocalHost, 0));
    // The lambda holds dataPort by reference, which is fine because dataPort is also the sender:
    // the connection ends when it is destroyed.
    connect(&dataPort, &QTcpServer::newConnection, this, [&dataPort, sent, closeAfter] {
        QTcpSocket* socket = dataPort.nextPendingConnection();
        socket->write(sent);
        if (closeAfter)
            socket->disconnectFromHost();
    });

    ZqNetClient client;
    configure(client, "alice", fake.port());
    // Far longer than the five seconds that wait() allows by default, so the error cannot be a
    // mere timeout; the broken offer itself must cause it.
    client.setDataTimeout(60000);
    QSignalSpy errors(&client, &ZqNetClient::errorOccurred);
    QSignalSpy received(&client, &ZqNetClient::downloadFinished);
    client.connectToHost();
    QTRY_VERIFY(fake.frames.size() >= 1);
    // The real port is known only now that dataPort is listening, so the rows use null to stand
    // for it.
    const QJsonValue port = announcedPort.isNull() ? QJsonValue(int(dataPort.serverPort())) : announcedPort;
    fake.write(FrameClient::frame({{"request_data_sending", 1}, {"server_port", port},
                                   {"data_size", announcedSize}}));
    QVERIFY(errors.wait());
    // One broken offer gives one error, although both the announcement and the connection may be
    // at fault.
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).value<ZqNetClient::Error>(), ZqNetClient::DownloadError);
    QCOMPARE(received.count(), 0);
    QCOMPARE(client.downloadsInProgress(), 0);
    QCOMPARE(client.state(), ZqNetClient::Connected);   // the control connection stays
}

// A server with client secrets and data tickets: the client comes online
// only with the right secret, and its transfers carry the ticket on their
// data connections, byte-exact and counted without it. The ticket stays out
// of the offer the application sees.
void tst_Client::secretAndTickets_data()
{
    QTest::addColumn<QString>("secret");
    QTest::addColumn<bool>("upload");
    QTest::addColumn<int>("size");
    QTest::newRow("upload, empty") << "s3cret-alice" << true << 0;
    QTest::newRow("upload, a few chunks") << "s3cret-alice" << true << 3 * 65536 + 7;
    QTest::newRow("offer, empty") << "s3cret-alice" << false << 0;
    QTest::newRow("offer, 1 MiB") << "s3cret-alice" << false << 1024 * 1024 + 3;
    // Differs from the right secret only in the case of its last letter, so a comparison that
    // ignores case would fail this row.
    QTest::newRow("wrong secret") << "s3cret-alicE" << true << 10;
    QTest::newRow("no secret") << "" << true << 10;
}

void tst_Client::secretAndTickets()
{
    QFETCH(QString, secret);
    QFETCH(bool, upload);
    QFETCH(int, size);
    // The library holds one server at a time: this one replaces init()'s.
    m_fixture.reset();
    ServerFixture::Options options;
    options.captureLog = true;
    // Only alice has a secret here, and tickets are switched on for the data connections.
    options.config = QJsonObject{{"secrets", QJsonObject{{"alice", "s3cret-alice"}}}, {"data_tickets", true}};
    ServerFixture fixture(options);
    ZqNetClient client;
    configure(client, "alice", fixture.port);
    client.setClientSecret(secret);
    QCOMPARE(client.hasClientSecret(), !secret.isEmpty());
    QSignalSpy uploaded(&client, &ZqNetClient::uploadFinished);
    QSignalSpy progress(&client, &ZqNetClient::uploadProgress);
    QSignalSpy offers(&client, &ZqNetClient::downloadStarted);
    QSignalSpy received(&client, &ZqNetClient::downloadFinished);
    QSignalSpy errors(&client, &ZqNetClient::errorOccurred);
    client.connectToHost();
    if (secret != QLatin1String("s3cret-alice")) {
        // Waiting for this warning shows that the server has handled the client's heartbeat, so a
        // count of zero online below means refused and not merely too early.
        QTRY_COMPARE(fixture.log().countPrefix(QtWarningMsg, "QNetTcpServer::slotMsgReceived \n Unknown client"), 1);
        QCOMPARE(fixture.host.count(RecordingHost::Online), 0);
        // Not online: the server leaves its upload request unanswered.
        client.setRequestTimeout(200);
        // Accepted by the client, whose TCP connection is up; it is the server that does not
        // respond to the request.
        QVERIFY(client.upload(QByteArray(size, 'x')));
        QTRY_COMPARE(errors.count(), 1);
        QCOMPARE(errors.first().first().value<ZqNetClient::Error>(), ZqNetClient::UploadError);
        // No data session was begun for a client that did not prove its name.
        QCOMPARE(fixture.tcp().dataSessionId(), qint64(0));
        return;
    }
    QTRY_COMPARE(fixture.host.count(RecordingHost::Online), 1);

    const QByteArray data = TestData::pattern(size, 41);
    if (upload) {
        QVERIFY(client.upload(data));
        QTRY_COMPARE(uploaded.count(), 1);
        QTRY_COMPARE(fixture.host.count(RecordingHost::DataReceived), 1);
        QCOMPARE(*fixture.host.ofKind(RecordingHost::DataReceived).first().data, data);
        // Counts the data alone: the ticket sent ahead of it on the same connection must not add
        // to the number.
        QCOMPARE(uploaded.first().first().toLongLong(), qint64(size));
        if (size > 0)
            QCOMPARE(progress.last().at(0).toLongLong(), qint64(size));
    } else {
        ZQ_PROTOCOL_MESSAGE message;
        message.body = QJsonObject{{"name", "report.pdf"}};
        fixture.server->ISendBinaryData("alice", message, data);
        // The host's copy of the offer has no ticket, nor have the client's.
        QVERIFY(!message.body.contains("data_ticket"));
        QTRY_COMPARE(received.count(), 1);
        QCOMPARE(received.first().at(1).toByteArray(), data);
        // Taken after the call, so it includes the fields that the server added to the body.
        const QJsonObject expected = message.body;
        QCOMPARE(offers.first().first().toJsonObject(), expected);
        QCOMPARE(received.first().first().toJsonObject(), expected);
        if (size > 0)
            QTRY_COMPARE(fixture.host.count(RecordingHost::DataSendEnd), 1);
    }
    QCOMPARE(errors.count(), 0);
    QTRY_VERIFY(fixture.settled());
    // The tickets were accepted without a complaint in the log.
    QCOMPARE(fixture.log().countPrefix(QtWarningMsg, "DataTicketGate"), 0);
}

// Runs the tests with a QCoreApplication, which gives the sockets and timers an event loop without
// needing a display. The moc file is included below because the classes with Q_OBJECT are declared
// in this source file.
QTEST_GUILESS_MAIN(tst_Client)
#include "tst_client.moc"
