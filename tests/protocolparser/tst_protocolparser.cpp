// The frame codec on its own: packMessage and ProtocolParser fed bytes split
// in every way a connection can split them.
#include "logcapture.h"
#include "protocol/jsonbodyparser.h"
#include "protocol/packmessage.h"
#include "protocol/protocolparser.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtTest/QtTest>

#include <algorithm>

#include "sanitizers.h"
#if !defined(ZQ_ASAN) && defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
#  include <malloc.h>
// mallinfo2() came with glibc 2.33 and counts in size_t, where the older mallinfo() counts in int
// and wraps on large heaps. The version test uses __GLIBC__, which a system header defines, so it
// has to stay below the includes. Under AddressSanitizer the allocator is a different one and its
// own counter is used instead.
#  define ZQ_MALLINFO2 1
#endif

using MessagePtr = QSharedPointer<ZQ_PROTOCOL_MESSAGE>;

namespace {

const QString TooLong = QStringLiteral("Message length too long");
const QString TooLarge = QStringLiteral("Message body too large to decode");

// Built byte by byte rather than through packMessage, so that the decoder
// tests do not depend on the encoder.
QByteArray header(quint32 length, qint8 mark1 = 77, qint8 mark2 = 88, qint16 magic = 9999)
{
    QByteArray h;
    h.append(char(mark1));
    h.append(char(mark2));
    // The magic goes out high byte first: 9999 is 0x270F, so the bytes are 27 0F.
    h.append(char((quint16(magic) >> 8) & 0xff));
    h.append(char(quint16(magic) & 0xff));
    // The length is big-endian as well, taken from the top byte down: 300 is 0x0000012C and
    // becomes 00 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8)
        h.append(char((length >> shift) & 0xff));
    return h;
}

// The length field counts the body alone, not the 8 header bytes: the 7 bytes of {"a":1} make a
// frame of 15. An empty body gives a bare header with length 0.
QByteArray frame(const QByteArray& body)
{
    return header(quint32(body.size())) + body;
}

// Compact output keeps the size predictable: a one-digit n gives 9 bytes, as in {"seq":7}, and so
// a frame of 17. Several tests cut frames at fixed offsets and rely on that.
QByteArray seqBody(int n)
{
    return QJsonDocument(QJsonObject{{"seq", n}}).toJson(QJsonDocument::Compact);
}

// Takes the decoded messages off the parser's queue, oldest first, and leaves it empty. The shared
// pointers keep the messages alive after removeFirst(), so callers can look at them in any order.
QList<MessagePtr> drain(ProtocolParser& parser)
{
    QList<MessagePtr> out;
    while (!parser.isEmpty()) {
        out.append(parser.first());
        parser.removeFirst();
    }
    return out;
}

// What Qt's own parser builds from text. It leaks on duplicate keys, which
// is what the decoder must not do: those leaks are the reference's own.
QJsonDocument qtParse(const QByteArray& text)
{
#ifdef ZQ_ASAN
    // Allocations made between the two calls are left out of the leak report. The calls must stay
    // paired around this one parse: left disabled, LeakSanitizer would also overlook leaks of the
    // decoder under test.
    __lsan_disable();
#endif
    const QJsonDocument doc = QJsonDocument::fromJson(text);
#ifdef ZQ_ASAN
    __lsan_enable();
#endif
    return doc;
}

// Bytes the allocator holds for the program, -1 where it does not tell.
qint64 liveHeapBytes()
{
#if defined(ZQ_ASAN) || defined(ZQ_TSAN)
    return qint64(__sanitizer_get_current_allocated_bytes());
#elif defined(ZQ_MALLINFO2)
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
#else
    return -1;
#endif
}

// `item` repeated, comma-separated, between `open` and `close`, to about `size` bytes.
QByteArray repeated(const QByteArray& open, const QByteArray& item, const QByteArray& close, int size)
{
    QByteArray text = open;
    text.reserve(size + item.size() + close.size() + 1);
    for (int i = 0; text.size() < size; ++i)
        text += (i ? "," : "") + item;
    return text + close;
}

// Repeats the opening and closing text depth times around inner: open "[", inner "1", close "]"
// and depth 2 give [[1]]. One open text may hold more than one level, as "{\"a\":[" does.
QByteArray nested(const QByteArray& open, const QByteArray& inner, const QByteArray& close, int depth)
{
    return open.repeated(depth) + inner + close.repeated(depth);
}

} // namespace

class tst_ProtocolParser : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void packMessage_data();
    void packMessage();
    void appendFrame_data();
    void appendFrame();

    void byteByByte_data();
    void byteByByte();
    void truncatedHeader_data();
    void truncatedHeader();
    void splitAnywhere();
    void severalFramesInOneCall_data();
    void severalFramesInOneCall();
    void frameAndPartialNext_data();
    void frameAndPartialNext();
    void queueKeptAcrossReads();
    void acceptedBodies_data();
    void acceptedBodies();

    void lengthLimit_data();
    void lengthLimit();
    void badHeader_data();
    void badHeader();
    void badBody_data();
    void badBody();
    void duplicateKeys_data();
    void duplicateKeys();
    void lastValueWins_data();
    void lastValueWins();
    void mixedKeySpellings_data();
    void mixedKeySpellings();
    void duplicateKeysLeakNothing_data();
    void duplicateKeysLeakNothing();
    void goodFrameThenRefusal_data();
    void goodFrameThenRefusal();
    void refusalKeepsNoBytes();
    void resetAfterRefusal_data();
    void resetAfterRefusal();
    void resetDropsFrameUnderWay_data();
    void resetDropsFrameUnderWay();
    void setMaxLength_data();
    void setMaxLength();
    void decodedSizeEstimate_data();
    void decodedSizeEstimate();
    void maxDecodedBytes_data();
    void maxDecodedBytes();
    void defaultDecodedBound();
    void emptyInput();
};

void tst_ProtocolParser::packMessage_data()
{
    // The table also serves appendFrame, so a new row is tried against both encoders.
    QTest::addColumn<QJsonObject>("body");
    QTest::newRow("empty object") << QJsonObject();
    QTest::newRow("flat") << QJsonObject{{"client_name", "alice"}, {"data_size", 5}};
    QTest::newRow("nested")
        << QJsonObject{{"a", QJsonObject{{"b", QJsonArray{1, 2, QJsonObject{{"c", "d"}}}}}}};
    // The literal is broken before the e because a hex escape takes every hex digit that follows;
    // joined up, \x9f and e would be read as one escape.
    QTest::newRow("non-ascii") << QJsonObject{{"text", QString::fromUtf8("gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac")}};
    // Over 64 KiB, so that every byte of the length field is used.
    QTest::newRow("long") << QJsonObject{{"s", QString(70000, QLatin1Char('x'))}};
}

void tst_ProtocolParser::packMessage()
{
    QFETCH(QJsonObject, body);
    ZQ_PROTOCOL_MESSAGE message;
    // Marks, magic and length are deliberately not those of a valid frame, so that the checks
    // below show the encoder writing its fixed header values and not copying the fields of the
    // message.
    message.mark1 = 1;
    message.mark2 = 2;
    message.magic = 3;
    message.length = -5;
    message.body = body;

    // The :: is needed: inside this member function the plain name would find the test slot
    // itself.
    const QSharedPointer<QByteArray> packed = ::packMessage(message);
    QVERIFY(packed);
    // The encoder writes the indented form, so the expected length includes line breaks,
    // indentation and the final newline.
    const QByteArray text = QJsonDocument(body).toJson(QJsonDocument::Indented);

    // The encoder writes the real body size back into the message, replacing the -5. The marks and
    // the magic are left as the caller set them, which is checked further down.
    QCOMPARE(message.length, qint32(text.size()));
    QCOMPARE(packed->size(), 8 + text.size());
    // 77, 88 and 9999 in hex are 4D, 58 and 270F. The size is passed explicitly so that the
    // comparison covers exactly four bytes.
    QCOMPARE(packed->left(4), QByteArray("\x4D\x58\x27\x0F", 4));
    const quint32 n = quint32(text.size());
    // For the long row the indented text has 70014 bytes, 0x0001117E, so the field must read 00 01
    // 11 7E. A swapped or shortened length would show here.
    const char be[4] = {char(n >> 24), char((n >> 16) & 0xff), char((n >> 8) & 0xff), char(n & 0xff)};
    QCOMPARE(packed->mid(4, 4), QByteArray(be, 4));
    QCOMPARE(packed->mid(8), text);

    QCOMPARE(message.mark1, qint8(1));
    QCOMPARE(message.mark2, qint8(2));
    QCOMPARE(message.magic, qint16(3));
    QCOMPARE(message.body, body);

    // The round trip closes the loop: what the encoder produced must be taken by the decoder and
    // come back with the same body and length.
    ProtocolParser parser;
    parser.reset();
    QVERIFY(parser.appendData(*packed));
    const QList<MessagePtr> decoded = drain(parser);
    QCOMPARE(decoded.size(), 1);
    QCOMPARE(decoded.at(0)->body, body);
    QCOMPARE(decoded.at(0)->length, message.length);
}

