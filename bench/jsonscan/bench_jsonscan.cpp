// Times QJsonDocument::fromJson alone, JsonBodyParser's scan alone and
// JsonBodyParser::parse (scan, then Qt's parse) on the same bodies: 100-byte
// and 1 MiB bodies without duplicate keys, where the scan is all the decoder
// adds, and bodies with duplicate keys, which take the slower way. Prints the
// median time per body of interleaved runs and the ratios to the parse alone.
// With --leak N it then parses a 60-byte body with a duplicate key N times
// each way and prints the heap bytes left allocated (glibc only).
//
// Usage: bench_jsonscan [--reps N] [--leak N]
#include "jsonbodies.h"
#include "protocol/jsonbodyparser.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonDocument>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
#  include <malloc.h>
// Set where glibc has mallinfo2(), whose size_t counters do not wrap at 2 GiB as the int ones of
// mallinfo() do; elsewhere heapBytes() returns -1.
#  define ZQ_MALLINFO2 1
#endif

namespace {

struct Case
{
    const char* name;
    QByteArray body;
    // Nanoseconds per body, one entry for each repetition.
    std::vector<double> parse, scan, jsonBody;
};

// Needs at least one value. Sorts its own copy; an even count gives the mean of the middle two, so
// 1, 2, 4, 9 gives 3.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Nanoseconds per call of one run of `iterations` calls.
double timeOf(int iterations, const std::function<bool()>& call, bool* ok)
{
    QElapsedTimer timer;
    timer.start();
    // The call stands left of &&, so it still runs, and is timed, after an earlier failure.
    for (int i = 0; i < iterations; ++i)
        *ok = call() && *ok;
    return double(timer.nsecsElapsed()) / iterations;
}

qint64 heapBytes()
{
#ifdef ZQ_MALLINFO2
    const struct mallinfo2 info = mallinfo2();
    // Large blocks that malloc maps separately are counted in hblkhd, not in uordblks, so the sum
    // is needed.
    return qint64(info.uordblks + info.hblkhd);
#else
    return -1;
#endif
}

} // namespace

int main(int argc, char** argv)
{
    int reps = 15;
    int leakParses = 0;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--reps") && i + 1 < argc) {
            reps = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--leak") && i + 1 < argc) {
            leakParses = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench_jsonscan [--reps N] [--leak N]\n");
            return 2;
        }
    }
    if (reps < 1)
        reps = 1;

    const int MiB = 1024 * 1024;
    const QByteArray heartbeat =
        R"({"heartbeat":1,"client_name":"alice","client_ip":"127.0.0.1","server_ip":"127.0.0.1"})";
    const QByteArray leaking = R"({"n":[{}],"n":1})";
    std::vector<Case> cases = {
        {"100B", bench::padBody(heartbeat, 100), {}, {}, {}},
        {"1MiB_records", bench::recordsBody(MiB), {}, {}, {}},
        {"1MiB_string", "{\"s\":\"" + QByteArray(MiB - 8, 's') + "\"}", {}, {}, {}},
        {"dup_60B", bench::padBody(leaking, 60), {}, {}, {}},
        {"dup_1MiB_records", bench::recordsBody(MiB, true), {}, {}, {}},
    };
    for (const Case& c : cases) {
        const bool duplicate = !std::strncmp(c.name, "dup", 3);
        if (QJsonDocument::fromJson(c.body).isNull()
            || JsonBodyParser::hasDuplicateKeys(c.body) != duplicate
            || JsonBodyParser::parse(c.body) != QJsonDocument::fromJson(c.body)) {
            std::fprintf(stderr, "bad body for %s\n", c.name);
            return 1;
        }
    }

    bool ok = true;
    for (int rep = 0; rep < reps; ++rep) {
        for (Case& c : cases) {
            const int iterations = c.body.size() > 4096 ? 20 : 20000;
            const QByteArray& body = c.body;
            // Each way first in turn: the first run after another body pays
            // for the allocator's adjustments.
            for (int k = 0; k < 3; ++k) {
                switch ((rep + k) % 3) {
                case 0:
                    c.parse.push_back(timeOf(iterations, [&] {
                        return !QJsonDocument::fromJson(body).isNull(); }, &ok));
                    break;
                case 1:
                    c.scan.push_back(timeOf(iterations, [&] {
                        return JsonBodyParser::hasDuplicateKeys(body) == (c.name[0] == 'd'); }, &ok));
                    break;
                default:
                    c.jsonBody.push_back(timeOf(iterations, [&] {
                        return !JsonBodyParser::parse(body).isNull(); }, &ok));
                    break;
                }
            }
        }
    }
    if (!ok) {
        std::fprintf(stderr, "a run gave a wrong result\n");
        return 1;
    }

    std::printf("median of %d interleaved runs, per body\n", reps);
    std::printf("%-18s %9s %12s %12s %12s %10s %10s\n", "body", "bytes", "parse ns", "scan ns",
                "scan+parse", "scan/parse", "total/parse");
    for (const Case& c : cases) {
        const double parse = median(c.parse);
        const double scan = median(c.scan);
        const double total = median(c.jsonBody);
        std::printf("%-18s %9d %12.0f %12.0f %12.0f %10.3f %10.3f\n", c.name, c.body.size(), parse,
                    scan, total, scan / parse, total / parse);
    }

    if (leakParses > 0) {
        const QByteArray& body = cases[3].body;
        const qint64 start = heapBytes();
        for (int i = 0; i < leakParses; ++i)
            JsonBodyParser::parse(body);
        const qint64 afterOurs = heapBytes();
        for (int i = 0; i < leakParses; ++i)
            QJsonDocument::fromJson(body);
        const qint64 afterQt = heapBytes();
        if (start < 0) {
            std::printf("\nno heap statistics on this platform\n");
        } else {
            std::printf("\n%d parses of the %d-byte body %s\n", leakParses, body.size(),
                        body.constData());
            std::printf("  JsonBodyParser::parse:   %lld bytes left allocated\n",
                        afterOurs - start);
            std::printf("  QJsonDocument::fromJson: %lld bytes left allocated\n",
                        afterQt - afterOurs);
        }
    }
    return 0;
}
