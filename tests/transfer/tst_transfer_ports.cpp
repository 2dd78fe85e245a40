// The data port range itself: a fresh server starts at 11025, and the
// counter comes back to 11025 after 65535. Serialised with every other user
// of that range; skipped when the ports are taken.
#include "transferfixture.h"
#include "servertestaccess.h"

#include <QtNetwork/QTcpServer>
#include <QtTest/QtTest>

namespace {

// Binds the ports one after the other. Each probe is destroyed at the end of its turn and gives
// its port back, so true only says that the ports were free a moment ago.
bool portsFree(quint16 first, int count)
{
    for (int i = 0; i < count; ++i) {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::Any, quint16(first + i)))
            return false;
    }
    return true;
}

}   // namespace

class tst_TransferPorts : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void freshServerStartsAt11025();
    void counterWrapsTo11025();
};

void tst_TransferPorts::freshServerStartsAt11025()
{
    if (!portsFree(11025, 2))
        QSKIP("ports 11025 and 11026 are in use");
    ServerFixture f(QStringLiteral("127.0.0.1"), false);
    // The counter holds the port handed out last: 11024 before any transfer makes 11025 the first
    // one given.
    QCOMPARE(f.tcp().dataPort(), quint16(11024));
    QCOMPARE(f.tcp().dataSessionId(), qint64(0));
    FrameClient alice;
    QVERIFY(f.online(alice, "alice"));

    alice.send({{"request_data_sending", 1}, {"client_name", "alice"}, {"data_size", 2}});
    QVERIFY(alice.waitForMessages(1));
    QCOMPARE(alice.messages.at(0), (QJsonObject{{"accept_data_sending", 1}, {"server_port", 11025}}));
    // Session ids count up from 0 in the same way, so the first session is 1.
    QCOMPARE(f.tcp().dataSessions().keys(), QList<qint64>{1});

    // Uploads and offers share both counters.
    ZQ_PROTOCOL_MESSAGE message;
    f.server->ISendBinaryData("alice", message, "ab");
    QVERIFY(alice.waitForMessages(2));
    QCOMPARE(alice.messages.at(1).value("server_port").toInt(), 11026);
    QCOMPARE(f.tcp().dataSessions().keys(), (QList<qint64>{1, 2}));

    // The upload's port must still take its connection after a later session was opened on 11026.
    // The two bytes sent are the announced data_size.
    DataClient data;
    QVERIFY(data.connectTo(11025));
    data.send("ok");
    data.socket.disconnectFromHost();
    QVERIFY(spinUntil([&] { return f.host.count(RecordingHost::DataReceived) == 1; }));
    QCOMPARE(*f.host.ofKind(RecordingHost::DataReceived).at(0).data, QByteArray("ok"));
}

void tst_TransferPorts::counterWrapsTo11025()
{
    if (!portsFree(11025, 1))
        QSKIP("port 11025 is in use");
    ServerFixture f(QStringLiteral("127.0.0.1"), false);
    ServerTestAccess::setDataPort(f.tcp(), 65535);
    FrameClient alice;
    QVERIFY(f.online(alice, "alice"));

    ZQ_PROTOCOL_MESSAGE message;
    f.server->ISendBinaryData("alice", message, "wrapped");
    QVERIFY(alice.waitForMessages(1));
    QCOMPARE(alice.messages.at(0).value("server_port").toInt(), 11025);
    QCOMPARE(f.tcp().dataPort(), quint16(11025));

    DataClient data;
    QVERIFY(data.connectTo(11025));
    QVERIFY(data.waitGone());
    QCOMPARE(data.bytes, QByteArray("wrapped"));
    QVERIFY(spinUntil([&] { return f.host.count(RecordingHost::DataSendEnd) == 1; }));
}

QTEST_GUILESS_MAIN(tst_TransferPorts)
#include "tst_transfer_ports.moc"