void tst_ProtocolParser::appendFrame_data()
{
    packMessage_data();
}

// Frames appended in place behind bytes already gathered: each the frame of
// the layout above, the earlier bytes unchanged.
void tst_ProtocolParser::appendFrame()
{
    QFETCH(QJsonObject, body);
    const QByteArray text = QJsonDocument(body).toJson(QJsonDocument::Indented);
    // Built by frame(), so the expected bytes do not come from the encoder being checked.
    const QByteArray expected = frame(text);

    ZQ_PROTOCOL_MESSAGE message;
    message.length = -5;
    message.body = body;
    // Bytes that are no frame at all: the function must append without reading or altering what is
    // already there.
    QByteArray gathered("earlier bytes");
    ::appendFrame(gathered, message);
    QCOMPARE(message.length, qint32(text.size()));
    QCOMPARE(gathered, QByteArray("earlier bytes") + expected);

    ::appendFrame(gathered, message);
    // The same message is encoded again, now with the length written back by the first call. The
    // result must not depend on that value, so two identical frames stand in a row.
    QCOMPARE(gathered, QByteArray("earlier bytes") + expected + expected);
    // Both encoders must give the same bytes for one message, whether the frame stands alone or is
    // appended.
    QCOMPARE(*::packMessage(message), expected);
}

void tst_ProtocolParser::byteByByte_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("compact") << QByteArray(R"({"a":1})");
    QTest::newRow("indented")
        << QJsonDocument(QJsonObject{{"client_name", "bob"}, {"list", QJsonArray{1, 2}}}).toJson();
}

void tst_ProtocolParser::byteByByte()
{
    QFETCH(QByteArray, body);
    const QByteArray bytes = frame(body);
    ProtocolParser parser;
    parser.reset();

    // For the 7-byte body {"a":1} the frame has 15 bytes. Indexes 0 to 6 gather an incomplete
    // header, index 7 completes it and leaves nothing buffered, index 13 has 6 body bytes waiting,
    // and index 14 delivers the message.
    for (int i = 0; i < bytes.size(); ++i) {
        const bool last = i == bytes.size() - 1;
        // An incomplete frame is no failure, so each call must return true. The index is the
        // failure message because it tells which byte of the frame went wrong.
        QVERIFY2(parser.appendData(bytes.mid(i, 1)), qPrintable(QString::number(i)));
        QCOMPARE(parser.isEmpty(), !last);
        if (i < 7) {
            // The header is not read before all of its 8 bytes are there.
            QCOMPARE(parser.pendingLength(), 0u);
            // The buffer holds the header bytes seen so far, i + 1 of them, since i counts from
            // zero.
            QCOMPARE(parser.bufferedBytes(), i + 1);
        } else if (!last) {
            // The header is consumed once; the body is awaited.
            QCOMPARE(parser.pendingLength(), quint32(body.size()));
            // Only body bytes are left in the buffer now. At i = 7 the eighth byte has just
            // completed the header, so the count starts again from 0.
            QCOMPARE(parser.bufferedBytes(), i - 7);
        }
    }
    // Once the body is complete both counters fall back to zero, the state in which the next
    // header is expected.
    QCOMPARE(parser.pendingLength(), 0u);
    QCOMPARE(parser.bufferedBytes(), 0);
    QVERIFY(!parser.isRefused());
    const QList<MessagePtr> decoded = drain(parser);
    QCOMPARE(decoded.size(), 1);
    QCOMPARE(decoded.at(0)->mark1, qint8(77));
    QCOMPARE(decoded.at(0)->mark2, qint8(88));
    QCOMPARE(decoded.at(0)->magic, qint16(9999));
    QCOMPARE(decoded.at(0)->length, qint32(body.size()));
    QCOMPARE(decoded.at(0)->body, QJsonDocument::fromJson(body).object());
}

void tst_ProtocolParser::truncatedHeader_data()
{
    QTest::addColumn<int>("cut");
    // Stops at 7, because with 8 bytes the header would be complete and consumed, and the buffered
    // count would no longer equal the cut.
    for (int i = 1; i <= 7; ++i)
        QTest::addRow("left(%d)", i) << i;
}

void tst_ProtocolParser::truncatedHeader()
{
    QFETCH(int, cut);
    const QByteArray bytes = frame(seqBody(7));
    ProtocolParser parser;
    parser.reset();

    QVERIFY(parser.appendData(bytes.left(cut)));
    QVERIFY(parser.isEmpty());
    QCOMPARE(parser.pendingLength(), 0u);
    QCOMPARE(parser.bufferedBytes(), cut);

    // The rest arrives in one piece, so a single call must finish the header, read the length and
    // take the whole body.
    QVERIFY(parser.appendData(bytes.mid(cut)));
    QCOMPARE(parser.pendingLength(), 0u);
    QCOMPARE(parser.bufferedBytes(), 0);
    const QList<MessagePtr> decoded = drain(parser);
    QCOMPARE(decoded.size(), 1);
    QCOMPARE(decoded.at(0)->body.value("seq").toInt(), 7);
}

void tst_ProtocolParser::splitAnywhere()
{
    // Frames of 17, 11 and 17 bytes make 45 in all, so the cuts run from 1 to 44 and fall in each
    // header, in each body and on both frame borders.
    const QByteArray stream = frame(seqBody(1)) + frame(QByteArray("[1]")) + frame(seqBody(3));
    for (int cut = 1; cut < stream.size(); ++cut) {
        // A fresh parser for each cut, so that a failure belongs to this split and not to what an
        // earlier one left behind.
        ProtocolParser parser;
        parser.reset();
        QVERIFY(parser.appendData(stream.left(cut)));
        QVERIFY(parser.appendData(stream.mid(cut)));
        QCOMPARE(parser.bufferedBytes(), 0);
        const QList<MessagePtr> decoded = drain(parser);
        QCOMPARE(decoded.size(), 3);
        QCOMPARE(decoded.at(0)->body.value("seq").toInt(), 1);
        // A top-level array is a valid body, but the message holds an object, so it arrives with
        // an empty one. Its length still counts the 3 bytes received.
        QVERIFY(decoded.at(1)->body.isEmpty());
        QCOMPARE(decoded.at(1)->length, 3);
        QCOMPARE(decoded.at(2)->body.value("seq").toInt(), 3);
    }
}

void tst_ProtocolParser::severalFramesInOneCall_data()
{
    QTest::addColumn<int>("count");
    QTest::newRow("two") << 2;
    QTest::newRow("three") << 3;
    // The number grows from one digit to three, so the bodies grow from 9 to 11 bytes and a parser
    // that reused an earlier length would lose its place.
    QTest::newRow("five hundred") << 500;
}

void tst_ProtocolParser::severalFramesInOneCall()
{
    QFETCH(int, count);
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes += frame(seqBody(i));
    ProtocolParser parser;
    parser.reset();

    // One call must go on decoding until the input is used up. Were it to stop after one frame,
    // the others would sit in the buffer until more bytes happened to arrive.
    QVERIFY(parser.appendData(bytes));
    QCOMPARE(parser.pendingLength(), 0u);
    QCOMPARE(parser.bufferedBytes(), 0);
    const QList<MessagePtr> decoded = drain(parser);
    QCOMPARE(decoded.size(), count);
    for (int i = 0; i < count; ++i)
        QCOMPARE(decoded.at(i)->body.value("seq").toInt(), i);
}

