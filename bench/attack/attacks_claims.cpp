// Claims: secrets guessed, and whether a claim's timing tells a right name from a wrong one.

#include "attacks.h"

namespace zqattack {

// ---- Claims: guessing secrets, timing them, and peers' log levels ----------

int openConnectionFrom(const char* local, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, local, &source.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0
        || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string claimOf(const QString& name, const QString& secret)
{
    return frameOf({{"heartbeat", 1}, {"client_name", name}, {"client_ip", "127.0.0.1"},
                    {"server_ip", "127.0.0.1"}, {"client_secret", secret}});
}

// Frames of wrong guesses, all of one length.
std::string guesses(const QString& name, int count, int first = 0)
{
    std::string bytes;
    for (int i = 0; i < count; ++i)
        bytes += claimOf(name, QStringLiteral("guess-%1").arg(first + i, 9, 10, QLatin1Char('0')));
    return bytes;
}

bool waitOnline(Context& c, const QString& name, int before, int ms)
{
    const qint64 end = nowMs() + ms;
    while (nowMs() < end && c.stats().online.value(name) == before)
        pause(10);
    return c.stats().online.value(name) > before;
}

// One connection from 127.0.0.2 guesses mallory's secret for 5 s, then
// sends the right one; then 127.0.0.3 sends the right one.
Outcome secretGuessing(Context& c)
{
    const int fd = openConnectionFrom("127.0.0.2", c.port);
    if (fd < 0)
        return {QStringLiteral("could not connect from 127.0.0.2"), {}};
    const std::string batch = guesses(kMallory, 1000);
    const qint64 linesBefore = c.stats().stderrLines;
    const qint64 started = nowMs();
    qint64 sent = 0;
    while (nowMs() - started < 5000 && sendAll(fd, batch, 5000))
        sent += 1000;
    const int before = c.stats().online.value(kMallory);
    sendAll(fd, claimOf(kMallory, kMallorySecret));
    // Accepted once the host has worked through every guess before it.
    const bool accepted = waitOnline(c, kMallory, before, 20000);
    const double seconds = (nowMs() - started) / 1000.0;
    c.hold(1500);
    const qint64 lines = c.stats().stderrLines - linesBefore;
    ::close(fd);
    pause(500);
    const int fd3 = openConnectionFrom("127.0.0.3", c.port);
    const int before3 = c.stats().online.value(kMallory);
    const bool other = fd3 >= 0 && sendAll(fd3, claimOf(kMallory, kMallorySecret)) && waitOnline(c, kMallory, before3, 3000);
    if (fd3 >= 0)
        ::close(fd3);
    Outcome o;
    o.figure = QStringLiteral("%1 wrong secrets from 127.0.0.2 (%2 a second); then the right one %3; "
                              "%4 log lines; the right one from 127.0.0.3 %5")
                   .arg(sent).arg(qint64(sent / 5.0)).arg(accepted ? QStringLiteral("accepted after %1 s").arg(seconds, 0, 'f', 1)
                                                                   : QStringLiteral("refused"))
                   .arg(lines).arg(other ? "accepted" : "refused");
    o.details = {{"guesses", double(sent)}, {"right_secret_accepted", accepted}, {"log_lines", double(lines)},
                 {"other_address_accepted", other}};
    return o;
}

qint64 hostCpuTicks(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = file.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    return fields.size() > 12 ? fields.at(11).toLongLong() + fields.at(12).toLongLong() : -1;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values.at(values.size() / 2);
}

// Failed claims on a name with a secret against failed claims on a name
// that is not configured: host CPU and the attacker's clock for 200,000 of
// each on a connection of its own, alternating, 7 rounds. A round ends
// when the host closes the connection at its last frame, a claim of the
// legitimate client's name, which is online elsewhere.
Outcome claimTiming(Context& c)
{
    const int count = c.count(200000);
    const std::string withSecret = guesses(kMallory, count) + heartbeatOf(kLegit);
    const std::string unknown = guesses(QStringLiteral("mallorz"), count) + heartbeatOf(kLegit);
    std::vector<double> cpu[2], clock[2];
    const double tick = 1000.0 / double(::sysconf(_SC_CLK_TCK));
    for (int round = 0; round < 14 && c.alive(); ++round) {
        const int kind = round % 2;
        const int fd = openConnectionFrom("127.0.0.2", c.port);
        if (fd < 0)
            break;
        const qint64 cpuBefore = hostCpuTicks(c.stats().pid);
        const auto start = std::chrono::steady_clock::now();
        const std::string& bytes = kind == 0 ? withSecret : unknown;
        sendAll(fd, bytes, 20000);
        char sink[4096];
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 20000) == 1 && ::recv(fd, sink, sizeof sink, 0) > 0) {
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        pause(200);
        cpu[kind].push_back(double(hostCpuTicks(c.stats().pid) - cpuBefore) * tick);
        clock[kind].push_back(ms);
        ::close(fd);
    }
    const double cpuRatio = median(cpu[1]) > 0 ? median(cpu[0]) / median(cpu[1]) : 0.0;
    const double clockRatio = median(clock[1]) > 0 ? median(clock[0]) / median(clock[1]) : 0.0;
    Outcome o;
    o.figure = QStringLiteral("%1 failed claims per round, medians of 7: name with a secret %2 ms CPU, %3 ms clock; "
                              "unknown name %4 ms CPU, %5 ms clock; ratio CPU %6, attacker's clock %7")
                   .arg(count).arg(median(cpu[0]), 0, 'f', 0).arg(median(clock[0]), 0, 'f', 0)
                   .arg(median(cpu[1]), 0, 'f', 0).arg(median(clock[1]), 0, 'f', 0)
                   .arg(cpuRatio, 0, 'f', 2).arg(clockRatio, 0, 'f', 2);
    QJsonArray cpuSecret, cpuUnknown, clockSecret, clockUnknown;
    for (double v : cpu[0]) cpuSecret.append(v);
    for (double v : cpu[1]) cpuUnknown.append(v);
    for (double v : clock[0]) clockSecret.append(v);
    for (double v : clock[1]) clockUnknown.append(v);
    o.details = {{"claims_per_round", count}, {"cpu_ratio", cpuRatio}, {"clock_ratio", clockRatio},
                 {"cpu_ms_secret", cpuSecret}, {"cpu_ms_unknown", cpuUnknown},
                 {"clock_ms_secret", clockSecret}, {"clock_ms_unknown", clockUnknown}};
    return o;
}

// A claimed client is offered 4 MiB five times and each time resets the
// data connection after the first bytes; the host runs under
// QT_FATAL_CRITICALS=1.

}
