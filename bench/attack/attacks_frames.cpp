// Control frames the decoder must bound: unfinished frames, duplicate keys, nested arrays.

#include "attacks.h"

namespace zqattack {

Outcome unfinishedFrames(Context& c)
{
    const int wanted = c.count(3000);
    const int frameLength = 1024 * 1024;
    std::string header = rawFrame(std::string());
    header[4] = char(frameLength >> 24);
    header[5] = char(frameLength >> 16);
    header[6] = char(frameLength >> 8);
    header[7] = char(frameLength);
    const std::string body(frameLength - 1, 'a');
    std::vector<int> fds;
    qint64 delivered = 0;
    int cut = 0;
    const qint64 end = nowMs() + 30000;
    for (int i = 0; i < wanted && nowMs() < end; ++i) {
        const int fd = openConnection("127.0.0.1", c.port);
        if (fd < 0) {
            ++cut;
            continue;
        }
        fds.push_back(fd);
        const qint64 sent = sendSome(fd, header.data(), 8) + sendSome(fd, body.data(), qint64(body.size()));
        delivered += sent;
        if (sent < qint64(body.size()) + 8)
            ++cut;
    }
    c.hold(3000);
    const int open = countOpen(fds);
    closeAll(fds);
    Outcome o;
    o.figure = QStringLiteral("%1 connections, %2 MiB of unfinished 1 MiB frames written, %3 cut short, %4 still open")
                   .arg(wanted).arg(delivered / (1024 * 1024)).arg(cut).arg(open);
    o.details = {{"connections", wanted}, {"mib_written", double(delivered) / (1024 * 1024)}, {"cut_short", cut},
                 {"open_at_end", open}};
    return o;
}

Outcome duplicateKeys(Context& c)
{
    const int wanted = c.count(1000);
    std::string body = "{";
    while (body.size() < 180 * 1000)
        body += "\"n\":[{}],";
    body += "\"n\":1}";
    const std::string frame = rawFrame(body);
    std::vector<int> fds;
    int cut = 0;
    for (int i = 0; i < wanted; ++i) {
        const int fd = openConnection("127.0.0.1", c.port);
        if (fd < 0 || !sendAll(fd, frame))
            ++cut;
        if (fd >= 0)
            fds.push_back(fd);
    }
    c.hold(2000);
    const int open = countOpen(fds);
    const qint64 during = c.stats().last.rssKb;
    closeAll(fds);
    // Parsing takes the host a while: wait until it answers the legitimate
    // client again (up to 30 s), then give it a second to free what it can.
    const qint64 closed = nowMs();
    const int pongs = c.stats().pongs;
    while (nowMs() - closed < 30000 && c.alive() && c.stats().pongs == pongs)
        pause(50);
    const double busy = (nowMs() - closed) / 1000.0;
    c.hold(1000);
    const qint64 after = c.stats().last.rssKb;
    Outcome o;
    o.figure = QStringLiteral("%1 frames of %2 KB; RSS %3 MiB with %4 connections open; busy %5 s after all closed, "
                              "then RSS %6 MiB")
                   .arg(wanted).arg(frame.size() / 1000).arg(during / 1024).arg(open).arg(busy, 0, 'f', 1)
                   .arg(after / 1024);
    o.details = {{"frames", wanted}, {"cut_short", cut}, {"rss_mib_open", double(during) / 1024},
                 {"seconds_busy_after_close", busy}, {"rss_mib_after_close", double(after) / 1024}};
    return o;
}

double hostCpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // The fields after the command name, which may hold spaces itself.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

// Waits until the host has used no more than 30 ms of CPU in 600 ms (at
// most maxMs); returns the CPU seconds used since `since`.
double waitHostIdle(Context& c, double since, int maxMs)
{
    const qint64 pid = c.stats().pid;
    const qint64 end = nowMs() + maxMs;
    double last = hostCpuSeconds(pid);
    while (nowMs() < end && c.alive()) {
        pause(600);
        const double now = hostCpuSeconds(pid);
        if (now - last <= 0.03)
            break;
        last = now;
    }
    return hostCpuSeconds(pid) - since;
}

// An object of `size` bytes of members "":0, or of distinct keys.
std::string keysObject(size_t size, bool duplicate)
{
    std::string body = "{";
    for (int i = 0;; ++i) {
        const std::string member = duplicate ? std::string("\"\":0") : "\"k" + std::to_string(i) + "\":0";
        if (body.size() + member.size() + 2 > size)
            break;
        if (i)
            body += ',';
        body += member;
    }
    body.append(size - body.size() - 1, ' ');
    return body + "}";
}

// One 1 MiB frame of one key named again and again, from a claimed client.
Outcome duplicateKeysClaimed(Context& c)
{
    RawClient mallory;
    if (!claim(c, mallory))
        return {QStringLiteral("could not claim a client"), {}};
    const std::string frame = rawFrame(keysObject(1024 * 1024, true));
    const double before = hostCpuSeconds(c.stats().pid);
    const qint64 sent = nowMs();
    const bool ok = mallory.send(frame, 30000) && mallory.send(frameOf({{"after", 1}}));
    while (nowMs() - sent < 300000 && c.alive() && c.stats().messages.value(kMallory) < 2)
        pause(20);
    const double delivered = (nowMs() - sent) / 1000.0;
    const double cpu = waitHostIdle(c, before, 10000);
    const Stats s = c.stats();
    Outcome o;
    o.figure = QStringLiteral("1 MiB frame {\"\":0,...}: %1 of 2 messages delivered after %2 s, host CPU %3 s, "
                              "longest legit round trip %4 ms")
                   .arg(s.messages.value(kMallory)).arg(delivered, 0, 'f', 2).arg(cpu, 0, 'f', 2).arg(s.maxLatencyMs);
    o.details = {{"sent", ok}, {"messages", s.messages.value(kMallory)}, {"seconds_to_deliver", delivered},
                 {"host_cpu_s", cpu}, {"legit_longest_ms", double(s.maxLatencyMs)}};
    return o;
}

// 64 KiB frames from connections that never name a client: 200 of distinct
// keys, then 200 of one key named again and again.
Outcome duplicateKeysUnclaimed(Context& c)
{
    const int wanted = c.count(200);
    double cpu[2] = {0, 0};
    int cut = 0;
    for (int round = 0; round < 2 && c.alive(); ++round) {
        const std::string frame = rawFrame(keysObject(64 * 1024, round == 1));
        const double before = hostCpuSeconds(c.stats().pid);
        std::vector<int> fds;
        for (int i = 0; i < wanted; ++i) {
            const int fd = openConnection("127.0.0.1", c.port);
            if (fd < 0 || !sendAll(fd, frame))
                ++cut;
            if (fd >= 0)
                fds.push_back(fd);
        }
        cpu[round] = waitHostIdle(c, before, 120000);
        closeAll(fds);
        c.hold(500);
    }
    const Stats s = c.stats();
    Outcome o;
    o.figure = QStringLiteral("%1 + %1 unclaimed 64 KiB frames: host CPU %2 s distinct keys, %3 s {\"\":0,...}; "
                              "longest legit round trip %4 ms")
                   .arg(wanted).arg(cpu[0], 0, 'f', 2).arg(cpu[1], 0, 'f', 2).arg(s.maxLatencyMs);
    o.details = {{"frames_each", wanted}, {"cut_short", cut}, {"host_cpu_s_distinct", cpu[0]},
                 {"host_cpu_s_duplicate", cpu[1]}, {"legit_longest_ms", double(s.maxLatencyMs)}};
    return o;
}

// One frame of 100 MiB [[0],[0],...] from a claimed client.
Outcome nestedArrays(Context& c)
{
    RawClient mallory;
    if (!claim(c, mallory))
        return {QStringLiteral("could not claim a client"), {}};
    const size_t size = 104857600;
    std::string body = "[";
    body.reserve(size);
    while (body.size() + 8 <= size)
        body += "[0],";
    body.append(size - body.size() - 4, ' ');
    body += "[0]]";
    const std::string frame = rawFrame(body);
    body.clear();
    body.shrink_to_fit();
    const double before = hostCpuSeconds(c.stats().pid);
    const qint64 rssBefore = c.stats().last.rssKb;
    const bool ok = mallory.send(frame, 60000);
    pause(500);
    const double cpu = waitHostIdle(c, before, 120000);
    c.hold(500);
    const Stats s = c.stats();
    const bool refused = s.stderrTail.contains("Message body too large to decode");
    Outcome o;
    o.figure = QStringLiteral("100 MiB [[0],...] frame: %1, host peak RSS (VmHWM) %2 MiB from %3 MiB, host CPU %4 s, "
                              "longest legit round trip %5 ms")
                   .arg(s.messages.value(kMallory) ? QStringLiteral("delivered")
                                                   : refused ? QStringLiteral("refused") : QStringLiteral("not delivered"))
                   .arg(s.last.hwmKb / 1024).arg(rssBefore / 1024).arg(cpu, 0, 'f', 2).arg(s.maxLatencyMs);
    o.details = {{"sent", ok}, {"delivered", s.messages.value(kMallory) > 0}, {"refused_warning", refused},
                 {"peak_rss_mib", double(s.last.hwmKb) / 1024}, {"host_cpu_s", cpu},
                 {"legit_longest_ms", double(s.maxLatencyMs)}};
    return o;
}

}