void tst_ProtocolParser::frameAndPartialNext_data()
{
    QTest::addColumn<int>("cut");
    QTest::addColumn<bool>("headerRead");
    QTest::addColumn<int>("buffered");
    // The second frame has an 8-byte header and a 9-byte body. Five bytes stay buffered unread; 8
    // are consumed as a header and leave nothing; 11 leave the 3 that belong to the body.
    QTest::newRow("5 header bytes") << 5 << false << 5;
    QTest::newRow("whole header") << 8 << true << 0;
    QTest::newRow("header and 3 body bytes") << 11 << true << 3;
}

void tst_ProtocolParser::frameAndPartialNext()
{
    QFETCH(int, cut);
    QFETCH(bool, headerRead);
    QFETCH(int, buffered);
    const QByteArray second = frame(seqBody(2));
    ProtocolParser parser;
    parser.reset();

    // The complete first frame must be delivered at once, without waiting for the second, whose
    // beginning came in the same call.
    QVERIFY(parser.appendData(frame(seqBody(1)) + second.left(cut)));
    QCOMPARE(parser.pendingLength(), headerRead ? quint32(seqBody(2).size()) : 0u);
    QCOMPARE(parser.bufferedBytes(), buffered);
    QList<MessagePtr> decoded = drain(parser);
    QCOMPARE(decoded.size(), 1);
    QCOMPARE(decoded.at(0)->body.value("seq").toInt(), 1);

    // Going on from the cut shows that draining the queue in between did not disturb the partly
    // read frame.
    QVERIFY(parser.appendData(second.mid(cut)));
    QCOMPARE(parser.pendingLength(), 0u);
    QCOMPARE(parser.bufferedBytes(), 0);
    decoded = drain(parser);
    QCOMPARE(decoded.size(), 1);
    QCOMPARE(decoded.at(0)->body.value("seq").toInt(), 2);
}

// A reader may leave messages queued while more arrive: each comes out
// once, in order, with the text its body was decoded from, however long the
// queue stays non-empty.
void tst_ProtocolParser::queueKeptAcrossReads()
{
    ProtocolParser parser;
    int sent = 0;
    int taken = 0;
    for (int read = 0; read < 60; ++read) {
        QByteArray bytes;
        for (int i = 0; i < 5; ++i)
            bytes += frame(seqBody(++sent));
        // The reads end inside a frame, and the next one completes it.
        const int cut = read % 2 ? 3 : 0;
        QVERIFY(parser.appendData(bytes.left(bytes.size() - cut)));
        if (cut)
            QVERIFY(parser.appendData(bytes.right(cut)));
        // Fewer are taken than arrive, until the last reads.
        for (int i = 0; i < (read < 50 ? 4 : 30) && !parser.isEmpty(); ++i) {
            ++taken;
            QCOMPARE(parser.first()->body.value("seq").toInt(), taken);
            const ProtocolParser::Text text = parser.firstText();
            QCOMPARE(QByteArray(text.data(), text.size), seqBody(taken));
            parser.removeFirst();
        }
    }
    QCOMPARE(taken, sent);
    QVERIFY(parser.isEmpty());
}

void tst_ProtocolParser::acceptedBodies_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QJsonObject>("expected");
    QTest::newRow("compact object") << QByteArray(R"({"a":"b","n":1})")
                                    << QJsonObject{{"a", "b"}, {"n", 1}};
    QTest::newRow("indented object") << QByteArray("{\n    \"a\": \"b\"\n}\n")
                                     << QJsonObject{{"a", "b"}};
    // Whitespace around the value is accepted and counted in the length, as that is the number of
    // bytes sent and not the size of the JSON value.
    QTest::newRow("whitespace around") << QByteArray(" \r\n\t{\"a\":true} \n")
                                       << QJsonObject{{"a", true}};
    QTest::newRow("empty object") << QByteArray("{}") << QJsonObject();
    // Arrays are accepted but have no object to offer, so an empty one is expected even where an
    // element is itself an object.
    QTest::newRow("array") << QByteArray(R"([1,{"a":2},"x"])") << QJsonObject();
    QTest::newRow("empty array") << QByteArray("[]") << QJsonObject();
    QTest::newRow("utf-8") << QByteArray("{\"t\":\"gr\xc3\xbc\xc3\x9f" "e\"}")
                           << QJsonObject{{"t", QString::fromUtf8("gr\xc3\xbc\xc3\x9f" "e")}};
}

void tst_ProtocolParser::acceptedBodies()
{
    QFETCH(QByteArray, body);
    QFETCH(QJsonObject, expected);
    LogCapture log;
    ProtocolParser parser;
    parser.reset();

    QVERIFY(parser.appendData(frame(body)));
    QCOMPARE(parser.pendingLength(), 0u);
    QCOMPARE(parser.bufferedBytes(), 0);
    QVERIFY(!parser.isRefused());
    const QList<MessagePtr> decoded = drain(parser);
    QCOMPARE(decoded.size(), 1);
    QCOMPARE(decoded.at(0)->body, expected);
    QCOMPARE(decoded.at(0)->length, qint32(body.size()));
    QCOMPARE(decoded.at(0)->mark1, qint8(77));
    QCOMPARE(decoded.at(0)->mark2, qint8(88));
    QCOMPARE(decoded.at(0)->magic, qint16(9999));
    QCOMPARE(log.lines().size(), 0);
}

void tst_ProtocolParser::lengthLimit_data()
{
    QTest::addColumn<quint32>("length");
    QTest::addColumn<bool>("accepted");
    // The limit itself is still allowed: 104857600 is 100 * 1024 * 1024, and one more is refused.
    QTest::newRow("104857600") << quint32(104857600) << true;
    QTest::newRow("104857601") << quint32(104857601) << false;
    QTest::newRow("0x7FFFFFFF") << quint32(0x7FFFFFFF) << false;
    // From 0x80000000 up the value is negative as a qint32. Compared as signed it would pass for a
    // small length, so these rows make sure it is refused as too long.
    QTest::newRow("negative 0x80000000") << quint32(0x80000000) << false;
    QTest::newRow("negative 0xFFFFFFFF") << quint32(0xFFFFFFFF) << false;
}

void tst_ProtocolParser::lengthLimit()
{
    QFETCH(quint32, length);
    QFETCH(bool, accepted);
    LogCapture log;
    ProtocolParser parser;
    parser.reset();
    QCOMPARE(parser.maxLength(), quint32(104857600));

    // Only the header is sent. An excessive length must be refused as soon as it is read, before
    // any of the announced body is gathered.
    QCOMPARE(parser.appendData(header(length)), accepted);
    QVERIFY(parser.isEmpty());
    QCOMPARE(parser.bufferedBytes(), 0);
    QCOMPARE(parser.isRefused(), !accepted);
    if (accepted) {
        QCOMPARE(parser.pendingLength(), length);
        QCOMPARE(log.lines().size(), 0);
        // Waits for the whole body.
        QVERIFY(parser.appendData(QByteArray(65536, ' ')));
        QCOMPARE(parser.pendingLength(), length);
        QCOMPARE(parser.bufferedBytes(), 65536);
        QVERIFY(parser.isEmpty());
    } else {
        QCOMPARE(parser.pendingLength(), 0u);
        QCOMPARE(log.count(QtWarningMsg, TooLong), 1);
        // One warning and nothing else, so the refusal is reported exactly once.
        QCOMPARE(log.lines().size(), 1);
    }
}

