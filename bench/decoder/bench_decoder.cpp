// Feeds one frame with a 100 MiB body (a JSON object holding one long
// string) to ProtocolParser whole and in 64 KiB and 4 KiB pieces, and prints
// the median time of each way. Fed in pieces, a decoder that buffers whole
// bodies pays one copy of the bytes on top of the parse; the program measures
// that copy alone as well ("copy floor"). A decoder whose cost is linear in
// the bytes fed takes the same time for 4 KiB as for 64 KiB pieces and about
// one-piece + copy floor; one that rescans or re-copies its buffer per call
// grows with the number of pieces.
//
// With --arrays it instead decodes one frame whose body is [[0],[0],...] of
// BODY_BYTES in one piece and says whether it was accepted and how long that
// took: run under /usr/bin/time -v, its peak RSS shows what decoding such a
// body costs (Qt's document of it takes about 32 bytes per byte), or that
// the decoder refused it before Qt built it.
//
// Usage: bench_decoder [--reps N] [--size BODY_BYTES] [--arrays] [--json FILE]
#include "protocol/protocolparser.h"

#include <QtCore/QDataStream>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Mode
{
    const char* name;
    int piece;   // 0: the whole frame in one call
    std::vector<double> ms;
    std::vector<double> copyMs;
};

QByteArray makeFrame(int bodySize)
{
    QByteArray frame;
    frame.reserve(ZqFrame::HeaderSize + bodySize);
    {
        QDataStream out(&frame, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_4_0);
        out << ZqFrame::Mark1 << ZqFrame::Mark2 << ZqFrame::Magic << qint32(bodySize);
    }
    frame += "{\"s\":\"";
    frame += QByteArray(bodySize - 8, 'a');
    frame += "\"}";
    return frame;
}

std::vector<QByteArray> split(const QByteArray& frame, int piece)
{
    std::vector<QByteArray> pieces;
    if (piece == 0) {
        pieces.push_back(frame);
        return pieces;
    }
    pieces.reserve(size_t(frame.size() / piece + 1));
    // Deep copies, as socket reads would deliver them.
    for (int off = 0; off < frame.size(); off += piece)
        pieces.emplace_back(frame.constData() + off, std::min(piece, frame.size() - off));
    return pieces;
}

// Returns the milliseconds taken, or a negative value if the frame did not
// come out intact.
double runOnce(const std::vector<QByteArray>& pieces, int bodySize)
{
    ProtocolParser parser;
    parser.reset();
    QSharedPointer<ZQ_PROTOCOL_MESSAGE> last;
    int count = 0;
    bool ok = true;

    QElapsedTimer timer;
    timer.start();
    for (const QByteArray& piece : pieces) {
        ok = parser.appendData(piece) && ok;
        while (!parser.isEmpty()) {
            last = parser.first();
            parser.removeFirst();
            ++count;
        }
    }
    const double ms = double(timer.nsecsElapsed()) / 1e6;

    // Checked outside the timed part; freeing the message is not timed either.
    if (!ok || count != 1 || last->length != bodySize
        || last->body.value(QLatin1String("s")).toString().size() != bodySize - 8
        || parser.bufferedBytes() != 0)
        return -1;
    return ms;
}

// The floor for any decoder fed in pieces: gathering them into one buffer.
double copyOnce(const std::vector<QByteArray>& pieces, int frameSize)
{
    QElapsedTimer timer;
    timer.start();
    QByteArray buffer;
    for (const QByteArray& piece : pieces)
        buffer.append(piece);
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    return buffer.size() == frameSize ? ms : -1;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: bench_decoder [--reps N] [--size BODY_BYTES] [--arrays] [--json FILE]\n");
    return 2;
}

