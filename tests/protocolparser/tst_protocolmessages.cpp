// The message vocabulary, the message builders and the value checks, held
// against the bytes the peers exchange: every key and every body is written
// out here as literal text, so that a renamed key fails here.
#include "protocol/packmessage.h"
#include "protocol/zqkey.h"
#include "protocol/zqmessage.h"
#include "protocol/zqvalue.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtTest/QtTest>

#include <cmath>
#include <limits>

namespace {
// Compares the protocol's key constants, message builders and number check with expected values
// given as data rows. The builders produce JSON objects, which this helper turns into compact text
// for comparison with literal bytes. One further test packs a message into a complete frame and
// checks header, length and indented body. The number check is held to its limits, to values that
// are not whole, and to JSON types other than numbers.
QByteArray compact(const QJsonObject& body)
{
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}
}

class tst_ProtocolMessages : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void keys_data();
    void keys();
    void builders_data();
    void builders();
    void builtFrameIsIndentedJson();
    void wholeNumber_data();
    void wholeNumber();
};

// The left column comes from the constant and the right one is typed by hand. Using the constant
// on both sides would let a changed key pass.
void tst_ProtocolMessages::keys_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("wire");
    QTest::newRow("heartbeat") << QString(ZqKey::Heartbeat) << "heartbeat";
    QTest::newRow("client_name") << QString(ZqKey::ClientName) << "client_name";
    QTest::newRow("client_ip") << QString(ZqKey::ClientIp) << "client_ip";
    QTest::newRow("server_ip") << QString(ZqKey::ServerIp) << "server_ip";
    QTest::newRow("identify") << QString(ZqKey::Identify) << "identify";
    QTest::newRow("request_data_sending") << QString(ZqKey::RequestDataSending)
                                          << "request_data_sending";
    QTest::newRow("data_size") << QString(ZqKey::DataSize) << "data_size";
    QTest::newRow("server_port") << QString(ZqKey::ServerPort) << "server_port";
    QTest::newRow("accept_data_sending") << QString(ZqKey::AcceptDataSending)
                                         << "accept_data_sending";
    QTest::newRow("refuse_data_request") << QString(ZqKey::RefuseDataRequest)
                                         << "refuse_data_request";
    QTest::newRow("refuse_reason") << QString(ZqKey::RefuseReason) << "refuse_reason";
}

void tst_ProtocolMessages::keys()
{
    QFETCH(QString, key);
    QFETCH(QString, wire);
    QCOMPARE(key, wire);
    // The length is part of the constant, not found by a terminating NUL.
    QCOMPARE(key.size(), wire.size());
}