void tst_ProtocolParser::badHeader_data()
{
    QTest::addColumn<QByteArray>("head");
    // A length that fits the body sent after it, so that in the rows built from it a single wrong
    // field is the only ground for refusal.
    const quint32 n = quint32(seqBody(0).size());
    QTest::newRow("mark1 76") << header(n, 76);
    QTest::newRow("mark2 89") << header(n, 77, 89);
    QTest::newRow("magic 9998") << header(n, 77, 88, 9998);
    // 0x0F27 holds the two bytes of 9999 the other way round, which is what a sender using
    // little-endian order would put there.
    QTest::newRow("magic byte-swapped") << header(n, 77, 88, 0x0F27);
    QTest::newRow("zeros") << QByteArray(8, '\0');
    // The first 8 bytes of a text protocol, "GET / HT", fail at the first mark.
    QTest::newRow("text") << QByteArray("GET / HTTP/1.1\r\n").left(8);
}

void tst_ProtocolParser::badHeader()
{
    QFETCH(QByteArray, head);
    LogCapture log;
    ProtocolParser parser;
    parser.reset();

    QVERIFY(!parser.appendData(head + seqBody(0)));
    QVERIFY(parser.isEmpty());
    // isRefused() is what sets this apart from a call that returned false on empty input.
    QVERIFY(parser.isRefused());
    QCOMPARE(parser.pendingLength(), 0u);
    QCOMPARE(parser.bufferedBytes(), 0);

    // No resynchronisation: a good frame afterwards is never decoded.
    QVERIFY(!parser.appendData(frame(seqBody(1))));
    QVERIFY(parser.isEmpty());
    QCOMPARE(parser.bufferedBytes(), 0);
    QCOMPARE(log.lines().size(), 0);
}

void tst_ProtocolParser::badBody_data()
{
    QTest::addColumn<QByteArray>("body");
    // The header is valid and announces 0 bytes. No JSON value fits in that, so it is refused as a
    // bad body and not treated as an empty message.
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("truncated object") << QByteArray(R"({"a":1)");
    QTest::newRow("plain text") << QByteArray("hello");
    // A bare number or string is JSON by the current standard, but a QJsonDocument holds only an
    // object or an array at the top, so both are refused.
    QTest::newRow("number") << QByteArray("5");
    QTest::newRow("string") << QByteArray(R"("x")");
    QTest::newRow("trailing garbage") << QByteArray(R"({"a":1}x)");
    QTest::newRow("whitespace only") << QByteArray("   ");
}

void tst_ProtocolParser::badBody()
{
    QFETCH(QByteArray, body);
    LogCapture log;
    ProtocolParser parser;
    parser.reset();

    QVERIFY(!parser.appendData(frame(body)));
    QVERIFY(parser.isEmpty());
    QVERIFY(parser.isRefused());
    QCOMPARE(parser.pendingLength(), 0u);
    QCOMPARE(parser.bufferedBytes(), 0);
    // A bad body ends decoding just as a bad header does, although the length would tell where the
    // next frame begins.
    QVERIFY(!parser.appendData(frame(seqBody(1))));
    QVERIFY(parser.isEmpty());
    QCOMPARE(log.lines().size(), 0);
}