int decodeArrays(int bodySize)
{
    QByteArray frame;
    frame.reserve(ZqFrame::HeaderSize + bodySize);
    {
        QDataStream out(&frame, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_4_0);
        out << ZqFrame::Mark1 << ZqFrame::Mark2 << ZqFrame::Magic << qint32(bodySize);
    }
    frame += '[';
    while (frame.size() + 8 <= ZqFrame::HeaderSize + bodySize)
        frame += "[0],";
    frame += QByteArray(ZqFrame::HeaderSize + bodySize - frame.size() - 4, ' ');
    frame += "[0]]";
    ProtocolParser parser;
    parser.reset();
    QElapsedTimer timer;
    timer.start();
    const bool accepted = parser.appendData(frame);
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    int messages = 0;
    for (; !parser.isEmpty(); ++messages)
        parser.removeFirst();
    std::printf("arrays body %d bytes: %s, %d message(s), %.1f ms\n", bodySize,
                accepted ? "accepted" : "refused", messages, ms);
    return accepted == (messages == 1) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    int reps = 5;
    qint64 bodySize = ZqFrame::MaxLength;
    QString jsonFile;
    bool arrays = false;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (!std::strcmp(argv[i], "--reps") && hasValue)
            reps = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--size") && hasValue)
            bodySize = std::atoll(argv[++i]);
        else if (!std::strcmp(argv[i], "--arrays"))
            arrays = true;
        else if (!std::strcmp(argv[i], "--json") && hasValue)
            jsonFile = QString::fromLocal8Bit(argv[++i]);
        else
            return usage();
    }
    if (reps < 1 || bodySize < 8 || bodySize > ZqFrame::MaxLength)
        return usage();
    if (arrays)
        return decodeArrays(int(bodySize));

    const QByteArray frame = makeFrame(int(bodySize));
    std::vector<Mode> modes = {{"one piece", 0, {}, {}},
                               {"64 KiB pieces", 64 * 1024, {}, {}},
                               {"4 KiB pieces", 4 * 1024, {}, {}}};

    std::printf("body %lld bytes, %d repetitions\n", bodySize, reps);
    // Round-robin over the modes, so that drift of the machine hits all alike.
    for (int rep = 0; rep < reps; ++rep) {
        for (Mode& mode : modes) {
            const std::vector<QByteArray> pieces = split(frame, mode.piece);
            const double ms = runOnce(pieces, int(bodySize));
            if (ms < 0) {
                std::fprintf(stderr, "%s: the frame was not decoded intact\n", mode.name);
                return 1;
            }
            mode.ms.push_back(ms);
            if (mode.piece) {
                const double copyMs = copyOnce(pieces, frame.size());
                if (copyMs < 0)
                    return 1;
                mode.copyMs.push_back(copyMs);
            }
        }
    }

    const double whole = median(modes[0].ms);
    QJsonArray results;
    std::printf("%-14s %8s %11s %11s %10s %11s %9s %13s\n", "mode", "calls", "median ms",
                "min ms", "MiB/s", "copy floor", "ratio", "ratio vs 1+c");
    for (const Mode& mode : modes) {
        const double m = median(mode.ms);
        const double copy = median(mode.copyMs);
        const double mibPerS = double(frame.size()) / (1024.0 * 1024.0) / (m / 1000.0);
        const qint64 calls = mode.piece ? (frame.size() + mode.piece - 1) / mode.piece : 1;
        std::printf("%-14s %8lld %11.2f %11.2f %10.1f %11.2f %9.3f %13.3f\n", mode.name, calls, m,
                    *std::min_element(mode.ms.begin(), mode.ms.end()), mibPerS, copy, m / whole,
                    m / (whole + copy));
        QJsonArray all;
        for (double v : mode.ms)
            all.append(v);
        results.append(QJsonObject{{"mode", QLatin1String(mode.name)},
                                   {"piece_bytes", mode.piece},
                                   {"calls", calls},
                                   {"median_ms", m},
                                   {"runs_ms", all},
                                   {"mib_per_s", mibPerS},
                                   {"copy_floor_ms", copy},
                                   {"ratio_to_one_piece", m / whole},
                                   {"ratio_to_one_piece_plus_copy", m / (whole + copy)}});
    }
    const double perCall = median(modes[2].ms) / median(modes[1].ms);
    std::printf("4 KiB / 64 KiB pieces (16x the calls): %.3f\n", perCall);

    if (!jsonFile.isEmpty()) {
        QFile out(jsonFile);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(jsonFile));
            return 1;
        }
        const QJsonObject doc{{"benchmark", "bench_decoder"},
                              {"body_bytes", bodySize},
                              {"frame_bytes", frame.size()},
                              {"repetitions", reps},
                              {"ratio_4k_to_64k", perCall},
                              {"results", results}};
        out.write(QJsonDocument(doc).toJson());
    }
    return 0;
}
