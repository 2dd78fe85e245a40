// IndentedJsonWriter against the text Qt's own writer produces: each row
// gives a document and the exact bytes expected, and both writers must
// produce them. The rows are the cases where the forms are easy to get
// wrong: number forms near their boundaries, escapes, surrogates, empty and
// nested containers. CompactJsonWriter, the programs' line writer, must
// give Qt's compact form of every row, however it cuts it into chunks.
#include "compactjsonwriter.h"
#include "protocol/indentedjsonwriter.h"
#include "protocol/plainjsontext.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtTest/QtTest>

#include <cmath>
#include <limits>

namespace {

// An object whose one member is an array of `count` numbers: count + 2 values.
QByteArray values(int count)
{
    QByteArray text("{\"a\":[");
    for (int i = 0; i < count; ++i)
        text += i == 0 ? "0" : ",0";
    return text + "]}";
}

// Takes raw UTF-16 code units and does not check them, so a row can hold a NUL or a lone
// surrogate. units({0xd83d, 0xde00}) has size 2 although it is a single character.
QString units(std::initializer_list<ushort> list)
{
    QString text;
    for (ushort u : list)
        text += QChar(u);
    return text;
}

}

class tst_JsonWriter : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void numbers_data();
    void numbers();
    void strings_data();
    void strings();
    void layout_data();
    void layout();
    void appendKeepsWhatIsThere();
    void longText();
    void compactChunks();
    void compactStops();
    void plainText_data();
    void plainText();
};

namespace {
QByteArray qtCompactLine(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}
}

// Each number as the one value of an array, so the row shows its text alone.
void tst_JsonWriter::numbers_data()
{
    // The cells of a row must follow the columns in order and exact type, which is why the rows
    // below spell out QJsonValue and QByteArray. QFETCH finds a column by the name given here.
    QTest::addColumn<QJsonValue>("value");
    QTest::addColumn<QByteArray>("text");
    const double inf = std::numeric_limits<double>::infinity();
    QTest::newRow("zero") << QJsonValue(0) << QByteArray("0");
    // The sign of a negative zero is dropped.
    QTest::newRow("minus zero") << QJsonValue(-0.0) << QByteArray("0");
    QTest::newRow("flag") << QJsonValue(1) << QByteArray("1");
    QTest::newRow("negative int") << QJsonValue(-42) << QByteArray("-42");
    QTest::newRow("port") << QJsonValue(65535) << QByteArray("65535");
    QTest::newRow("integral double, no exponent") << QJsonValue(1e6) << QByteArray("1000000");
    // Beyond 2^53 but still integral and below 2^64, so every digit is written out.
    QTest::newRow("1e17") << QJsonValue(1e17) << QByteArray("100000000000000000");
    QTest::newRow("2^53") << QJsonValue(9007199254740992.0) << QByteArray("9007199254740992");
    // Integers travel as doubles: 2^53 + 1 reads back as 2^53.
    QTest::newRow("int64 above 2^53") << QJsonValue(qint64(9007199254740993LL))
                                      << QByteArray("9007199254740992");
    // Fixed form with the shortest digits, padded with zeros.
    QTest::newRow("2^62") << QJsonValue(qint64(1) << 62) << QByteArray("4611686018427388000");
    // The exact value is -9223372036854775808. The 16 digits 9223372036854776 are enough to read
    // the same double back, and three zeros fill the remaining places.
    QTest::newRow("int64 min") << QJsonValue(std::numeric_limits<qint64>::min())
                               << QByteArray("-9223372036854776000");
    // This is 2^64 - 2048, the double just below 2^64. Its shortest digits are 1844674407370955,
    // padded with four zeros to 20 places.
    QTest::newRow("largest below 2^64") << QJsonValue(18446744073709549568.0)
                                        << QByteArray("18446744073709550000");
    QTest::newRow("1e19 below 2^64, fixed") << QJsonValue(1e19) << QByteArray("10000000000000000000");
    QTest::newRow("2e19 above 2^64, exponent") << QJsonValue(2e19) << QByteArray("2e+19");
    // Above 2^64 the general form is used, which here is shorter without
    // an exponent.
    QTest::newRow("2^64 general form") << QJsonValue(18446744073709551616.0)
                                       << QByteArray("18446744073709552000");
    // Five characters with the exponent against 21 digits without it. For 2^64 above it is the
    // other way round: 20 digits against the 22 characters of 1.8446744073709552e+19.
    QTest::newRow("1e20") << QJsonValue(1e20) << QByteArray("1e+20");
    QTest::newRow("tenth") << QJsonValue(0.1) << QByteArray("0.1");
    QTest::newRow("half negative") << QJsonValue(-0.5) << QByteArray("-0.5");
    QTest::newRow("1e-4") << QJsonValue(1e-4) << QByteArray("0.0001");
    // From 0.0001 to this value the form changes from fixed to exponent, and the exponent keeps
    // two digits.
    QTest::newRow("1e-5") << QJsonValue(1e-5) << QByteArray("1e-05");
    // The value is 2^52 - 0.5. Doubles from 2^52 up are at least 1 apart, so this is the largest
    // one with a fraction, and it needs all 17 digits.
    QTest::newRow("non-integral above 2^52") << QJsonValue(4503599627370495.5)
                                             << QByteArray("4503599627370495.5");
    // The value is about 4.94e-324, but the single digit 5 already reads back as the same double.
    QTest::newRow("smallest subnormal") << QJsonValue(std::numeric_limits<double>::denorm_min())
                                        << QByteArray("5e-324");
    QTest::newRow("largest") << QJsonValue(std::numeric_limits<double>::max())
                             << QByteArray("1.7976931348623157e+308");
    // JSON has no notation for infinities or NaN, so these three rows expect null.
    QTest::newRow("inf") << QJsonValue(inf) << QByteArray("null");
    QTest::newRow("-inf") << QJsonValue(-inf) << QByteArray("null");
    QTest::newRow("nan") << QJsonValue(std::numeric_limits<double>::quiet_NaN())
                         << QByteArray("null");
    QTest::newRow("true") << QJsonValue(true) << QByteArray("true");
    QTest::newRow("false") << QJsonValue(false) << QByteArray("false");
    QTest::newRow("null") << QJsonValue() << QByteArray("null");
    // An undefined value still takes its place in the array and is written as null.
    QTest::newRow("undefined in an array") << QJsonValue(QJsonValue::Undefined) << QByteArray("null");
}