void tst_ProtocolParser::duplicateKeys_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("duplicate");   // as Qt compares keys

    QTest::newRow("array before scalar") << QByteArray(R"({"n":[1],"n":2})") << true;
    QTest::newRow("array of object before scalar") << QByteArray(R"({"n":[{}],"n":1})") << true;
    QTest::newRow("object before string")
        << QByteArray(R"({"n":{"a":[1,2]},"m":0,"n":"x"})") << true;
    QTest::newRow("scalar before array") << QByteArray(R"({"n":1,"n":[2]})") << true;
    QTest::newRow("scalars") << QByteArray(R"({"b":true,"a":1,"b":null,"a":"x"})") << true;
    QTest::newRow("three times")
        << QByteArray(R"({"k":[1],"k":{"a":[]},"z":0,"k":3})") << true;
    QTest::newRow("in a nested object")
        << QByteArray(R"({"a":{"b":[1],"c":0,"b":[2]},"c":1})") << true;
    QTest::newRow("in objects of a top-level array")
        << QByteArray(R"([{"a":[],"a":1},2,{"b":{},"b":{"c":[]}}])") << true;
    QTest::newRow("in an array in an object")
        << QByteArray(R"({"x":[1,{"a":[],"a":{"q":1}},[{"y":{},"y":[[]]}]],"w":2})") << true;
    QTest::newRow("inside the earlier value too")
        << QByteArray(R"({"a":{"b":[],"b":1},"a":{"c":[],"c":2}})") << true;
    QTest::newRow("inside the later value")
        << QByteArray(R"({"a":[],"a":{"c":{"d":[]},"c":{"d":[],"d":3}}})") << true;
    QTest::newRow("\\u escape equals plain") << QByteArray(R"({"a":[1],"\u0061":2})") << true;
    QTest::newRow("unknown escape equals plain") << QByteArray(R"({"q":[1],"\q":2})") << true;
    QTest::newRow("escaped slash and quote")
        << QByteArray(R"({"\/\"":[1],"/\u0022":2})") << true;
    QTest::newRow("escaped e-acute equals UTF-8")
        << QByteArray("{\"\xc3\xa9\":[1],\"\\u00e9\":2}") << true;
    QTest::newRow("surrogate pair equals UTF-8")
        << QByteArray("{\"\\ud83d\\ude00\":[1],\"\xf0\x9f\x98\x80\":2}") << true;
    QTest::newRow("lone surrogates") << QByteArray(R"({"\ud800":[1],"\uD800":2,"\udc00":3})")
                                     << true;
    QTest::newRow("backslash before a high byte")
        << QByteArray("{\"\\\xc3\":[1],\"\\\xc3\":2}") << true;
    QTest::newRow("backslash high byte is not U+00C3")
        << QByteArray("{\"\\\xc3\":[1],\"\xc3\x83\":2}") << false;
    QTest::newRow("keys that differ") << QByteArray(R"({"a":[1],"A":2,"a ":3,"\u0062":4})")
                                      << false;
    QTest::newRow("empty key") << QByteArray(R"({"":[],"":1})") << true;
    QTest::newRow("NUL in keys") << QByteArray("{\"a\\u0000\":[],\"a\x00\":1}", 22) << true;
    // Qt compares keys without escapes only up to a NUL, and by their length.
    QTest::newRow("raw NUL, differing after it")
        << QByteArray("{\"a\x00x\":[1],\"a\x00y\":2}", 19) << true;
    QTest::newRow("raw NUL first, differing after it")
        << QByteArray("{\"\x00\xc3\xa9\":{},\"\x00" "ab\":2}", 18) << true;
    QTest::newRow("raw NUL, differing after it, in a larger object")
        << QByteArray("{\"a\x00x\":[1],\"b\":1,\"c\":1,\"d\":1,\"e\":1,\"f\":1,\"g\":1,"
                      "\"h\":1,\"i\":1,\"a\x00y\":2}", 67) << true;
    QTest::newRow("raw NUL, lengths differ")
        << QByteArray("{\"a\x00x\":[1],\"a\x00xz\":2,\"a\":3}", 26) << false;
    QTest::newRow("new key taken by others")
        << QByteArray(R"({"0":"zero","1":[],"2":"two","1":1,"3":[],"3":"three"})") << true;
    QTest::newRow("whitespace everywhere")
        << QByteArray(" \r\n{ \"a\" :\t[ ] ,\n\"a\" : { } } \n") << true;
    QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbf{\"a\":[],\"a\":1}") << true;
    QTest::newRow("numbers as Qt reads them")
        << QByteArray(R"({"n":[],"n":[9007199254740993,-0,-0.0,1e308,1.,.5,-.5,1.e2,)"
                      R"(123456789012345678901234567890,9223372036854775807,1E-3]})")
        << true;
    QTest::newRow("strings as Qt reads them")
        << QByteArray("{\"s\":{},\"s\":[\"\\ud800x\\u0000\\q\\/\",\"\x01\xef\xbf\xbf\"]}") << true;
    QTest::newRow("deep, duplicate at the bottom")
        << nested("{\"a\":[", R"({"d":[[]],"d":1})", "]}", 300) << true;
    QTest::newRow("deep, duplicate at every level")
        << nested("{\"a\":[],\"a\":", "{}", "}", 400) << true;
    QTest::newRow("duplicate at the nesting limit")
        << nested("[", R"({"a":[],"a":1})", "]", 1022) << true;
    QTest::newRow("duplicate above the nesting limit")
        << nested("[", R"({"a":[],"a":1})", "]", 1023) << false;
    QTest::newRow("rejected: past the nesting limit after a duplicate")
        << QByteArray(R"([{"a":[],"a":1},)") + nested("[", "", "]", 1024) + "]" << true;
    QTest::newRow("rejected: past the nesting limit in the object")
        << QByteArray(R"({"a":[],"a":1,"b":)") + nested("[", "", "]", 1024) + "}" << false;
    QTest::newRow("rejected: bad number in the earlier value")
        << QByteArray(R"({"a":[1e400],"a":1})") << true;
    QTest::newRow("rejected: bad UTF-8 in the earlier value")
        << QByteArray("{\"a\":[\"\xff\"],\"a\":1}") << true;
    QTest::newRow("rejected: bad escape in the earlier value")
        << QByteArray(R"({"a":["\u12G4"],"a":1})") << true;
    QTest::newRow("rejected: bad UTF-8 key twice") << QByteArray("{\"\xff\":[],\"\xff\":1}")
                                                   << false;
    QTest::newRow("rejected: UTF-8 surrogate key, then escaped")
        << QByteArray("{\"\xed\xa0\x80\":[],\"\\ud800\":1}") << false;
    QTest::newRow("rejected: escaped surrogate key, then UTF-8")
        << QByteArray("{\"\\ud800\":[],\"\xed\xa0\x80\":1}") << false;
    QTest::newRow("rejected: garbage after") << QByteArray(R"({"a":[],"a":1}x)") << true;
    QTest::newRow("rejected: unterminated") << QByteArray(R"({"a":[],"a":1)") << false;
    QTest::newRow("rejected: trailing comma") << QByteArray(R"({"a":[],"a":1,})") << false;

    // Keys of plain ASCII are compared as written; anything else in a key
    // (an escape, UTF-8, a NUL) sends the whole key the slow way, also after
    // a plain start.
    QTest::newRow("plain keys, none twice")
        << QByteArray(R"({"id":1,"name":"x","value":0.25,"on":true,"tags":["a","b"]})") << false;
    QTest::newRow("plain start, then an escape")
        << QByteArray(R"({"abc":[],"ab\u0063":1})") << true;
    QTest::newRow("plain start, then UTF-8") << QByteArray("{\"ab\xc3\xa9\":[],\"ab\\u00e9\":1}")
                                              << true;
    QTest::newRow("plain start, then a raw NUL, differing after it")
        << QByteArray("{\"ab\x00x\":[1],\"ab\x00y\":2}", 21) << true;
    QTest::newRow("plain key, then the same with a raw NUL after it")
        << QByteArray("{\"ab\":[1],\"ab\x00\":2}", 18) << false;
    // Plain keys are looked through eight bytes at a time.
    QTest::newRow("plain key of eight bytes")
        << QByteArray(R"({"abcdefgh":[],"abcdefgh":1})") << true;
    QTest::newRow("long plain start, then an escape")
        << QByteArray(R"({"abcdefghijk":[],"abcdefghij\u006b":1})") << true;
    QTest::newRow("long plain start, then a quote escaped")
        << QByteArray(R"({"abcdefghij\"":[],"abcdefghij\u0022":1})") << true;
    QTest::newRow("long plain start, then UTF-8")
        << QByteArray("{\"abcdefghij\xc3\xa9\":[],\"abcdefghij\\u00e9\":1}") << true;
    QTest::newRow("long plain start, then a raw NUL, differing after it")
        << QByteArray("{\"abcdefghij\x00x\":[1],\"abcdefghij\x00y\":2}", 37) << true;
    QTest::newRow("rejected: plain start, then bad UTF-8")
        << QByteArray("{\"ab\xff\":[],\"ab\xff\":1}") << false;
    QTest::newRow("rejected: plain key up to the end of the text") << QByteArray(R"({"a":[],"abc)")
                                                                   << false;
    // Objects of more than eight members go through a hash set of keys (the
    // larger ones, where Qt itself loses the last value, in lastValueWins).
    for (const int n : {9, 100, 1000, 10000}) {
        QByteArray distinct = "{";
        for (int i = 0; i < n; ++i)
            distinct += (i ? ",\"k" : "\"k") + QByteArray::number(i) + "\":" + QByteArray::number(i);
        QTest::addRow("%d keys, none twice", n) << distinct + "}" << false;
        if (n > 9)
            continue;
        QTest::addRow("%d keys, the first again at the end", n)
            << distinct + ",\"k0\":[]}" << true;
        QTest::addRow("%d keys, the first an array, again at the end", n)
            << "{\"k0\":[0]," + distinct.mid(1) + "}" << true;
        QTest::addRow("%d keys, the middle one again, escaped, at the end", n)
            << distinct + ",\"\\u006b" + QByteArray::number(n / 2) + "\":[]}" << true;
    }
    // Space is skipped eight bytes at a time where it can be.
    QTest::newRow("indentation of 7, 8, 9 and 17 spaces")
        << QByteArray("{\n       \"a\": [],\n        \"b\": 1,\n         \"a\": 2,\n"
                      "                 \"c\":\t\t 3\n}") << true;
    QTest::newRow("spaces and tabs mixed in a long run")
        << QByteArray("{\"a\":[],       \t        \r\n         \"a\":1}") << true;
    QTest::newRow("long space run to the end of the text")
        << QByteArray(R"({"a":[],"a":1})") + QByteArray(21, ' ') << true;
    QTest::newRow("rejected: long space run, then garbage")
        << QByteArray(R"({"a":[],"a":1})") + QByteArray(16, ' ') + "x" << true;
    QTest::newRow("rejected: a control byte inside a long space run")
        << QByteArray("{\"a\":[],         \x01         \"a\":1}") << false;
    QTest::newRow("rejected: a NUL inside a long space run")
        << QByteArray("{\"a\":[],         \x00         \"a\":1}", 33) << false;
}

// Qt keeps the last value of a key; the decoder must build exactly Qt's
// object, refuse exactly the bodies Qt refuses, and leak nothing.
void tst_ProtocolParser::duplicateKeys()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, duplicate);
    // Qt's result is the reference for everything below, a null document meaning that Qt refuses
    // the text. Going through qtParse keeps Qt's own leaks out of the report, while those of the
    // decoder would still appear in it.
    const QJsonDocument qt = qtParse(body);
    QVERIFY(qt.isNull() || qt.isObject() || qt.isArray());

    QCOMPARE(JsonBodyParser::hasDuplicateKeys(body), duplicate);
    const QJsonDocument doc = JsonBodyParser::parse(body);
    QCOMPARE(doc.isNull(), qt.isNull());
    QVERIFY(doc == qt);
    QCOMPARE(doc.toJson(QJsonDocument::Compact), qt.toJson(QJsonDocument::Compact));

    // Capturing starts only now, after the direct parses, so the check for an empty log at the end
    // covers the ProtocolParser alone.
    LogCapture log;
    ProtocolParser parser;
    parser.reset();
    // The same body once more, now as a frame: the parser must accept exactly what Qt accepts, and
    // refuse the connection for the rest.
    QCOMPARE(parser.appendData(frame(body)), !qt.isNull());
    QCOMPARE(parser.isRefused(), qt.isNull());
    const QList<MessagePtr> decoded = drain(parser);
    QCOMPARE(decoded.size(), qt.isNull() ? 0 : 1);
    if (!decoded.isEmpty())
        QCOMPARE(decoded.at(0)->body, qt.object());
    QCOMPARE(log.lines().size(), 0);
}

