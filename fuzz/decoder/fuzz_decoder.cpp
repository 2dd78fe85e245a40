// Feeds ProtocolParser one byte stream cut into batches at points the input
// chooses, and checks every result against a small decoder written here from
// the frame layout alone: the same messages after the same batches, the same
// refusal, nothing after it, and a buffer that holds exactly the bytes not
// yet consumed. Every decoded message must also survive packMessage and a
// fresh decode unchanged.
//
// Every decoded body is compared with the body a reference builds apart from
// the decoder (referencebody.h): Qt says whether it accepts the text, and a
// plain recursive reader builds the body from Qt's reading of each scalar
// and key, with the last value of a key winning. A second mode generates
// bodies with duplicate keys, spelled in many ways Qt takes as equal, raw
// and escaped non-ASCII keys mixed, together with the same text without the
// earlier duplicates, whose Qt parse must be the decoded body too.
//
// Every body is also given to the body scanner as it was before its fast
// paths (previousscan.h): both must agree on whether a key comes twice, on
// the estimate of the decoded size, on the refusal for size and on the
// document parse() builds, member order included.
//
// Input, byte-stream mode (first byte & 0x20 clear):
//   [n][limit][n cut records of 3 bytes][stream]
//   n & 31        number of cut records
//   limit         initial length limit: &3 == 0 full, 1 one MiB, 2 limit>>2, 3 full - (limit>>2)
//   cut record    16-bit offset into the stream (modulo its size + 1) and an op
//                 applied at that point: &3 == 1 one MiB, 2 full, 3 op>>2
// Duplicate-key mode (first byte & 0x20 set):
//   [mode][cut][generator bytes]   one frame, fed in two batches split at cut
#include "protocol/jsonbodyparser.h"
#include "protocol/packmessage.h"
#include "protocol/protocolparser.h"
#include "previousscan.h"
#include "referencebody.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QString>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what, long long a = 0, long long b = 0)
{
    std::fprintf(stderr, "fuzz_decoder mismatch: %s (%lld vs %lld)\n", what, a, b);
    std::abort();
}

void check(bool ok, const char* what, long long a = 0, long long b = 0)
{
    if (!ok)
        fail(what, a, b);
}

int g_lengthWarnings = 0;

void countWarnings(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type == QtWarningMsg && text == QLatin1String("Message length too long"))
        ++g_lengthWarnings;
}

bool sameValue(const QJsonValue& a, const QJsonValue& b);

// Equal members, compared without QJsonObject's lookups: Qt 5.15 orders an
// object's keys by code point when one is stored as UTF-8 and the other as
// UTF-16, by UTF-16 unit otherwise, so with keys such as "\ue000" and an
// escaped surrogate pair its binary search can miss a key the object holds.
bool sameObject(const QJsonObject& a, const QJsonObject& b)
{
    if (a.size() != b.size())
        return false;
    using Member = std::pair<QString, QJsonValue>;
    std::vector<Member> ma, mb;
    for (auto it = a.begin(); it != a.end(); ++it)
        ma.emplace_back(it.key(), it.value());
    for (auto it = b.begin(); it != b.end(); ++it)
        mb.emplace_back(it.key(), it.value());
    const auto byKey = [](const Member& x, const Member& y) { return x.first < y.first; };
    std::sort(ma.begin(), ma.end(), byKey);
    std::sort(mb.begin(), mb.end(), byKey);
    for (size_t i = 0; i < ma.size(); ++i) {
        if (ma[i].first != mb[i].first || !sameValue(ma[i].second, mb[i].second))
            return false;
    }
    return true;
}

bool sameValue(const QJsonValue& a, const QJsonValue& b)
{
    if (a.type() != b.type())
        return false;
    if (a.isObject())
        return sameObject(a.toObject(), b.toObject());
    if (a.isArray()) {
        const QJsonArray x = a.toArray();
        const QJsonArray y = b.toArray();
        if (x.size() != y.size())
            return false;
        for (int i = 0; i < x.size(); ++i) {
            if (!sameValue(x.at(i), y.at(i)))
                return false;
        }
        return true;
    }
    return a == b;
}