void tst_JsonWriter::numbers()
{
    QFETCH(QJsonValue, value);
    QFETCH(QByteArray, text);
    const QJsonArray array{value};
    const QByteArray expected = "[\n    " + text + "\n]\n";
    QCOMPARE(QJsonDocument(array).toJson(QJsonDocument::Indented), expected);
    QCOMPARE(IndentedJsonWriter::toJson(array), expected);
    const QJsonObject object{{"n", array}};
    QCOMPARE(CompactJsonWriter::line(object), "{\"n\":[" + text + "]}\n");
    QCOMPARE(CompactJsonWriter::line(object), qtCompactLine(object));
}

// Each string as key and as value, so the row checks both escapes.
void tst_JsonWriter::strings_data()
{
    QTest::addColumn<QString>("string");
    QTest::addColumn<QByteArray>("text");
    // A null QString is written as an empty string, not as null, and is valid as a key too.
    QTest::newRow("empty") << QString() << QByteArray("\"\"");
    QTest::newRow("plain") << QStringLiteral("alice") << QByteArray("\"alice\"");
    QTest::newRow("quote and backslash") << QStringLiteral("a\"b\\c") << QByteArray("\"a\\\"b\\\\c\"");
    QTest::newRow("short escapes") << QStringLiteral("\b\f\n\r\t") << QByteArray("\"\\b\\f\\n\\r\\t\"");
    QTest::newRow("other control characters") << units({0x0, 0x1, 0xb, 0x1f})
                                               << QByteArray("\"\\u0000\\u0001\\u000b\\u001f\"");
    QTest::newRow("slash and DEL stay") << units({'/', 0x7f}) << QByteArray("\"/\x7f\"");
    QTest::newRow("two-byte UTF-8") << units({0xe9, 0x7ff}) << QByteArray("\"\xc3\xa9\xdf\xbf\"");
    // 0x800 is the first unit to need three bytes, as 0x7ff in the row above is the last to fit in
    // two. 0xfeff is kept as an ordinary character.
    QTest::newRow("three-byte UTF-8") << units({0x800, 0x65e5, 0xfeff})
                                      << QByteArray("\"\xe0\xa0\x80\xe6\x97\xa5\xef\xbb\xbf\"");
    QTest::newRow("non-characters stay") << units({0xfffe, 0xffff})
                                         << QByteArray("\"\xef\xbf\xbe\xef\xbf\xbf\"");
    // The pair combines to 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, which is written as four
    // bytes of UTF-8.
    QTest::newRow("surrogate pair") << units({0xd83d, 0xde00}) << QByteArray("\"\xf0\x9f\x98\x80\"");
    // A surrogate without its partner has no UTF-8 form, so it is escaped and the text around it
    // carries on.
    QTest::newRow("lone high") << units({'a', 0xd800, 'b'}) << QByteArray("\"a\\ud800b\"");
    QTest::newRow("lone high at the end") << units({0xdbff}) << QByteArray("\"\\udbff\"");
    QTest::newRow("lone low") << units({0xdc00, 'x'}) << QByteArray("\"\\udc00x\"");
    QTest::newRow("low before high") << units({0xdfff, 0xd800}) << QByteArray("\"\\udfff\\ud800\"");
    // The first high is followed by another high, so it is escaped alone. The second must still be
    // free to pair with the low, giving 0x10437.
    QTest::newRow("two highs then a low") << units({0xd800, 0xd801, 0xdc37})
                                          << QByteArray("\"\\ud800\xf0\x90\x90\xb7\"");
}