// Qt 5.15's parser keeps the last value only in objects of up to about 17
// members: in larger ones its sort moves equal keys out of their order and an
// arbitrary one of them stays. The decoder keeps the last one in objects of
// every size, and builds what Qt builds from the text without the earlier
// duplicates.
void tst_ProtocolParser::lastValueWins_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("lastOnly");
    for (const int keys : {2, 9, 20, 200}) {
        for (const int times : {2, 3}) {
            QByteArray body = "{";
            QByteArray lastOnly = "{";
            for (int i = 0; i < keys * times; ++i) {
                const QByteArray member = "\"k" + QByteArray::number(i % keys) + "\":["
                    + QByteArray::number(i) + "],";
                body += member;
                if (i >= keys * (times - 1))
                    lastOnly += member;
            }
            body += "\"z\":{\"y\":[],\"y\":1}}";
            lastOnly += "\"z\":{\"y\":1}}";
            QTest::addRow("%d keys, %d times each", keys, times) << body << lastOnly;
        }
    }
    // One key twice among many, for the hash set of keys: the first, or the
    // middle one spelled with an escape.
    for (const int n : {100, 1000, 10000}) {
        QList<QByteArray> members;
        for (int i = 0; i < n; ++i)
            members.append("\"k" + QByteArray::number(i) + "\":" + QByteArray::number(i));
        const QByteArray all = members.join(',');
        QList<QByteArray> withoutFirst = members;
        withoutFirst.removeAt(0);
        QTest::addRow("%d keys, the first again at the end", n)
            << "{" + all + ",\"k0\":[]}" << "{" + withoutFirst.join(',') + ",\"k0\":[]}";
        QList<QByteArray> withoutMiddle = members;
        withoutMiddle.removeAt(n / 2);
        const QByteArray middle = ",\"\\u006b" + QByteArray::number(n / 2) + "\":[]}";
        QTest::addRow("%d keys, the middle one again, escaped, at the end", n)
            << "{" + all + middle << "{" + withoutMiddle.join(',') + middle;
    }
}

void tst_ProtocolParser::lastValueWins()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, lastOnly);
    // This text has no duplicates, so Qt's parser can be used directly, without the leak exemption
    // of qtParse.
    const QJsonDocument expected = QJsonDocument::fromJson(lastOnly);
    QVERIFY(expected.isObject());
    // These two checks guard the table itself: the first text must really have duplicates and the
    // second none, or the comparison would prove nothing.
    QVERIFY(JsonBodyParser::hasDuplicateKeys(body));
    QVERIFY(!JsonBodyParser::hasDuplicateKeys(lastOnly));
    QCOMPARE(JsonBodyParser::parse(body).object(), expected.object());
    ProtocolParser parser;
    parser.reset();
    QVERIFY(parser.appendData(frame(body)));
    const QList<MessagePtr> decoded = drain(parser);
    QCOMPARE(decoded.size(), 1);
    QCOMPARE(decoded.at(0)->body, expected.object());
}

// Qt 5.15 orders the keys of an object by code point where one of two is
// stored as UTF-8 (a key without escapes) and the other as UTF-16 (one with
// escapes), by UTF-16 unit otherwise; raw U+FFFF then sorts before an escaped
// U+1F600 but after it when both are escaped, and lookups in such an object
// can miss keys it holds. The decoder must still build exactly the object Qt
// builds from the text without the earlier duplicates, in every member order:
// the same members in the same order, duplicates inside members included.
void tst_ProtocolParser::mixedKeySpellings_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("lastOnly");
    const QByteArray rawFfff = "\xef\xbf\xbf";
    QTest::newRow("nested duplicate under raw U+FFFF, escaped U+1F600 after")
        << "{\"" + rawFfff + R"(":{"x":"earlier","x":"last"},"\ud83d\ude00":1})"
        << "{\"" + rawFfff + R"(":{"x":"last"},"\ud83d\ude00":1})";

    // Four members, the first and the last of them one key spelled raw and
    // escaped, in all 24 orders: the one that comes later wins.
    struct Member
    {
        QByteArray text;
        QByteArray lastOnly;
        int key;
    };
    const Member members[] = {
        {"\"" + rawFfff + R"(":{"x":"earlier","x":"last"})", "\"" + rawFfff + R"(":{"x":"last"})", 0},
        {R"("\ud83d\ude00":[1])", R"("\ud83d\ude00":[1])", 1},
        {"\"\xc3\xa9\":{\"y\":[0],\"\\u0079\":2,\"\\ue000\":3}",
         "\"\xc3\xa9\":{\"\\u0079\":2,\"\\ue000\":3}", 2},
        {R"("\uffff":{"z":[],"z":{}})", R"("\uffff":{"z":{}})", 0},
    };
    int order[] = {0, 1, 2, 3};
    do {
        QByteArray body = "{";
        QByteArray lastOnly = "{";
        QByteArray name;
        for (int i = 0; i < 4; ++i) {
            const Member& m = members[order[i]];
            body += (i ? "," : "") + m.text;
            bool later = false;
            for (int j = i + 1; j < 4; ++j)
                later = later || members[order[j]].key == m.key;
            if (!later)
                lastOnly += (lastOnly.size() > 1 ? "," : "") + m.lastOnly;
            name += QByteArray::number(order[i]);
        }
        body += "}";
        lastOnly += "}";
        QTest::newRow("order " + name) << body << lastOnly;
    } while (std::next_permutation(order, order + 4));
}

void tst_ProtocolParser::mixedKeySpellings()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, lastOnly);
    const QJsonDocument expected = QJsonDocument::fromJson(lastOnly);
    QVERIFY(expected.isObject());
    QVERIFY(!JsonBodyParser::hasDuplicateKeys(lastOnly));
    QVERIFY(JsonBodyParser::hasDuplicateKeys(body));
    // Compact text follows the object's own order of members, recursively.
    const QByteArray expectedText = expected.toJson(QJsonDocument::Compact);
    QCOMPARE(JsonBodyParser::parse(body).toJson(QJsonDocument::Compact), expectedText);

    ProtocolParser parser;
    parser.reset();
    QVERIFY(parser.appendData(frame(body)));
    const QList<MessagePtr> decoded = drain(parser);
    QCOMPARE(decoded.size(), 1);
    QCOMPARE(QJsonDocument(decoded.at(0)->body).toJson(QJsonDocument::Compact), expectedText);
    QCOMPARE(decoded.at(0)->body.size(), expected.object().size());
}

void tst_ProtocolParser::duplicateKeysLeakNothing_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("array of object before scalar") << QByteArray(R"({"n":[{}],"n":1})");
    QTest::newRow("objects in a top-level array")
        << QByteArray(R"([{"x":{"y":[1,2]},"x":0},{"z":[[]],"z":[[]]}])");
    QTest::newRow("nested, escaped")
        << QByteArray(R"({"a":{"b":[1],"\u0062":[2]},"\a":{"c":{}}})");
}

void tst_ProtocolParser::duplicateKeysLeakNothing()
{
    QFETCH(QByteArray, body);
    if (liveHeapBytes() < 0)
        QSKIP("the allocator gives no count of live bytes here");
    const QByteArray bytes = frame(body);
    ProtocolParser parser;
    parser.reset();
    // Each message is drained at once; left in the queue, it would count as live memory and look
    // like a leak. The lambda returns a bool because QVERIFY leaves the enclosing function with a
    // plain return, which does not fit here.
    const auto decodeMany = [&](int count) {
        for (int i = 0; i < count; ++i) {
            if (!parser.appendData(bytes) || drain(parser).size() != 1)
                return false;
        }
        return true;
    };
    // Caches and buffers that grow once are filled before the first measurement, so they do not
    // count as growth.
    QVERIFY(decodeMany(500));   // whatever the first parses keep for good

    // With 20000 decodes the limit below is 160000 bytes. A loss of 80 bytes a decode would come
    // to 1600000, ten times as much, so a real leak stands well clear of small allocator noise.
    const int count = 20000;
    const qint64 before = liveHeapBytes();
    QVERIFY(decodeMany(count));
    const qint64 grown = liveHeapBytes() - before;
    // Qt's parser alone keeps at least 80 bytes a parse of each of these.
    QVERIFY2(grown < count * 8, qPrintable(QStringLiteral("%1 bytes more after %2 decodes")
                                              .arg(grown).arg(count)));
}

