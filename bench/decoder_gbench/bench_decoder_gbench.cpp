// Decoding frames through ProtocolParser (feed, collect, drop) against
// QJsonDocument::fromJson of the same body bytes alone, for 100-byte and
// 1 MiB bodies. The decoder should keep at least 0.8 of the parse-alone
// throughput for 1 MiB bodies; the ratios are printed after the table.
// The keys rows decode objects of 64 KiB and 1 MiB made of short members,
// once with a key of their own each ({"k0":0,"k1":0,...}) and once with one
// key throughout ({"":0,"":0,...}), whose earlier members the decoder drops;
// the cost per byte of the second over the first is printed too, and should
// stay within a small constant factor.
// On a shared machine the figures drift; medians of interleaved runs hold:
//   bench_decoder_gbench --benchmark_repetitions=15
//       --benchmark_enable_random_interleaving=true --benchmark_min_time=0.2
#include "jsonbodies.h"
#include "protocol/protocolparser.h"

#include <QtCore/QJsonDocument>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

QByteArray heartbeatBody(int size)
{
    return bench::padBody(R"({"heartbeat":1,"client_name":"alice","client_ip":"127.0.0.1","server_ip":"127.0.0.1"})",
               size);
}

QByteArray stringBody(int size)
{
    return "{\"s\":\"" + QByteArray(size - 8, 's') + "\"}";
}

// An object of short members filling `size` bytes: each member with a key
// of its own, or all of them with the empty key.
QByteArray keysBody(int size, bool duplicate)
{
    QByteArray body = "{";
    for (int i = 0;; ++i) {
        const QByteArray member =
            duplicate ? QByteArray("\"\":0") : "\"k" + QByteArray::number(i) + "\":0";
        if (body.size() + member.size() + 2 > size)
            break;
        if (i)
            body += ',';
        body += member;
    }
    // Pads to the size with spaces, which the parsers skip.
    body += QByteArray(size - body.size() - 1, ' ');
    body += '}';
    return body;
}

QByteArray frameOf(const QByteArray& body)
{
    QByteArray frame(ZqFrame::HeaderSize, '\0');
    const quint32 n = quint32(body.size());
    frame[0] = char(ZqFrame::Mark1);
    frame[1] = char(ZqFrame::Mark2);
    frame[2] = char(quint16(ZqFrame::Magic) >> 8);
    frame[3] = char(ZqFrame::Magic & 0xff);
    for (int i = 0; i < 4; ++i)
        frame[4 + i] = char((n >> (24 - 8 * i)) & 0xff);
    return frame + body;
}

void decode(benchmark::State& state, const QByteArray& body, int piece)
{
    const QByteArray frame = frameOf(body);
    std::vector<QByteArray> pieces;
    if (piece == 0)
        pieces.push_back(frame);
    for (int off = 0; piece && off < frame.size(); off += piece)
        pieces.emplace_back(frame.constData() + off, std::min(piece, frame.size() - off));

    ProtocolParser parser;
    parser.reset();
    qint64 frames = 0;
    for (auto _ : state) {
        for (const QByteArray& p : pieces)
            parser.appendData(p);
        while (!parser.isEmpty()) {
            benchmark::DoNotOptimize(parser.first()->body);
            parser.removeFirst();
            ++frames;
        }
    }
    if (parser.isRefused() || frames != qint64(state.iterations())) {
        state.SkipWithError("frames were not decoded");
        return;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * qint64(body.size()));
}

void parseOnly(benchmark::State& state, const QByteArray& body)
{
    bool ok = true;
    for (auto _ : state) {
        const QJsonDocument doc = QJsonDocument::fromJson(body);
        ok = ok && !doc.isNull();
        benchmark::DoNotOptimize(doc);
    }
    if (!ok) {
        state.SkipWithError("body did not parse");
        return;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * qint64(body.size()));
}

// Keeps the real time per iteration of every run (the median when
// repetitions are asked for) to print decoder/parse ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    // Plain text: the output goes into logs more often than to a terminal.
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median")
                    m_median[name] = run.GetAdjustedRealTime();
            } else {
                m_single[name] = run.GetAdjustedRealTime();
            }
        }
    }

    double time(const std::string& name) const
    {
        auto it = m_median.find(name);
        if (it != m_median.end())
            return it->second;
        it = m_single.find(name);
        return it != m_single.end() ? it->second : 0;
    }

private:
    std::map<std::string, double> m_median;
    std::map<std::string, double> m_single;
};

} // namespace

int main(int argc, char** argv)
{
    struct Case
    {
        std::string name;
        QByteArray body;
    };
    const int MiB = 1024 * 1024;
    const std::vector<Case> cases = {{"100B", heartbeatBody(100)},
                                     {"1MiB_records", bench::recordsBody(MiB)},
                                     {"1MiB_string", stringBody(MiB)}};
    const std::vector<Case> keyCases = {{"64KiB_keys_distinct", keysBody(64 * 1024, false)},
                                        {"64KiB_keys_duplicate", keysBody(64 * 1024, true)},
                                        {"1MiB_keys_distinct", keysBody(MiB, false)},
                                        {"1MiB_keys_duplicate", keysBody(MiB, true)}};
    for (const Case& c : keyCases) {
        // Qt's parser leaks on the duplicate bodies: only the decoder reads them.
        benchmark::RegisterBenchmark(("decode/" + c.name).c_str(), decode, c.body, 0);
        if (c.name.find("distinct") != std::string::npos)
            benchmark::RegisterBenchmark(("parse/" + c.name).c_str(), parseOnly, c.body);
    }
    for (const Case& c : cases) {
        if (QJsonDocument::fromJson(c.body).isNull() || c.body.size() != (c.name == "100B" ? 100 : MiB)) {
            std::fprintf(stderr, "bad body for %s (%d bytes)\n", c.name.c_str(), c.body.size());
            return 1;
        }
        benchmark::RegisterBenchmark(("decode/" + c.name).c_str(), decode, c.body, 0);
        benchmark::RegisterBenchmark(("parse/" + c.name).c_str(), parseOnly, c.body);
        if (c.body.size() >= MiB)
            benchmark::RegisterBenchmark(("decode_64KiB_pieces/" + c.name).c_str(), decode,
                                         c.body, 64 * 1024);
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\ndecoder throughput / parse-alone throughput (goal >= 0.8 for 1 MiB):\n");
    for (const Case& c : cases) {
        const double parse = reporter.time("parse/" + c.name);
        for (const char* kind : {"decode/", "decode_64KiB_pieces/"}) {
            const double dec = reporter.time(kind + c.name);
            if (parse > 0 && dec > 0)
                std::printf("  %-34s %.3f\n", (kind + c.name).c_str(), parse / dec);
        }
    }
    std::printf("\ncost per byte, keys_duplicate / keys_distinct (goal: a small constant):\n");
    for (const char* size : {"64KiB", "1MiB"}) {
        const double distinct = reporter.time(std::string("decode/") + size + "_keys_distinct");
        const double duplicate = reporter.time(std::string("decode/") + size + "_keys_duplicate");
        if (distinct > 0 && duplicate > 0)
            std::printf("  %-34s %.3f\n", size, duplicate / distinct);
    }
    benchmark::Shutdown();
    return 0;
}