void tst_JsonWriter::strings()
{
    QFETCH(QString, string);
    QFETCH(QByteArray, text);
    const QJsonObject object{{string, string}};
    const QByteArray expected = "{\n    " + text + ": " + text + "\n}\n";
    QCOMPARE(QJsonDocument(object).toJson(QJsonDocument::Indented), expected);
    QCOMPARE(IndentedJsonWriter::toJson(object), expected);
    QCOMPARE(CompactJsonWriter::line(object), "{" + text + ":" + text + "}\n");
    QCOMPARE(CompactJsonWriter::line(object), qtCompactLine(object));
}

void tst_JsonWriter::layout_data()
{
    QTest::addColumn<QJsonObject>("object");
    QTest::addColumn<QByteArray>("text");
    // An empty container still breaks the line between its brackets.
    QTest::newRow("empty object") << QJsonObject() << QByteArray("{\n}\n");
    // Keys are ordered by code unit, not by insertion or alphabet: B (0x42) comes before a (0x61).
    QTest::newRow("keys sorted") << QJsonObject{{"b", 2}, {"a", 1}, {"B", 3}}
                                 << QByteArray("{\n    \"B\": 3,\n    \"a\": 1,\n    \"b\": 2\n}\n");
    QTest::newRow("empty containers")
        << QJsonObject{{"a", QJsonArray()}, {"o", QJsonObject()}}
        << QByteArray("{\n    \"a\": [\n    ],\n    \"o\": {\n    }\n}\n");
    // The innermost empty array sits at depth four, so both its brackets are indented by 16
    // spaces.
    QTest::newRow("nested three deep")
        << QJsonObject{{"x", QJsonArray{1, QJsonObject{{"y", QJsonArray{QJsonArray()}}}, "s"}}}
        << QByteArray("{\n"
                      "    \"x\": [\n"
                      "        1,\n"
                      "        {\n"
                      "            \"y\": [\n"
                      "                [\n"
                      "                ]\n"
                      "            ]\n"
                      "        },\n"
                      "        \"s\"\n"
                      "    ]\n"
                      "}\n");
    QTest::newRow("an offer")
        << QJsonObject{{"request_data_sending", 1}, {"server_port", 11025}, {"data_size", 8192},
                       {"file", "a.bin"}}
        << QByteArray("{\n    \"data_size\": 8192,\n    \"file\": \"a.bin\",\n"
                      "    \"request_data_sending\": 1,\n    \"server_port\": 11025\n}\n");
}