// QJsonObject writes its keys in sorted order, so the expected text is alphabetical, whatever
// order a builder inserts them in.
void tst_ProtocolMessages::builders_data()
{
    QTest::addColumn<QJsonObject>("body");
    QTest::addColumn<QByteArray>("wire");

    QTest::newRow("heartbeat")
        << ZqMessage::heartbeat("bob", "10.0.0.2", "10.0.0.1")
        << QByteArray(R"({"client_ip":"10.0.0.2","client_name":"bob","heartbeat":1,"server_ip":"10.0.0.1"})");
    // A missing name is sent as an empty string; the key itself stays in the message.
    QTest::newRow("heartbeat, no name yet")
        << ZqMessage::heartbeat(QString(), "::1", "::1")
        << QByteArray(R"({"client_ip":"::1","client_name":"","heartbeat":1,"server_ip":"::1"})");
    QTest::newRow("identify") << ZqMessage::identify("alice")
                              << QByteArray(R"({"identify":"alice"})");
    QTest::newRow("upload request")
        << ZqMessage::uploadRequest("bob", 5)
        << QByteArray(R"({"client_name":"bob","data_size":5,"request_data_sending":1})");
    // 3 << 32 is 12884901888, too large for 32 bits. It has to appear as plain digits, not
    // rounded, cut or written with an exponent.
    QTest::newRow("upload request, large")
        << ZqMessage::uploadRequest("bob", qint64(3) << 32)
        << QByteArray(R"({"client_name":"bob","data_size":12884901888,"request_data_sending":1})");
    // The application's keys share one flat object with the protocol's own keys; they are not
    // nested.
    QTest::newRow("upload request with the application's keys")
        << ZqMessage::uploadRequest("bob", 0, {{"file", "a.bin"}, {"n", QJsonArray{1}}})
        << QByteArray(R"({"client_name":"bob","data_size":0,"file":"a.bin","n":[1],"request_data_sending":1})");
    // On a clash the protocol's value replaces the application's, so the name stays "bob" and the
    // size 7. Otherwise extra keys could change what the request says.
    QTest::newRow("upload request: its own keys win")
        << ZqMessage::uploadRequest("bob", 7, {{"client_name", "eve"}, {"data_size", "x"}})
        << QByteArray(R"({"client_name":"bob","data_size":7,"request_data_sending":1})");
    QTest::newRow("accept") << ZqMessage::acceptUpload(11025)
                            << QByteArray(R"({"accept_data_sending":1,"server_port":11025})");
    // The largest 16-bit port has to come out as 65535 and not as a negative number.
    QTest::newRow("accept, highest port") << ZqMessage::acceptUpload(65535)
                                          << QByteArray(R"({"accept_data_sending":1,"server_port":65535})");
    QTest::newRow("refuse")
        << ZqMessage::refuseUpload("too many")
        << QByteArray(R"({"refuse_data_request":1,"refuse_reason":"too many"})");
    QTest::newRow("offer")
        << ZqMessage::offer({{"name", "report"}}, 11026, 8192)
        << QByteArray(R"({"data_size":8192,"name":"report","request_data_sending":1,"server_port":11026})");
    // A size of 0 is still written out, so the receiver can tell an empty transfer from a missing
    // size.
    QTest::newRow("offer of nothing, empty body")
        << ZqMessage::offer(QJsonObject(), 11027, 0)
        << QByteArray(R"({"data_size":0,"request_data_sending":1,"server_port":11027})");
    // The same rule as for upload requests: the text "x" gives way to port 2, and true gives way
    // to 1.
    QTest::newRow("offer: its own keys win")
        << ZqMessage::offer({{"server_port", "x"}, {"request_data_sending", true}}, 2, 3)
        << QByteArray(R"({"data_size":3,"request_data_sending":1,"server_port":2})");
}

void tst_ProtocolMessages::builders()
{
    QFETCH(QJsonObject, body);
    QFETCH(QByteArray, wire);
    QCOMPARE(compact(body), wire);
}

// The builders are compared in compact form, but a frame carries the indented form, so its length
// differs from that of the compact text.
void tst_ProtocolMessages::builtFrameIsIndentedJson()
{
    ZQ_PROTOCOL_MESSAGE message;
    message.body = ZqMessage::acceptUpload(11025);
    const QByteArray body = "{\n    \"accept_data_sending\": 1,\n    \"server_port\": 11025\n}\n";
    // Packing also fills in message.length, which is why the length is read after this call.
    const QByteArray frame = *packMessage(message);
    QCOMPARE(message.length, qint32(body.size()));
    // Counted by line with its line break: 2 + 30 + 25 + 2 = 59.
    QCOMPARE(body.size(), 59);
    // The header is 8 bytes long. Its last four hold the body length with the highest byte first:
    // 0000003b is 59.
    QCOMPARE(frame.left(8), QByteArray::fromHex("4d58270f0000003b"));
    QCOMPARE(frame.mid(8), body);
}