bool sameDocument(const QJsonDocument& a, const QJsonDocument& b)
{
    if (a.isNull() || b.isNull())
        return a.isNull() == b.isNull();
    if (a.isObject() != b.isObject())
        return false;
    return a.isObject() ? sameObject(a.object(), b.object())
                        : sameValue(QJsonValue(a.array()), QJsonValue(b.array()));
}

// The scanner of today against the one before its fast paths.
void checkAgainstPreviousScan(const QByteArray& body)
{
    check(JsonBodyParser::hasDuplicateKeys(body) == previousscan::hasDuplicateKeys(body),
          "duplicate found differs from the previous scanner",
          JsonBodyParser::hasDuplicateKeys(body), previousscan::hasDuplicateKeys(body));
    const qint64 estimate = previousscan::decodedSizeEstimate(body);
    check(JsonBodyParser::decodedSizeEstimate(body) == estimate,
          "size estimate differs from the previous scanner",
          JsonBodyParser::decodedSizeEstimate(body), estimate);
    bool tooLarge = false;
    const QJsonDocument refused = JsonBodyParser::parse(body, estimate - 1, &tooLarge);
    check(tooLarge && refused.isNull(), "a body above the bound not refused for size");
    bool previousTooLarge = true;
    const QJsonDocument previous = previousscan::parse(body, estimate, &previousTooLarge);
    const QJsonDocument parsed = JsonBodyParser::parse(body, estimate, &tooLarge);
    check(!tooLarge && !previousTooLarge, "a body at the bound refused for size");
    check(sameDocument(parsed, previous), "document differs from the previous scanner's");
    check(parsed.toJson(QJsonDocument::Compact) == previous.toJson(QJsonDocument::Compact),
          "member order differs from the previous scanner's");
}

struct Expected
{
    quint32 length;
    reference::Value body;
};

// The reference: reads the frame layout byte by byte over the whole stream,
// as far as `available` bytes reach.
struct Reference
{
    const unsigned char* stream = nullptr;
    size_t pos = 0;          // bytes consumed
    bool inBody = false;
    quint32 length = 0;
    bool refused = false;
    bool refusedForLength = false;
    std::vector<Expected> messages;

    void advance(size_t available, quint32 limit)
    {
        while (!refused) {
            if (!inBody) {
                if (available - pos < 8)
                    return;
                const unsigned char* h = stream + pos;
                if (h[0] != 0x4D || h[1] != 0x58 || h[2] != 0x27 || h[3] != 0x0F) {
                    refused = true;
                    return;
                }
                length = (quint32(h[4]) << 24) | (quint32(h[5]) << 16) | (quint32(h[6]) << 8)
                    | quint32(h[7]);
                if (length > limit) {
                    refused = true;
                    refusedForLength = true;
                    return;
                }
                pos += 8;
                inBody = true;
                continue;
            }
            if (available - pos < length)
                return;
            const QByteArray body(reinterpret_cast<const char*>(stream + pos), int(length));
            checkAgainstPreviousScan(body);
            Expected expected{length, {}};
            bool readable = true;
            if (!reference::parse(body, &expected.body, &readable)) {
                refused = true;
                return;
            }
            check(readable, "the reference could not read a body Qt accepts");
            messages.push_back(std::move(expected));
            pos += length;
            inBody = false;
        }
    }

    // The body length a header announced whose body is still awaited.
    quint32 pending() const { return inBody && !refused ? length : 0; }
};