void tst_JsonWriter::layout()
{
    QFETCH(QJsonObject, object);
    QFETCH(QByteArray, text);
    QCOMPARE(QJsonDocument(object).toJson(QJsonDocument::Indented), text);
    QCOMPARE(IndentedJsonWriter::toJson(object), text);
    QCOMPARE(CompactJsonWriter::line(object), qtCompactLine(object));
}

void tst_JsonWriter::appendKeepsWhatIsThere()
{
    const QJsonObject object{{"seq", 7}, {"text", "hello"}};
    const QByteArray expected = QJsonDocument(object).toJson(QJsonDocument::Indented);
    QByteArray buffer("earlier frame bytes");
    // This copy shares its data with buffer until append writes, so the first append must detach
    // without disturbing it. The second append works on a buffer nobody shares.
    const QByteArray before = buffer;
    const int appended = IndentedJsonWriter::append(buffer, object);
    // append returns the number of bytes it added, not the new size of the buffer.
    QCOMPARE(appended, expected.size());
    QCOMPARE(buffer, before + expected);
    // Again behind it: the two documents follow each other unchanged.
    QCOMPARE(IndentedJsonWriter::append(buffer, object), expected.size());
    QCOMPARE(buffer, before + expected + expected);
}

// Longer than one slice of the string writer, with escapes, and pairs of
// which one crosses a slice boundary (at unit 4095), so the room it makes is
// exercised.
void tst_JsonWriter::longText()
{
    QString text;
    for (int i = 0; i < 5000; ++i)
        text += i % 3 == 0 ? units({0xd83d, 0xde00}) : i % 3 == 1 ? units({0x1}) : units({'a', '"'});
    const QJsonObject object{{"long", text}, {"big", QString(300000, QChar(0x65e5))}};
    const QByteArray expected = QJsonDocument(object).toJson(QJsonDocument::Indented);
    QCOMPARE(IndentedJsonWriter::toJson(object), expected);
    QCOMPARE(CompactJsonWriter::line(object), qtCompactLine(object));
}

// A line many chunks long, with six-byte escapes, pairs and nesting: every
// chunk at most ChunkSize, none empty, and together exactly Qt's line.
void tst_JsonWriter::compactChunks()
{
    QString text;
    for (int i = 0; i < 200000; ++i)
        text += i % 4 == 0 ? units({0xd83d, 0xde00}) : i % 4 == 1 ? units({0x1}) : i % 4 == 2 ? units({0xe9}) : units({'"'});
    QJsonArray numbers;
    for (int i = 0; i < 30000; ++i)
        numbers.append(i % 3 == 0 ? QJsonValue(i * 0.1) : i % 3 == 1 ? QJsonValue(-i) : QJsonValue(1e22));
    const QJsonObject object{{"long", text}, {"numbers", numbers},
                             {"nested", QJsonArray{QJsonObject{{"x", text}}, QJsonArray{text, text}}}};
    QList<QByteArray> chunks;
    QVERIFY(CompactJsonWriter::writeLine(object, [&chunks](const QByteArray& chunk) {
        chunks.append(chunk);
        return true;
    }));
    QByteArray joined;
    for (const QByteArray& chunk : qAsConst(chunks)) {
        QVERIFY(!chunk.isEmpty());
        QVERIFY(chunk.size() <= CompactJsonWriter::ChunkSize);
        joined += chunk;
    }
    QCOMPARE(joined, qtCompactLine(object));
    QVERIFY(chunks.size() > joined.size() / CompactJsonWriter::ChunkSize);
}

// A sink that refuses stops the writing at once: nothing after it is made.
void tst_JsonWriter::compactStops()
{
    const QJsonObject object{{"a", QString(1000000, QChar(1))}, {"b", QString(1000000, QLatin1Char('b'))}};
    int calls = 0;
    QVERIFY(!CompactJsonWriter::writeLine(object, [&calls](const QByteArray&) {
        ++calls;
        return calls < 3;
    }));
    QCOMPARE(calls, 3);
}

