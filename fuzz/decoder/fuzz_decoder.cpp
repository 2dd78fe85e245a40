// Feeds ProtocolParser one byte stream cut into batches at points the input
// chooses, and checks every result against a small decoder written here from
// the frame layout alone: the same messages after the same batches, the same
// refusal, nothing after it, and a buffer that holds exactly the bytes not
// yet consumed. Every decoded message must also survive packMessage and a
// fresh decode unchanged.
//
// Input: [n][limit][n cut records of 3 bytes][stream]
//   n & 31        number of cut records
//   limit         initial length limit: &3 == 0 full, 1 one MiB, 2 limit>>2, 3 full - (limit>>2)
//   cut record    16-bit offset into the stream (modulo its size + 1) and an op
//                 applied at that point: &3 == 1 one MiB, 2 full, 3 op>>2
#include "session/packmessage.h"
#include "session/protocolparser.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QString>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

struct Expected
{
    quint32 length;
    QJsonObject body;
};

// The reference: reads the frame layout byte by byte over the whole stream,
// as far as `available` bytes reach.
struct Reference
{
    const unsigned char* stream = nullptr;
    size_t pos = 0;          // bytes consumed
    bool inBody = false;
    quint32 length = 0;
    int state = 0;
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
                state = 1;
                continue;
            }
            if (available - pos < length)
                return;
            const QJsonDocument doc = QJsonDocument::fromJson(
                QByteArray(reinterpret_cast<const char*>(stream + pos), int(length)));
            if (doc.isNull()) {
                refused = true;
                return;
            }
            messages.push_back({length, doc.object()});
            pos += length;
            inBody = false;
            state = 2;
        }
    }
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
    check(again->body == body, "re-decoded body differs");
    check(parser.bufferedBytes() == 0 && parser.state() == 2, "re-decode left bytes");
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
        const int stateBefore = parser.state();
        const int bufferedBefore = parser.bufferedBytes();
        const bool wasRefusedForLength = ref.refusedForLength;
        g_lengthWarnings = 0;

        const bool result = parser.appendData(batch);
        fed = cut.offset;

        if (batch.isEmpty()) {
            check(!result, "empty batch accepted");
            check(parser.state() == stateBefore, "empty batch changed state");
            check(parser.bufferedBytes() == bufferedBefore, "empty batch changed buffer");
        } else {
            ref.advance(fed, limit);
            check(result == !ref.refused, "result", result, !ref.refused);
        }
        check(g_lengthWarnings == ((ref.refusedForLength && !wasRefusedForLength) ? 1 : 0),
              "length warnings", g_lengthWarnings, ref.refusedForLength);
        check(parser.isRefused() == ref.refused, "refused flag", parser.isRefused(), ref.refused);
        check(parser.state() == ref.state, "state", parser.state(), ref.state);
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
            check(message->body == expected.body, "decoded body differs");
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