// The encoder's frame for a decoded body must decode to the same body.
void checkReencoded(const QJsonObject& body)
{
    ZQ_PROTOCOL_MESSAGE message;
    message.body = body;
    message.mark1 = 1;   // the encoder writes constants, not these
    message.mark2 = 2;
    message.magic = 3;
    const QSharedPointer<QByteArray> frame = packMessage(message);
    check(message.mark1 == 1 && message.mark2 == 2 && message.magic == 3, "encoder changed markers");
    check(frame->size() == 8 + message.length, "frame size", frame->size(), message.length);
    const auto* h = reinterpret_cast<const unsigned char*>(frame->constData());
    check(h[0] == 0x4D && h[1] == 0x58 && h[2] == 0x27 && h[3] == 0x0F, "encoded header");
    const quint32 length = (quint32(h[4]) << 24) | (quint32(h[5]) << 16) | (quint32(h[6]) << 8)
        | quint32(h[7]);
    check(length == quint32(message.length), "encoded length", length, message.length);
    check(frame->mid(8) == QJsonDocument(body).toJson(), "encoded body text");

    ProtocolParser parser;
    parser.reset();
    check(parser.appendData(*frame), "re-decode refused");
    check(!parser.isEmpty(), "re-decode produced nothing");
    const QSharedPointer<ZQ_PROTOCOL_MESSAGE> again = parser.first();
    parser.removeFirst();
    check(parser.isEmpty(), "re-decode produced more than one message");
    check(again->length == message.length, "re-decoded length", again->length, message.length);
    check(sameObject(again->body, body), "re-decoded body differs");
    check(parser.bufferedBytes() == 0 && parser.pendingLength() == 0, "re-decode left bytes");
}

quint32 limitFor(unsigned op)
{
    switch (op & 3) {
    case 1:
        return 1024 * 1024;
    case 2:
        return op >> 2;
    case 3:
        return ZqFrame::MaxLength - (op >> 2);
    default:
        return ZqFrame::MaxLength;
    }
}

struct Cut
{
    size_t offset;
    unsigned op;
};

// Writes a JSON text from the generator bytes twice: `full` with every
// member, `lastOnly` without the members whose key comes again later in the
// same object. Keys are drawn from a few identities, each spelled in ways
// Qt's parser decodes to the same key. Both texts are written straight into
// their buffers: under AddressSanitizer every allocation costs a stack trace.
class Generator
{
public:
    Generator(const uint8_t* data, size_t size) : m_p(data), m_end(data + size)
    {
        m_full.reserve(16 * 1024);
        m_lastOnly.reserve(16 * 1024);
    }

    void document()
    {
        if (take() % 8 == 0)
            array(0, true);
        else
            object(0, true);
    }

    QByteArray m_full;
    QByteArray m_lastOnly;
    bool m_invalid = false;   // some piece Qt's parser refuses
    bool m_duplicate = false;

private:
    unsigned take() { return m_p < m_end ? *m_p++ : 0; }

    // '\x1e' in a piece stands for a raw NUL.
    void write(const char* text, bool keep)
    {
        const int at = m_full.size();
        m_full += text;
        if (!std::strchr(text, '\x1e')) {
            if (keep)
                m_lastOnly += text;
            return;
        }
        for (int i = at; i < m_full.size(); ++i) {
            if (m_full[i] == '\x1e')
                m_full[i] = '\0';
        }
        if (keep)
            m_lastOnly += m_full.mid(at);
    }

    void space()
    {
        static const char* const spaces[] = {"", "", "", " ", "\n", " \t\r\n "};
        m_full += spaces[take() % 6];
    }