void tst_ProtocolParser::goodFrameThenRefusal_data()
{
    QTest::addColumn<QByteArray>("bad");
    QTest::addColumn<int>("warnings");
    // The body is 4 bytes of valid JSON with its padding, matching the length, so the second mark
    // is the only fault.
    QTest::newRow("bad markers") << header(4, 77, 89) + "{}  " << 0;
    QTest::newRow("too long") << header(104857601) << 1;
    QTest::newRow("bad body") << frame("{nope}") << 0;
    // No byte follows the header, so the parser must refuse a length of 0 at once and not wait for
    // a body that would never bring more input.
    QTest::newRow("empty body ending the batch") << header(0) << 0;
}

void tst_ProtocolParser::goodFrameThenRefusal()
{
    QFETCH(QByteArray, bad);
    QFETCH(int, warnings);
    LogCapture log;
    ProtocolParser parser;
    parser.reset();

    // False does not mean that nothing was decoded: frames ahead of the bad one are in the queue,
    // and a caller has to take them before giving up.
    QVERIFY(!parser.appendData(frame(seqBody(1)) + bad));
    QVERIFY(parser.isRefused());
    QCOMPARE(parser.pendingLength(), 0u);
    QCOMPARE(parser.bufferedBytes(), 0);
    QList<MessagePtr> decoded = drain(parser);
    QCOMPARE(decoded.size(), 1);
    QCOMPARE(decoded.at(0)->body.value("seq").toInt(), 1);

    // The good frame is not delivered a second time, nor is anything later.
    QVERIFY(!parser.appendData(frame(seqBody(2))));
    QVERIFY(!parser.appendData(frame(seqBody(3))));
    QVERIFY(parser.isEmpty());
    // Checked after two further calls, so a refused parser is also shown not to repeat its
    // warning.
    QCOMPARE(log.count(QtWarningMsg, TooLong), warnings);
    QCOMPARE(log.lines().size(), warnings);
}

void tst_ProtocolParser::refusalKeepsNoBytes()
{
    ProtocolParser parser;
    parser.reset();
    // Wrong marks put the parser into the refused state before the large input starts.
    QVERIFY(!parser.appendData(header(10, 1, 2, 3)));

    const QByteArray good = frame(seqBody(5));
    QByteArray chunk;
    // The chunk is made of whole good frames, 3856 of 17 bytes or 65552 in all, so if decoding
    // ever resumed the queue would no longer be empty at the end.
    while (chunk.size() < 65536)
        chunk += good;
    for (int i = 0; i < 128; ++i) {   // 8 MiB and more, in pieces
        QVERIFY(!parser.appendData(chunk));
        QCOMPARE(parser.bufferedBytes(), 0);
    }
    // A single large piece as well, since it might be handled differently from many small ones.
    QVERIFY(!parser.appendData(QByteArray(4 * 1024 * 1024, 'z')));
    QCOMPARE(parser.bufferedBytes(), 0);
    QVERIFY(parser.isEmpty());
    QVERIFY(parser.isRefused());
}

void tst_ProtocolParser::resetAfterRefusal_data()
{
    QTest::addColumn<QByteArray>("bad");
    QTest::newRow("bad markers") << header(2, 0, 0) + "{}";
    // The largest value the field can hold.
    QTest::newRow("too long") << header(0xFFFFFFFF);
    QTest::newRow("bad body") << frame("[");
}

void tst_ProtocolParser::resetAfterRefusal()
{
    QFETCH(QByteArray, bad);
    LogCapture log;
    ProtocolParser parser;
    parser.reset();

    // The good frame in front is left in the queue on purpose, to see below whether reset() keeps
    // it.
    QVERIFY(!parser.appendData(frame(seqBody(1)) + bad));
    QVERIFY(parser.isRefused());
    parser.reset();
    QVERIFY(!parser.isRefused());
    QCOMPARE(parser.pendingLength(), 0u);
    QCOMPARE(parser.bufferedBytes(), 0);

    // The queue survives reset; decoding resumes with the next frame.
    QVERIFY(parser.appendData(frame(seqBody(2)) + header(9).left(3)));
    // The three header bytes sent along must be waiting, which shows that gathering works again
    // after reset, not just the decoding of complete frames.
    QCOMPARE(parser.bufferedBytes(), 3);
    const QList<MessagePtr> decoded = drain(parser);
    QCOMPARE(decoded.size(), 2);
    QCOMPARE(decoded.at(0)->body.value("seq").toInt(), 1);
    QCOMPARE(decoded.at(1)->body.value("seq").toInt(), 2);
}

void tst_ProtocolParser::resetDropsFrameUnderWay_data()
{
    QTest::addColumn<int>("cut");
    // The rows cover the states a frame can be left in: only buffered bytes, only an awaited
    // length, and with 12 bytes both, the header and 4 of the 9 body bytes.
    QTest::newRow("part of a header") << 5;
    QTest::newRow("a header") << 8;
    QTest::newRow("a header and part of its body") << 12;
}

void tst_ProtocolParser::resetDropsFrameUnderWay()
{
    // After reset() the next bytes are read as a header, whatever was under way.
    QFETCH(int, cut);
    LogCapture log;
    ProtocolParser parser;
    parser.reset();

    QVERIFY(parser.appendData(frame(seqBody(1)).left(cut)));
    parser.reset();
    QCOMPARE(parser.pendingLength(), 0u);
    QCOMPARE(parser.bufferedBytes(), 0);
    QVERIFY(parser.isEmpty());

    // A complete frame with nothing before it. Any leftover byte would shift its header, and a
    // leftover length would make the parser take the header for a body.
    QVERIFY(parser.appendData(frame(seqBody(2))));
    QCOMPARE(parser.pendingLength(), 0u);
    QCOMPARE(parser.bufferedBytes(), 0);
    const QList<MessagePtr> decoded = drain(parser);
    QCOMPARE(decoded.size(), 1);
    QCOMPARE(decoded.at(0)->body.value("seq").toInt(), 2);
    QCOMPARE(log.lines().size(), 0);
}

void tst_ProtocolParser::setMaxLength_data()
{
    QTest::addColumn<quint32>("limit");
    QTest::addColumn<quint32>("length");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("at limit 100") << quint32(100) << quint32(100) << true;
    QTest::newRow("above limit 100") << quint32(100) << quint32(101) << false;
    QTest::newRow("at limit 2") << quint32(2) << quint32(2) << true;
    QTest::newRow("above limit 2") << quint32(2) << quint32(3) << false;
    // Refused under the default of 104857600, so it passes only if the limit that was set replaces
    // the default and is not merely able to lower it.
    QTest::newRow("raised, above default") << quint32(200000000) << quint32(104857601) << true;
}

void tst_ProtocolParser::setMaxLength()
{
    QFETCH(quint32, limit);
    QFETCH(quint32, length);
    QFETCH(bool, accepted);
    LogCapture log;
    ProtocolParser parser;
    parser.reset();
    // The limit is checked when a header is read, so it has to be in place before the header
    // arrives.
    parser.setMaxLength(limit);
    QCOMPARE(parser.maxLength(), limit);

    QCOMPARE(parser.appendData(header(length)), accepted);
    // An accepted header leaves its length awaited, and a refused one leaves nothing.
    QCOMPARE(parser.pendingLength(), accepted ? length : 0u);
    QCOMPARE(parser.isRefused(), !accepted);
    QCOMPARE(log.count(QtWarningMsg, TooLong), accepted ? 0 : 1);
    QCOMPARE(log.lines().size(), accepted ? 0 : 1);
}