// A received body written again from its text must give the bytes its
// document gives; texts the outline cannot vouch for are left to the
// document. Each row is a text and whether it is plain.
void tst_JsonWriter::plainText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("plain");
    const QByteArray deep = QByteArray(PlainJsonText::MaxDepth - 1, '[') + QByteArray(PlainJsonText::MaxDepth - 1, ']');
    const QByteArray deeper = QByteArray(PlainJsonText::MaxDepth, '[') + QByteArray(PlainJsonText::MaxDepth, ']');
    QTest::newRow("compact, keys out of order")
        << QByteArray(R"({"client_name":"c00001","seq":1,"pad":"pppp"})") << true;
    QTest::newRow("already indented") << QJsonDocument(QJsonObject{{"b", 1}, {"a", "x"}}).toJson() << true;
    QTest::newRow("empty object") << QByteArray("{}") << true;
    QTest::newRow("space everywhere") << QByteArray(" \r\n\t{ \"a\" :\t[ 1 , { } ,[ ] ] ,\"b\":null }\n ") << true;
    QTest::newRow("nested, sorted at each level")
        << QByteArray(R"({"z":{"y":[true,false,{"b":0,"a":-12}],"x":"s"},"a":[[]]})") << true;
    QTest::newRow("keys that are prefixes") << QByteArray(R"({"a!":1,"a":2,"a b":3,"B":4})") << true;
    QTest::newRow("simple escapes") << QByteArray(R"({"s":"q\" b\\ \b\f\n\r\t"})") << true;
    QTest::newRow("escaped solidus") << QByteArray(R"({"s":"a\/b\\/c/\/"})") << true;
    QTest::newRow("delete character") << QByteArray("{\"s\":\"\x7f\"}") << true;
    QTest::newRow("15 digits") << QByteArray(R"({"n":-999999999999999,"m":100000000000000})") << true;
    QTest::newRow("nested as deep as allowed") << "{\"a\":" + deep + "}" << true;
    QTest::newRow("as many values as allowed") << values(PlainJsonText::MaxValues - 2) << true;
    QTest::newRow("more values than allowed") << values(PlainJsonText::MaxValues - 1) << false;
    QTest::newRow("16 digits") << QByteArray(R"({"n":1234567890123456})") << false;
    QTest::newRow("minus zero") << QByteArray(R"({"n":-0})") << false;
    QTest::newRow("fraction") << QByteArray(R"({"n":1.0})") << false;
    QTest::newRow("exponent") << QByteArray(R"({"n":1e2})") << false;
    QTest::newRow("leading zero") << QByteArray(R"({"n":01})") << false;
    QTest::newRow("duplicate key") << QByteArray(R"({"a":1,"b":2,"a":3})") << false;
    QTest::newRow("escaped key") << QByteArray(R"({"a\"":1})") << false;
    QTest::newRow("unicode escape") << QByteArray(R"({"s":"\u0041"})") << false;
    QTest::newRow("not ASCII") << QByteArray("{\"s\":\"\xc3\xa9\"}") << false;
    QTest::newRow("raw control character") << QByteArray("{\"s\":\"\x01\"}") << false;
    QTest::newRow("nested deeper") << "{\"a\":" + deeper + "}" << false;
    QTest::newRow("an array") << QByteArray("[1]") << false;
    QTest::newRow("cut short") << QByteArray(R"({"a":[1,2)") << false;
    QTest::newRow("trailing comma") << QByteArray(R"({"a":1,})") << false;
    QTest::newRow("something after") << QByteArray(R"({"a":1} x)") << false;
    QTest::newRow("missing colon") << QByteArray(R"({"a" 1})") << false;
    QTest::newRow("word run on") << QByteArray(R"({"a":truex})") << false;
}

void tst_JsonWriter::plainText()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, plain);
    PlainJsonText outline;
    QCOMPARE(outline.read(text.constData(), text.size()), plain);
    if (!plain)
        return;
    const QJsonDocument document = QJsonDocument::fromJson(text);
    QVERIFY(document.isObject());
    QByteArray written("before");
    const int appended = IndentedJsonWriter::append(written, outline);
    QCOMPARE(written, "before" + document.toJson(QJsonDocument::Indented));
    QCOMPARE(appended, written.size() - 6);
}

// Runs without a GUI. The include below supplies the meta-object code, which a Q_OBJECT class
// declared in a .cpp file needs.
QTEST_GUILESS_MAIN(tst_JsonWriter)
#include "tst_jsonwriter.moc"
