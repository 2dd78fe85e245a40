// The bytes the server sends over one whole session, and what the host is
// told, with none of the optional keys configured: they must stay exactly
// those of the committed transcript, which was recorded from the server as
// it was before client secrets and data tickets existed. Data ports differ
// from run to run and are written as PPPPP (they always have five digits
// here). With ZQ_WIRE_RECORD=FILE the test writes its transcript there.
#include "dataclient.h"
#include "serverfixture.h"
#include "testdata.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtTest/QTest>

namespace {
QByteArray withoutPorts(QByteArray bytes, const QList<quint16>& ports)
{
    for (const quint16 port : ports)
        bytes.replace(QByteArray::number(port), "PPPPP");
    return bytes;
}

// The bodies of the whole frames in `bytes` (8-byte header, big-endian
// length at offset 4, then the JSON body).
QList<QJsonObject> framesOf(const QByteArray& bytes)
{
    QList<QJsonObject> frames;
    int at = 0;
    while (bytes.size() - at >= 8) {
        const uchar* h = reinterpret_cast<const uchar*>(bytes.constData() + at);
        const int length = int((quint32(h[4]) << 24) | (quint32(h[5]) << 16) | (quint32(h[6]) << 8) | h[7]);
        if (bytes.size() - at - 8 < length)
            break;
        frames << QJsonDocument::fromJson(bytes.mid(at + 8, length)).object();
        at += 8 + length;
    }
    return frames;
}

const char* kindName(RecordingHost::Kind kind)
{
    switch (kind) {
    case RecordingHost::Message:
        return "message";
    case RecordingHost::DataReceived:
        return "data_received";
    case RecordingHost::DataSendEnd:
        return "data_send_end";
    case RecordingHost::Online:
        return "online";
    case RecordingHost::Offline:
        return "offline";
    }
    return "?";
}
}

class tst_WireDefaults : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void wholeSession();
};

void tst_WireDefaults::wholeSession()
{
    ServerFixture fixture;
    QVERIFY(fixture.tcp().isListening());
    QTcpSocket control;
    QByteArray fromServer;
    connect(&control, &QTcpSocket::readyRead, this, [&] { fromServer += control.readAll(); });
    control.connectToHost(QHostAddress::LocalHost, fixture.port);
    QVERIFY(control.waitForConnected(5000));
    auto send = [&](const QJsonObject& body) { control.write(FrameClient::frame(body)); };
    auto framesSoFar = [&] { return framesOf(fromServer).size(); };

    // The claim, both kinds, and a message each way.
    send(QJsonObject{{"heartbeat", 1}, {"client_name", "alice"}, {"client_ip", "127.0.0.1"},
                     {"server_ip", "127.0.0.1"}});
    QTRY_COMPARE(fixture.host.count(RecordingHost::Online), 1);
    send(QJsonObject{{"identify", "alice"}});
    send(QJsonObject{{"text", "hello host"}, {"n", 1}});
    QTRY_COMPARE(fixture.host.count(RecordingHost::Message), 2);
    ZQ_PROTOCOL_MESSAGE toAlice;
    toAlice.body = QJsonObject{{"text", "hello alice"}, {"list", QJsonArray{1, 2, 3}}};
    fixture.server->ISendMessage(QStringLiteral("alice"), toAlice);
    QTRY_COMPARE(framesSoFar(), 1);

    // An upload: the reply, then the bytes on the data port.
    const QByteArray up = TestData::pattern(70000, 31);
    send(QJsonObject{{"request_data_sending", 1}, {"client_name", "alice"}, {"data_size", up.size()},
                     {"label", "up"}});
    QTRY_COMPARE(framesSoFar(), 2);
    const QJsonObject reply = framesOf(fromServer).last();
    const quint16 upPort = quint16(reply.value(QStringLiteral("server_port")).toInt());
    QVERIFY(upPort >= 10000);
    DataClient upload;
    QVERIFY(upload.connectTo(upPort));
    upload.send(up);
    upload.socket.disconnectFromHost();
    QTRY_COMPARE(fixture.host.count(RecordingHost::DataReceived), 1);
    QVERIFY(upload.waitGone());
    QCOMPARE(upload.bytes, QByteArray());

    // An offer: the announcement, then the bytes from the data port.
    const QByteArray down = TestData::pattern(90000, 32);
    ZQ_PROTOCOL_MESSAGE offer;
    offer.body = QJsonObject{{"label", "down"}};
    fixture.server->ISendBinaryData(QStringLiteral("alice"), offer, down);
    QTRY_COMPARE(framesSoFar(), 3);
    const QJsonObject announce = framesOf(fromServer).last();
    const quint16 downPort = quint16(announce.value(QStringLiteral("server_port")).toInt());
    QVERIFY(downPort >= 10000);
    DataClient download;
    QVERIFY(download.connectTo(downPort));
    QTRY_COMPARE(download.bytes.size(), down.size());
    QTRY_COMPARE(fixture.host.count(RecordingHost::DataSendEnd), 1);
    QVERIFY(download.waitGone());

    control.disconnectFromHost();
    QTRY_COMPARE(fixture.host.count(RecordingHost::Offline), 1);
    QTRY_VERIFY(fixture.settled());

    QByteArray transcript;
    const QList<quint16> ports{upPort, downPort};
    transcript += "control " + withoutPorts(fromServer, ports).toHex() + "\n";
    transcript += "offer_data " + TestData::sha256(download.bytes).toLatin1() + " "
        + QByteArray::number(download.bytes.size()) + "\n";
    for (const RecordingHost::Event& event : qAsConst(fixture.host.events)) {
        transcript += QByteArray("host ") + kindName(event.kind) + " " + event.client.toUtf8();
        if (event.message)
            transcript += " " + withoutPorts(QJsonDocument(event.message->body).toJson(QJsonDocument::Compact), ports);
        if (event.data)
            transcript += " " + TestData::sha256(*event.data).toLatin1();
        if (event.kind == RecordingHost::Offline)
            transcript += " " + event.info.ip.toUtf8() + " " + QByteArray::number(event.info.status);
        transcript += "\n";
    }

    const QString record = qEnvironmentVariable("ZQ_WIRE_RECORD");
    if (!record.isEmpty()) {
        QFile out(record);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(transcript);
    }
    QFile expected(QStringLiteral(ZQ_WIRE_TRANSCRIPT));
    QVERIFY2(expected.open(QIODevice::ReadOnly), qPrintable(expected.fileName()));
    const QList<QByteArray> want = expected.readAll().replace("\r\n", "\n").split('\n');
    const QList<QByteArray> got = transcript.split('\n');
    QCOMPARE(got.size(), want.size());
    for (int i = 0; i < got.size(); ++i)
        QCOMPARE(got.at(i), want.at(i));
}

QTEST_GUILESS_MAIN(tst_WireDefaults)
#include "tst_wiredefaults.moc"