// The bound on decoded memory protects only if the estimate is never below
// what Qt's document of a body really takes: checked for bodies of every
// kind of value, measured by the allocator's count of live bytes.
void tst_ProtocolParser::decodedSizeEstimate_data()
{
    QTest::addColumn<QByteArray>("body");
    const int size = 1024 * 1024;
    QTest::newRow("numbers") << repeated("[", "0", "]", size);
    QTest::newRow("doubles") << repeated("[", "1.5", "]", size);
    QTest::newRow("arrays of one number") << repeated("[", "[0]", "]", size);
    QTest::newRow("empty arrays and objects") << repeated("[", "[],{}", "]", size);
    QTest::newRow("objects of one member") << repeated("[", R"({"a":0})", "]", size);
    QTest::newRow("short strings") << repeated("[", R"("a")", "]", size);
    QTest::newRow("short non-ASCII strings") << repeated("[", "\"\xc3\xa9\"", "]", size);
    QTest::newRow("literals") << repeated("[", "true,null", "]", size);
    QByteArray keys = "{";
    for (int i = 0; keys.size() < size; ++i)
        keys += (i ? ",\"k" : "\"k") + QByteArray::number(i) + "\":0";
    QTest::newRow("distinct keys") << keys + "}";
    QTest::newRow("long ASCII string") << "[\"" + QByteArray(size, 'a') + "\"]";
    QTest::newRow("long UTF-8 string") << "[\"" + repeated("", "\xc3\xa9", "", size).replace(',', "") + "\"]";
    QTest::newRow("long escaped string") << "[\"" + repeated("", "\\u00e9", "", size).replace(',', "") + "\"]";
    QTest::newRow("deep") << nested("[", "", "]", 1000);
}

void tst_ProtocolParser::decodedSizeEstimate()
{
    QFETCH(QByteArray, body);
    if (liveHeapBytes() < 0) {
#ifdef Q_OS_WIN
        QSKIP("the C runtime's allocator gives no count of live bytes");
#else
        QFAIL("the allocator gives no count of live bytes here");
#endif
    }
    QVERIFY(!JsonBodyParser::hasDuplicateKeys(body));
    const qint64 estimate = JsonBodyParser::decodedSizeEstimate(body);
    const qint64 before = liveHeapBytes();
    QJsonDocument doc = QJsonDocument::fromJson(body);
    const qint64 used = liveHeapBytes() - before;
    QVERIFY(!doc.isNull());
    QVERIFY2(estimate >= used, qPrintable(QStringLiteral("estimate %1, Qt's document %2 bytes")
                                               .arg(estimate).arg(used)));
    // An estimate that is not far off, or the bound would refuse bodies of
    // every day long before their documents come near it.
    QVERIFY2(estimate <= 8 * used + 4096, qPrintable(QStringLiteral("estimate %1, Qt's document %2 bytes")
                                                         .arg(estimate).arg(used)));
}

void tst_ProtocolParser::maxDecodedBytes_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("slack");   // the bound minus the body's estimate
    QTest::addColumn<bool>("accepted");
    const QByteArray arrays = repeated("[", "[0]", "]", 64 * 1024);
    // The earlier duplicates are parsed too, so they count.
    const QByteArray duplicates = repeated("{", R"("a":[[0],[0],[0],[0]])", "}", 64 * 1024);
    QTest::newRow("arrays, at the bound") << arrays << 0 << true;
    QTest::newRow("arrays, one byte over") << arrays << -1 << false;
    QTest::newRow("arrays, far over") << arrays << -1000000 << false;
    QTest::newRow("duplicate keys, at the bound") << duplicates << 0 << true;
    QTest::newRow("duplicate keys, one byte over") << duplicates << -1 << false;
}

// A body over the bound is refused like an over-long frame: a warning,
// false, nothing queued, and nothing decoded after it; the next frame, good
// as it is, stays undecoded.
void tst_ProtocolParser::maxDecodedBytes()
{
    QFETCH(QByteArray, body);
    QFETCH(int, slack);
    QFETCH(bool, accepted);
    const qint64 estimate = JsonBodyParser::decodedSizeEstimate(body);
    QVERIFY(estimate > 32 * 64 * 1024 / 4);
    const qint64 bound = estimate + slack;

    bool tooLarge = !accepted;
    const QJsonDocument doc = JsonBodyParser::parse(body, qMax<qint64>(bound, 1), &tooLarge);
    QCOMPARE(tooLarge, !accepted);
    QCOMPARE(doc.isNull(), !accepted);

    LogCapture log;
    ProtocolParser parser;
    parser.reset();
    parser.setMaxDecodedBytes(qMax<qint64>(bound, 1));
    const QByteArray good = frame(R"({"after":1})");
    QCOMPARE(parser.appendData(frame(body) + good), accepted);
    QCOMPARE(parser.isRefused(), !accepted);
    QCOMPARE(log.count(QtWarningMsg, TooLarge), accepted ? 0 : 1);
    QCOMPARE(log.lines().size(), accepted ? 0 : 1);
    const QList<MessagePtr> decoded = drain(parser);
    QCOMPARE(decoded.size(), accepted ? 2 : 0);
    QCOMPARE(parser.bufferedBytes(), 0);
    QCOMPARE(parser.appendData(good), accepted);
    QCOMPARE(drain(parser).size(), accepted ? 1 : 0);
    if (accepted) {
        // Without a bound the same body goes through as well.
        ProtocolParser unbounded;
        unbounded.reset();
        unbounded.setMaxDecodedBytes(0);
        QVERIFY(unbounded.appendData(frame(body)));
        QCOMPARE(drain(unbounded).size(), 1);
    }
}

// At the default bound a full-size frame of [[0],[0],...], whose document
// would take about 3 GB, is refused before Qt builds it; one long string of
// the same size is not.
void tst_ProtocolParser::defaultDecodedBound()
{
    const int size = int(ZqFrame::MaxLength);
    QByteArray arrays = repeated("[", "[0]", "", size - 8);
    arrays += QByteArray(size - 1 - arrays.size(), ' ') + "]";
    QCOMPARE(arrays.size(), size);
    LogCapture log;
    ProtocolParser parser;
    parser.reset();
    QCOMPARE(parser.maxDecodedBytes(), ZqFrame::DefaultMaxDecodedBytes);
    QVERIFY(!parser.appendData(frame(arrays)));
    QCOMPARE(log.count(QtWarningMsg, TooLarge), 1);
    arrays.clear();

    ProtocolParser strings;
    strings.reset();
    QVERIFY(strings.appendData(frame("[\"" + QByteArray(size - 4, 's') + "\"]")));
    QCOMPARE(drain(strings).size(), 1);
    QCOMPARE(log.count(QtWarningMsg, TooLarge), 1);
}

void tst_ProtocolParser::emptyInput()
{
    LogCapture log;
    ProtocolParser parser;
    parser.reset();

    // Empty input returns false without refusing anything. A caller that closes the connection on
    // false alone would also do so here, and needs isRefused() to tell the two apart.
    QVERIFY(!parser.appendData(QByteArray()));
    QCOMPARE(parser.pendingLength(), 0u);
    QCOMPARE(parser.bufferedBytes(), 0);
    QVERIFY(!parser.isRefused());

    // Nor does it disturb a frame in progress.
    const QByteArray bytes = frame(seqBody(4));
    QVERIFY(parser.appendData(bytes.left(3)));
    QVERIFY(!parser.appendData(QByteArray()));
    QCOMPARE(parser.bufferedBytes(), 3);
    // Seven bytes from offset 3: five complete the header and two already belong to the body,
    // hence the buffered count of 2.
    QVERIFY(parser.appendData(bytes.mid(3, 7)));
    QCOMPARE(parser.pendingLength(), quint32(seqBody(4).size()));
    QCOMPARE(parser.bufferedBytes(), 2);
    // Empty but not null, unlike QByteArray(), and it must be treated the same, now with a body
    // under way instead of a header.
    QVERIFY(!parser.appendData(QByteArray("")));
    QCOMPARE(parser.pendingLength(), quint32(seqBody(4).size()));
    QCOMPARE(parser.bufferedBytes(), 2);
    // The last 7 of the 17 bytes complete the frame, which shows that the empty calls neither lost
    // nor added anything.
    QVERIFY(parser.appendData(bytes.mid(10)));
    const QList<MessagePtr> decoded = drain(parser);
    QCOMPARE(decoded.size(), 1);
    QCOMPARE(decoded.at(0)->body.value("seq").toInt(), 4);
    QCOMPARE(log.lines().size(), 0);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// after it because the Q_OBJECT class is declared in a source file and moc's code needs the full
// class definition above it.
QTEST_GUILESS_MAIN(tst_ProtocolParser)
#include "tst_protocolparser.moc"