    void value(int depth, bool keep)
    {
        // Valid numbers and strings as Qt reads them, and a few it refuses.
        static const char* const numbers[] = {
            "0", "-0", "1.", "-.5", ".5", "1e2", "1E+2", "-0.0", "1.5e-300", "9007199254740993",
            "9223372036854775807", "9223372036854775808", "123456789012345678901234567890",
            "2.50", "1e400", "-", "1e-400"};
        static const char* const strings[] = {
            "\"x\"", "\"\"", "\"\\q\"", "\"\\ud800\"", "\"\x01\"", "\"\xef\xbf\xbf\"",
            "\"\xc3\xa9\\u00e9\"", "\"\\\"\\/\\\\\"", "\"\xff\"", "\"\\u12G4\"", "\"\xed\xa0\x80\""};
        // Bodies stay within a few KiB, so that inputs run fast.
        if (++m_values > 200)
            m_p = m_end;
        const unsigned kind = take();
        space();
        if (depth < 12 && (kind % 8) == 6) {
            array(depth + 1, keep);
        } else if (depth < 12 && (kind % 8) == 7) {
            object(depth + 1, keep);
        } else if (kind % 8 < 5) {
            // A refused piece now and then: the whole text is refused then.
            const bool refused = kind >= 0xF0 && take() % 8 == 0;
            m_invalid = m_invalid || refused;
            if (kind % 8 < 3)
                write(numbers[refused ? 14 + (kind >> 3) % 3 : (kind >> 3) % 14], keep);
            else
                write(strings[refused ? 8 + (kind >> 3) % 3 : (kind >> 3) % 8], keep);
        } else {
            static const char* const literals[] = {"true", "false", "null"};
            write(literals[(kind >> 3) % 3], keep);
        }
        space();
    }

    void array(int depth, bool keep)
    {
        write("[", keep);
        const unsigned count = take() % 6;
        for (unsigned i = 0; i < count; ++i) {
            if (i)
                write(",", keep);
            value(depth, keep);
        }
        space();
        write("]", keep);
    }

    void object(int depth, bool keep)
    {
        // Spellings of one key each; "\\\xc3" is a key of its own, not U+00C3.
        static const char* const keys[][4] = {
            {"a", "\\u0061", "\\a", "\\u0061"},
            {"\xc3\xa9", "\\u00e9", "\\u00E9", "\xc3\xa9"},
            {"\xf0\x9f\x98\x80", "\\ud83d\\ude00", "\\uD83D\\uDE00", "\\ud83d\\uDE00"},
            // Raw NULs ('\x1e' here): Qt compares keys without escapes up
            // to a NUL and by their length, so these are one key to it.
            {"a\x1e" "x", "a\x1e" "y", "a\x1e\x1e", "a\x1e" "z"},
            {"", "", "", ""},
            {"\\ud800", "\\uD800", "\\ud800", "\\uD800"},
            {"\\\xc3", "\\\xc3", "\\\xc3", "\\\xc3"},
            {"\xc3\x83", "\\u00c3", "\\u00C3", "\xc3\x83"},
            {"/", "\\/", "\\u002f", "/"},
            {"\\\"", "\\u0022", "\\\"", "\\u0022"},
            {"a\\u0000", "a\\u0000", "\\u0061\\u0000", "\\a\\u0000"},
            {"0", "\\u0030", "0", "\\u0030"},
            {"1", "\\u0031", "1", "\\u0031"},
            {"b", "b", "\\u0062", "b"},
            {"c", "\\c", "c", "\\u0063"},
            // Stored as UTF-8 raw and as UTF-16 escaped, which Qt orders by
            // code point against each other and by UTF-16 unit otherwise.
            {"\xef\xbf\xbf", "\\uffff", "\\uFFFF", "\xef\xbf\xbf"},
            {"\xee\x80\x80", "\\ue000", "\\uE000", "\xee\x80\x80"},
            {"\xf0\x9f\x98\x81", "\\ud83d\\ude01", "\xf0\x9f\x98\x81", "\\uD83D\\uDE01"},
        };
        const unsigned identityCount = sizeof keys / sizeof keys[0];
        // The keys first, so that each member is known to be kept or not.
        unsigned picks[64];
        unsigned count = take();
        count = (count & 0x80) ? 10 + count % 40 : count % 8;
        const unsigned identities = 2 + take() % (identityCount - 1);
        for (unsigned i = 0; i < count; ++i)
            picks[i] = take();
        write("{", keep);
        bool firstKept = true;
        for (unsigned i = 0; i < count; ++i) {
            const unsigned key = picks[i] % identities;
            bool later = false;
            for (unsigned j = i + 1; j < count && !later; ++j)
                later = picks[j] % identities == key;
            m_duplicate = m_duplicate || later;
            const bool kept = keep && !later;
            if (i)
                m_full += ',';
            if (kept && !firstKept)
                m_lastOnly += ',';
            firstKept = firstKept && !kept;
            space();
            write("\"", kept);
            write(keys[key][(picks[i] >> 4) % 4], kept);
            write("\"", kept);
            space();
            write(":", kept);
            value(depth, kept);
        }
        space();
        write("}", keep);
    }