// Each row gives a JSON value, an inclusive range and the expected outcome. Where "ok" is false
// the expected number is 0, so a caller has to look at the flag to tell a refusal from a real 0.
void tst_ProtocolMessages::wholeNumber_data()
{
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<qint64>("min");
    QTest::addColumn<qint64>("max");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<qint64>("number");

    QTest::newRow("port") << QJsonValue(11025) << qint64(1) << qint64(65535) << true << qint64(11025);
    // JSON does not separate integers from doubles, so 80.0 counts as the whole number 80.
    QTest::newRow("port as double") << QJsonValue(80.0) << qint64(1) << qint64(65535) << true << qint64(80);
    QTest::newRow("lowest port") << QJsonValue(1) << qint64(1) << qint64(65535) << true << qint64(1);
    QTest::newRow("highest port") << QJsonValue(65535) << qint64(1) << qint64(65535) << true << qint64(65535);
    // Refused because it lies below the minimum of 1, although it is a whole number.
    QTest::newRow("port 0") << QJsonValue(0) << qint64(1) << qint64(65535) << false << qint64(0);
    QTest::newRow("port 65536") << QJsonValue(65536) << qint64(1) << qint64(65535) << false << qint64(0);
    QTest::newRow("negative") << QJsonValue(-1) << qint64(0) << qint64(100) << false << qint64(0);
    QTest::newRow("-1 within the range") << QJsonValue(-1) << qint64(-5) << qint64(5) << true << qint64(-1);
    // Negative zero equals zero, so it passes a minimum of 0 and comes back as plain 0.
    QTest::newRow("negative zero") << QJsonValue(-0.0) << qint64(0) << qint64(5) << true << qint64(0);
    QTest::newRow("fraction") << QJsonValue(2.5) << qint64(0) << qint64(5) << false << qint64(0);
    // The nearest double above 3 has to be refused, so the check allows no rounding tolerance.
    QTest::newRow("just above a whole number") << QJsonValue(std::nextafter(3.0, 4.0))
                                               << qint64(0) << qint64(5) << false << qint64(0);
    // Has no fraction but does not fit into qint64. Converting such a double is undefined in C++,
    // so the range has to be checked before the conversion.
    QTest::newRow("1e300") << QJsonValue(1e300) << qint64(0) << std::numeric_limits<qint64>::max()
                           << false << qint64(0);
    QTest::newRow("infinity") << QJsonValue(std::numeric_limits<double>::infinity()) << qint64(0)
                              << std::numeric_limits<qint64>::max() << false << qint64(0);
    // From here to the "object" row the value is not a JSON number. None of these is converted,
    // not even "5" or true.
    QTest::newRow("text") << QJsonValue("5") << qint64(0) << qint64(9) << false << qint64(0);
    QTest::newRow("true") << QJsonValue(true) << qint64(0) << qint64(9) << false << qint64(0);
    QTest::newRow("null") << QJsonValue(QJsonValue::Null) << qint64(0) << qint64(9) << false << qint64(0);
    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << qint64(0) << qint64(9) << false << qint64(0);
    QTest::newRow("array") << QJsonValue(QJsonArray{5}) << qint64(0) << qint64(9) << false << qint64(0);
    QTest::newRow("object") << QJsonValue(QJsonObject{{"n", 5}}) << qint64(0) << qint64(9) << false << qint64(0);
    // The upper limit itself is accepted, and the next row, one higher, is refused.
    QTest::newRow("int max") << QJsonValue(2147483647.0) << qint64(INT_MIN) << qint64(INT_MAX)
                             << true << qint64(INT_MAX);
    QTest::newRow("above int max") << QJsonValue(2147483648.0) << qint64(INT_MIN) << qint64(INT_MAX)
                                   << false << qint64(0);
    QTest::newRow("int min") << QJsonValue(-2147483648.0) << qint64(INT_MIN) << qint64(INT_MAX)
                             << true << qint64(INT_MIN);
    // 5 * 1073741824 = 5368709120, beyond 32 bits but exact as a double, so sizes above 4 GiB
    // pass.
    QTest::newRow("5 GiB") << QJsonValue(5368709120.0) << qint64(0) << std::numeric_limits<qint64>::max()
                           << true << qint64(5368709120);
}

void tst_ProtocolMessages::wholeNumber()
{
    QFETCH(QJsonValue, value);
    QFETCH(qint64, min);
    QFETCH(qint64, max);
    QFETCH(bool, ok);
    QFETCH(qint64, number);

    // Starts as the opposite of the expected result, so the test fails if wholeNumber leaves the
    // flag untouched.
    bool valid = !ok;
    QCOMPARE(ZqValue::wholeNumber(value, min, max, &valid), number);
    QCOMPARE(valid, ok);
}

QTEST_GUILESS_MAIN(tst_ProtocolMessages)
#include "tst_protocolmessages.moc"
