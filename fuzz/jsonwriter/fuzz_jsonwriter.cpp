// Differential check of IndentedJsonWriter against Qt's own writer: every
// document must come out byte for byte as QJsonDocument::toJson(Indented)
// writes it, and a frame must be that text behind its header.
//
// Each input is used twice:
// 1. As generator bytes: a document of any shape is built from them, nested
//    objects and arrays, strings of arbitrary UTF-16 (control characters,
//    quotes, backslashes, lone and paired surrogates, non-characters),
//    doubles from raw bits (nan, inf, -0, subnormals) and from decimal and
//    binary scales, 64-bit integers, bools, null and undefined.
// 2. As JSON text, parsed the way the server parses bodies; a document that
//    parses is written by both writers too. A text PlainJsonText takes for
//    plain must parse, and its frame written from the text must be the one
//    written from its document.
// Any difference aborts with both texts printed.
#include "protocol/indentedjsonwriter.h"
#include "protocol/jsonbodyparser.h"
#include "protocol/packmessage.h"
#include "protocol/plainjsontext.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QString>
#include <QtCore/QtEndian>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

class Bytes
{
public:
    Bytes(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool atEnd() const { return m_pos >= m_size; }
    uint8_t take() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    quint16 take16() { return quint16(take() | (take() << 8)); }
    quint64 take64()
    {
        quint64 v = 0;
        for (int i = 0; i < 8; ++i)
            v |= quint64(take()) << (8 * i);
        return v;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

[[noreturn]] void mismatch(const char* what, const QByteArray& ours, const QByteArray& qts)
{
    std::fprintf(stderr, "fuzz_jsonwriter mismatch: %s\n--- ours (%d bytes)\n%s\n--- Qt (%d bytes)\n%s\n",
                 what, ours.size(), ours.toHex().constData(), qts.size(), qts.toHex().constData());
    std::abort();
}

const double Interesting[] = {
    0.0, -0.0, 1.0, -1.0, 0.1, 0.5, 1e-5, 1e-4, 1e6, 1e15, 1e16, 1e17, 1e20, 1e21, 1e22,
    9007199254740991.0, 9007199254740992.0, 9007199254740993.0, 18014398509481984.0,
    4611686018427387904.0, 9223372036854775808.0, -9223372036854775808.0,
    18446744073709549568.0, 18446744073709551616.0, 36893488147419103232.0,
    std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
    std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
    std::numeric_limits<double>::epsilon(),
    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
    std::numeric_limits<double>::quiet_NaN(), 123456789012.0, 65535.0, 104857600.0,
};

double makeDouble(Bytes& in)
{
    switch (in.take() % 5) {
    case 0: {
        const quint64 bits = in.take64();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    case 1:
        return Interesting[in.take() % (sizeof Interesting / sizeof Interesting[0])];
    case 2:   // decimal scales: 1e+06 against 1000000 and the like
        return double(qint16(in.take16())) * std::pow(10.0, int(in.take() % 64) - 32);
    case 3:   // binary scales, near the powers of two where the forms change
        return std::ldexp(double(qint16(in.take16())), int(in.take() % 160) - 40);
    default: {  // a few steps away from an interesting value
        double d = Interesting[in.take() % (sizeof Interesting / sizeof Interesting[0])];
        const uint8_t walk = in.take();
        const double towards = walk & 1 ? std::numeric_limits<double>::infinity()
                                        : -std::numeric_limits<double>::infinity();
        for (int step = 0; step <= (walk >> 1) % 4; ++step)
            d = std::nextafter(d, towards);
        return d;
    }
    }
}

QString makeString(Bytes& in)
{
    const int units = in.take() % 40;
    QString text;
    text.reserve(units * 2);
    for (int i = 0; i < units && !in.atEnd(); ++i) {
        const uint8_t kind = in.take();
        switch (kind % 10) {
        case 0: text += QChar(ushort(0x20 + in.take() % 0x5f)); break;   // printable ASCII
        case 1: text += QChar(ushort(in.take() % 0x20)); break;          // control characters
        case 2: {
            static const ushort special[] = {'"', '\\', '/', 0x7f, 0x80, 0x7ff, 0x800, 0xfeff,
                                             0xfffe, 0xffff, 0xfdd0, 0};
            text += QChar(special[in.take() % (sizeof special / sizeof special[0])]);
            break;
        }
        case 3: text += QChar(ushort(0x80 + in.take())); break;          // Latin-1 and beyond
        case 4: text += QChar(ushort(0xd800 + (in.take16() & 0x3ff))); break;   // high surrogate
        case 5: text += QChar(ushort(0xdc00 + (in.take16() & 0x3ff))); break;   // low surrogate
        case 6: {   // a valid pair
            const uint ucs4 = 0x10000 + (((uint(in.take()) << 12) | in.take16()) % 0x100000);
            text += QChar(QChar::highSurrogate(ucs4));
            text += QChar(QChar::lowSurrogate(ucs4));
            break;
        }
        default: text += QChar(in.take16()); break;                      // any unit
        }
    }
    return text;
}

QJsonValue makeValue(Bytes& in, int depth);

QJsonArray makeArray(Bytes& in, int depth)
{
    QJsonArray array;
    const int count = in.take() % 8;
    for (int i = 0; i < count && !in.atEnd(); ++i)
        array.append(makeValue(in, depth + 1));
    return array;
}

QJsonObject makeObject(Bytes& in, int depth)
{
    QJsonObject object;
    const int count = in.take() % 8;
    for (int i = 0; i < count && !in.atEnd(); ++i) {
        const QString key = makeString(in);
        object.insert(key, makeValue(in, depth + 1));
    }
    return object;
}

QJsonValue makeValue(Bytes& in, int depth)
{
    const uint8_t tag = in.take();
    // Deep nesting only while bytes last; past a depth only leaves.
    switch (depth < 24 ? tag % 11 : tag % 7) {
    case 0: return QJsonValue();
    case 1: return QJsonValue(bool(tag & 0x80));
    case 2: return QJsonValue(makeDouble(in));
    case 3: return QJsonValue(qint64(in.take64()));
    case 4: return QJsonValue(int(qint16(in.take16())));
    case 5: return QJsonValue(makeString(in));
    case 6: return QJsonValue(QJsonValue::Undefined);
    case 7: case 8: return QJsonValue(makeArray(in, depth));
    default: return QJsonValue(makeObject(in, depth));
    }
}

void compare(const QJsonObject& object, const QByteArray& prefix)
{
    const QByteArray qts = QJsonDocument(object).toJson(QJsonDocument::Indented);
    const QByteArray ours = IndentedJsonWriter::toJson(object);
    if (ours != qts)
        mismatch("object text", ours, qts);

    // Appended behind bytes already there, which must stay as they are.
    QByteArray buffer = prefix;
    const int appended = IndentedJsonWriter::append(buffer, object);
    if (appended != qts.size() || !buffer.startsWith(prefix) || buffer.mid(prefix.size()) != qts)
        mismatch("appended object text", buffer, prefix + qts);

    // The frame, returned and appended in place behind the bytes already
    // there: header with the body's length, then the body.
    ZQ_PROTOCOL_MESSAGE message;
    message.body = object;
    QByteArray expected("\x4d\x58\x27\x0f", 4);
    char length[4];
    qToBigEndian<qint32>(qts.size(), length);
    expected.append(length, 4);
    expected.append(qts);
    const QByteArray frame = *packMessage(message);
    if (frame != expected || message.length != qts.size())
        mismatch("frame", frame, expected);
    message.length = -1;
    QByteArray frames = prefix;
    appendFrame(frames, message);
    if (frames != prefix + expected || message.length != qts.size())
        mismatch("frame appended", frames, prefix + expected);
}

// A received body written again from its text, as a relayed message is.
void comparePlain(const QByteArray& text, const QJsonDocument& parsed)
{
    PlainJsonText plain;
    if (!plain.read(text.constData(), text.size()))
        return;
    if (!parsed.isObject())
        mismatch("plain text the parser refuses", text, QByteArray());
    ZQ_PROTOCOL_MESSAGE fromDocument;
    fromDocument.body = parsed.object();
    ZQ_PROTOCOL_MESSAGE fromText = fromDocument;
    QByteArray expected("frames before");
    QByteArray ours = expected;
    appendFrame(expected, fromDocument);
    appendFrame(ours, fromText, &plain);
    if (ours != expected || fromText.length != fromDocument.length)
        mismatch("frame written from a plain text", ours, expected);
}

void compare(const QJsonArray& array)
{
    const QByteArray qts = QJsonDocument(array).toJson(QJsonDocument::Indented);
    const QByteArray ours = IndentedJsonWriter::toJson(array);
    if (ours != qts)
        mismatch("array text", ours, qts);
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Bytes in(data, size);
    const QByteArray prefix(reinterpret_cast<const char*>(data), int(qMin<size_t>(size, in.take() % 16)));
    if (in.take() & 1) {
        compare(makeArray(in, 0));
    } else {
        compare(makeObject(in, 0), prefix);
    }

    const QByteArray text(reinterpret_cast<const char*>(data), int(size));
    const QJsonDocument parsed = JsonBodyParser::parse(text);
    if (parsed.isObject())
        compare(parsed.object(), QByteArray());
    else if (parsed.isArray())
        compare(parsed.array());
    comparePlain(text, parsed);
    return 0;
}