    const uint8_t* m_p;
    const uint8_t* m_end;
    int m_values = 0;
};

void checkDuplicateKeys(const uint8_t* data, size_t size)
{
    Generator generator(data + 2, size - 2);
    generator.document();
    const QByteArray& body = generator.m_full;
    QByteArray frame(8, '\0');
    frame[0] = char(0x4D);
    frame[1] = char(0x58);
    frame[2] = char(0x27);
    frame[3] = char(0x0F);
    for (int i = 0; i < 4; ++i)
        frame[4 + i] = char((quint32(body.size()) >> (24 - 8 * i)) & 0xFF);
    frame += body;

    checkAgainstPreviousScan(body);
    checkAgainstPreviousScan(generator.m_lastOnly);

    // Without duplicates Qt's parser leaks nothing: its result is the
    // reference. Unless a refused piece makes the whole text refused.
    QJsonObject expected;
    if (!generator.m_invalid) {
        const QJsonDocument doc = QJsonDocument::fromJson(generator.m_lastOnly);
        check(!doc.isNull(), "generated text without duplicates not accepted");
        check(!JsonBodyParser::hasDuplicateKeys(generator.m_lastOnly),
              "duplicate in the text without duplicates");
        check(JsonBodyParser::hasDuplicateKeys(body) == generator.m_duplicate,
              "duplicate found", !generator.m_duplicate, generator.m_duplicate);
        expected = doc.object();
    }

    ProtocolParser parser;
    parser.reset();
    const int cut = int(data[1] % (frame.size() + 1));
    bool result = true;
    if (cut > 0)
        result = parser.appendData(frame.left(cut));
    if (cut < frame.size())
        result = parser.appendData(frame.mid(cut)) && result;
    check(result == !generator.m_invalid, "result", result, !generator.m_invalid);
    check(parser.isRefused() == generator.m_invalid, "refused flag");
    if (generator.m_invalid) {
        check(parser.isEmpty(), "message from a refused body");
        return;
    }
    check(!parser.isEmpty(), "no message");
    const QSharedPointer<ZQ_PROTOCOL_MESSAGE> message = parser.first();
    parser.removeFirst();
    check(parser.isEmpty(), "more than one message");
    check(sameObject(message->body, expected), "decoded body differs from Qt's");
    const QJsonDocument parsed = JsonBodyParser::parse(body);
    check(sameDocument(parsed, QJsonDocument::fromJson(generator.m_lastOnly)),
          "parsed document differs from Qt's");
    // The same member order as Qt's object of the text without the earlier
    // duplicates, recursively.
    check(parsed.toJson(QJsonDocument::Compact)
              == QJsonDocument::fromJson(generator.m_lastOnly).toJson(QJsonDocument::Compact),
          "member order differs from Qt's");
    reference::Value model;
    bool readable = true;
    check(reference::parse(body, &model, &readable), "the reference refuses a generated body");
    check(readable, "the reference could not read a generated body");
    check(reference::matchesBody(message->body, model), "decoded body differs from the reference");
    check(model.kind == reference::Value::Object
              ? reference::matches(QJsonValue(parsed.object()), model)
              : reference::matches(QJsonValue(parsed.array()), model),
          "parsed document differs from the reference");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qInstallMessageHandler(countWarnings);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    if (data[0] & 0x20) {
        checkDuplicateKeys(data, size);
        return 0;
    }
    const size_t cutCount = std::min<size_t>(data[0] & 31, (size - 2) / 3);
    quint32 limit = limitFor(data[1]);
    const uint8_t* stream = data + 2 + 3 * cutCount;
    const size_t streamSize = size - 2 - 3 * cutCount;

    std::vector<Cut> cuts;
    for (size_t i = 0; i < cutCount; ++i) {
        const uint8_t* r = data + 2 + 3 * i;
        const size_t offset = ((size_t(r[0]) << 8) | r[1]) % (streamSize + 1);
        unsigned op = r[2] & 3;
        if (op == 1)
            op = 1;   // one MiB
        else if (op == 2)
            op = 0;   // full
        else if (op == 3)
            op = (unsigned(r[2] >> 2) << 2) | 2;   // small
        else
            op = 0xFFFF;   // no change
        cuts.push_back({offset, op});
    }
    std::stable_sort(cuts.begin(), cuts.end(),
                     [](const Cut& a, const Cut& b) { return a.offset < b.offset; });
    cuts.push_back({streamSize, 0xFFFF});

    ProtocolParser parser;
    parser.reset();
    parser.setMaxLength(limit);
    Reference ref;
    ref.stream = stream;
    size_t fed = 0;
    size_t delivered = 0;

    for (const Cut& cut : cuts) {
        const QByteArray batch(reinterpret_cast<const char*>(stream + fed), int(cut.offset - fed));
        const bool wasRefused = ref.refused;
        const quint32 pendingBefore = parser.pendingLength();
        const int bufferedBefore = parser.bufferedBytes();
        const bool wasRefusedForLength = ref.refusedForLength;
        g_lengthWarnings = 0;

        const bool result = parser.appendData(batch);
        fed = cut.offset;

        if (batch.isEmpty()) {
            check(!result, "empty batch accepted");
            check(parser.pendingLength() == pendingBefore, "empty batch changed the frame under way");
            check(parser.bufferedBytes() == bufferedBefore, "empty batch changed buffer");
        } else {
            ref.advance(fed, limit);
            check(result == !ref.refused, "result", result, !ref.refused);
        }
        check(g_lengthWarnings == ((ref.refusedForLength && !wasRefusedForLength) ? 1 : 0),
              "length warnings", g_lengthWarnings, ref.refusedForLength);
        check(parser.isRefused() == ref.refused, "refused flag", parser.isRefused(), ref.refused);
        check(parser.pendingLength() == ref.pending(), "pending length", parser.pendingLength(),
              ref.pending());
        // A refused stream keeps nothing; otherwise exactly the unconsumed bytes stay.
        const long long unconsumed = ref.refused ? 0 : (long long)(fed - ref.pos);
        check(parser.bufferedBytes() == unconsumed, "buffered bytes", parser.bufferedBytes(),
              unconsumed);

        while (!parser.isEmpty()) {
            const QSharedPointer<ZQ_PROTOCOL_MESSAGE> message = parser.first();
            parser.removeFirst();
            check(!wasRefused, "message after a refusal");
            check(delivered < ref.messages.size(), "message the reference did not decode",
                  (long long)delivered, (long long)ref.messages.size());
            const Expected& expected = ref.messages[delivered];
            check(message->mark1 == 77 && message->mark2 == 88 && message->magic == 9999,
                  "decoded header fields");
            check(quint32(message->length) == expected.length, "decoded length",
                  message->length, expected.length);
            check(reference::matchesBody(message->body, expected.body),
                  "decoded body differs from the reference");
            checkReencoded(message->body);
            ++delivered;
        }
        check(delivered == ref.messages.size(), "messages missing", (long long)delivered,
              (long long)ref.messages.size());

        if (cut.op != 0xFFFF) {
            limit = limitFor(cut.op);
            parser.setMaxLength(limit);
        }
    }
    return 0;
}
