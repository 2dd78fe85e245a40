// End to end through the exported functions: a client comes online, a
// message goes each way, an upload arrives, the client goes offline.
#include "frameclient.h"
#include "logcapture.h"
#include "recordinghost.h"
#include "testports.h"
#include "server/qnetserver.h"
#include "servertestaccess.h"

#include <QtCore/QJsonDocument>
#include <QtTest/QtTest>

// Runs one server and one framed client through a full exchange in a single test, with the host
// object recording each event the server reports. The order matters: the server must be listening
// before its port can be read, the client must have named itself before a reply can be addressed
// to "alice", and both message waits count from the start of the connection.
class tst_Smoke : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void roundTrip();
};

void tst_Smoke::roundTrip()
{
    LogCapture log;
    RecordingHost host;
    // Port 0: the system picks the port, and the server says which.
    const QByteArray config = QJsonDocument(QJsonObject{
        {"users", QJsonArray{"alice", "bob"}}, {"ip", "127.0.0.1"}, {"port", 0}}).toJson();
    NET_SERVER_INIT init{&host, config.constData()};
    INetServer* server = Lib_NetServer_Init(&init);
    QNetTcpServer& control = static_cast<QNetServer*>(server)->controlServer();
    ServerTestAccess::setDataPort(control, TestPorts::freeDataPortBlock());
    server->IStartServer();
    QCOMPARE(server->IIsStopped(), 0);
    const quint16 port = control.serverPort();
    QVERIFY(port != 0);

    FrameClient client;
    QVERIFY(client.connectTo(port));
    client.heartbeat("alice");
    client.send({{"text", "hello"}});
    QTRY_COMPARE(host.count(RecordingHost::Message), 1);
    QCOMPARE(host.clients(RecordingHost::Online), QStringList{"alice"});
    QCOMPARE(host.events.last().message->body.value("text").toString(), QString("hello"));

    ZQ_PROTOCOL_MESSAGE reply;
    reply.body.insert("text", "hi");
    server->ISendMessage("alice", reply);
    QVERIFY(client.waitForMessages(1));
    QCOMPARE(client.messages.at(0).value("text").toString(), QString("hi"));

    client.send({{"request_data_sending", 1}, {"client_name", "alice"}, {"data_size", 5}});
    QVERIFY(client.waitForMessages(2));
    const int dataPort = client.messages.at(1).value("server_port").toInt();
    QVERIFY(dataPort > 0);
    QTcpSocket data;
    data.connectToHost(QHostAddress::LocalHost, quint16(dataPort));
    QVERIFY(data.waitForConnected(5000));
    data.write("abcde");
    data.flush();
    data.disconnectFromHost();
    QTRY_COMPARE(host.count(RecordingHost::DataReceived), 1);
    QCOMPARE(*host.ofKind(RecordingHost::DataReceived).at(0).data, QByteArray("abcde"));

    client.close();
    QTRY_COMPARE(host.count(RecordingHost::Offline), 1);
    Lib_NetServer_Free(server);
}

QTEST_GUILESS_MAIN(tst_Smoke)
#include "tst_smoke.moc"
