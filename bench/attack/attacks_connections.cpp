// Connections held open, closed cleanly, or left in the kernel's backlog.

#include "attacks.h"

namespace zqattack {

Outcome idleConnections(Context& c, int wanted, int holdMs)
{
    std::vector<int> fds;
    int failed = 0;
    const qint64 end = nowMs() + 20000;
    for (int i = 0; i < wanted && nowMs() < end; ++i) {
        const int fd = openConnection("127.0.0.1", c.port);
        if (fd < 0)
            ++failed;
        else
            fds.push_back(fd);
    }
    c.hold(holdMs);
    const int open = countOpen(fds);
    const Stats s = c.stats();
    // Only a host that is still up has every connection it accepted counted.
    const bool counted = !s.finished && !fds.empty();
    const double perConnection = counted ? double(s.last.fds - c.baselineFds) / double(fds.size()) : 0.0;
    closeAll(fds);
    Outcome o;
    o.figure = QStringLiteral("%1 connected, %2 refused, %3 still open after %4 s; host descriptors %5 -> %6 (%7)")
                   .arg(wanted - failed).arg(failed).arg(open).arg(holdMs / 1000).arg(c.baselineFds)
                   .arg(counted ? s.last.fds : s.peak.fds)
                   .arg(counted ? QString::number(perConnection, 'f', 2) + QStringLiteral(" per connection")
                                : QStringLiteral("per connection not measured, host gone"));
    o.details = {{"connected", wanted - failed}, {"refused", failed}, {"open_at_end", open},
                 {"descriptors_per_connection", perConnection}};
    return o;
}

Outcome cleanDisconnects(Context& c)
{
    const int wanted = c.count(20);
    int survived = 0;
    for (int i = 0; i < wanted && c.alive(); ++i) {
        RawClient mallory;
        if (!claim(c, mallory))
            break;
        ::shutdown(mallory.fd(), SHUT_WR);
        mallory.receive(1000);
        mallory.close();
        pause(300);
        if (c.alive())
            ++survived;
    }
    c.hold(1000);
    Outcome o;
    o.figure = QStringLiteral("QT_FATAL_CRITICALS=1: %1 of %2 clean disconnects survived").arg(survived).arg(wanted);
    o.details = {{"clean_disconnects", wanted}, {"survived", survived}};
    return o;
}

// While `keepUp` holds the attacker's grip, the legitimate client asks for an
// upload and the driver has the host offer it data, once a second for
// `rounds` seconds; what each got is counted.

bool claimByIdentify(Context& c, RawClient& client)
{
    if (!client.connectTo(c.port) || !client.send({{"identify", kMallory}}))
        return false;
    // An identify brings no online event; a heartbeat-free claim shows only
    // in the replies it gets, so give the host a moment.
    pause(300);
    return client.isOpen();
}

// RSS now, and how the attacker's connection ended.
struct BacklogEnd
{
    bool closedByHost = false;
    double seconds = 0;
    qint64 rssKb = 0;
};

// A client that reads nothing always has data waiting, so its close shows
// only as the host's offline event.
BacklogEnd waitForClose(Context& c, qint64 started, int ms)
{
    BacklogEnd end;
    const qint64 until = nowMs() + ms;
    while (nowMs() < until && c.alive() && c.stats().offline.value(kMallory) == 0)
        pause(50);
    end.closedByHost = c.stats().offline.value(kMallory) > 0;
    end.seconds = (nowMs() - started) / 1000.0;
    end.rssKb = c.stats().last.rssKb;
    return end;
}

Outcome backlogRefusedUploads(Context& c)
{
    RawClient mallory;
    if (!claimByIdentify(c, mallory))
        return {QStringLiteral("could not claim a name"), {}};
    // Each one is refused with a reply of its own: the limit is 2147483622.
    const std::string request = frameOf({{"request_data_sending", 1}, {"client_name", kMallory},
                                         {"data_size", 2147483647.0}});
    std::string burst;
    while (burst.size() < 1024 * 1024)
        burst += request;
    const qint64 started = nowMs();
    qint64 sent = 0;
    const qint64 wanted = qint64(c.count(300)) * 1000 * 1000;
    while (sent < wanted && nowMs() - started < 20000 && c.alive()) {
        const qint64 n = sendSome(mallory.fd(), burst.data(), qint64(burst.size()), 1000);
        sent += n;
        if (n < qint64(burst.size()) && c.stats().offline.value(kMallory) > 0)
            break;
    }
    const qint64 peakKb = c.stats().peak.rssKb;
    const BacklogEnd end = waitForClose(c, started, 3000);
    const int offline = c.stats().offline.value(kMallory);
    mallory.close();
    c.hold(2000);
    const qint64 afterKb = c.stats().last.rssKb;
    Outcome o;
    o.figure = QStringLiteral("claimed by identify, never reads; %1 MB of refused upload requests sent; connection %2 "
                              "after %3 s (%4 offline); RSS %5 MiB at the end, %6 MiB 2 s after the close")
                   .arg(sent / 1000000).arg(end.closedByHost ? "closed by the host" : "still open")
                   .arg(end.seconds, 0, 'f', 1).arg(offline).arg(end.rssKb / 1024).arg(afterKb / 1024);
    o.details = {{"mb_sent", double(sent) / 1e6}, {"closed_by_host", end.closedByHost},
                 {"seconds", end.seconds}, {"offline_events", offline}, {"peak_rss_mib", peakKb / 1024.0},
                 {"rss_mib_after_close", afterKb / 1024.0}};
    return o;
}

Outcome backlogEcho(Context& c)
{
    RawClient mallory;
    if (!claim(c, mallory))
        return {QStringLiteral("could not claim a name"), {}};
    c.invoke("setEchoMallory", true);
    // 1000 levels deep: a few KB compact, megabytes once indented on the way back.
    std::string nested = "{\"deep\":";
    for (int i = 0; i < 999; ++i)
        nested += "[";
    nested += "0";
    for (int i = 0; i < 999; ++i)
        nested += "]";
    nested += "}";
    const std::string frame = rawFrame(nested);
    const qint64 started = nowMs();
    qint64 sent = 0;
    int frames = 0;
    const int wanted = c.count(600);
    while (frames < wanted && nowMs() - started < 20000 && c.alive() && c.stats().offline.value(kMallory) == 0) {
        if (!mallory.send(frame, 1000))
            break;
        sent += qint64(frame.size());
        ++frames;
        if (frames % 50 == 0)
            pause(100);   // the driver echoes as it reads
    }
    const BacklogEnd end = waitForClose(c, started, 5000);
    const Stats s = c.stats();
    const int offline = s.offline.value(kMallory);
    mallory.close();
    c.invoke("setEchoMallory", false);
    c.hold(2000);
    const qint64 afterKb = c.stats().last.rssKb;
    Outcome o;
    o.figure = QStringLiteral("%1 bodies nested 1000 deep (%2 KB) echoed by the driver, %3 echoes; connection %4 "
                              "after %5 s (%6 offline); RSS %7 MiB 2 s after the close")
                   .arg(frames).arg(sent / 1000).arg(s.malloryEchoes)
                   .arg(end.closedByHost ? "closed by the host" : "still open").arg(end.seconds, 0, 'f', 1)
                   .arg(offline).arg(afterKb / 1024);
    o.details = {{"frames", frames}, {"bytes_sent", double(sent)}, {"echoes", double(s.malloryEchoes)},
                 {"closed_by_host", end.closedByHost}, {"offline_events", offline},
                 {"rss_mib_after_close", afterKb / 1024.0}};
    return o;
}

Outcome backlogVanished(Context& c)
{
    RawClient mallory;
    if (!claim(c, mallory))
        return {QStringLiteral("could not claim a name"), {}};
    // From here on mallory reads nothing, as a client whose machine vanished.
    const int messages = c.count(600);
    const int size = 1000 * 1000;
    const qint64 started = nowMs();
    QMetaObject::invokeMethod(c.run, "sendToMallory", Qt::QueuedConnection, Q_ARG(int, messages),
                              Q_ARG(int, size));
    while (nowMs() - started < 60000 && c.alive() && c.stats().malloryFed < messages)
        pause(50);
    const double writing = (nowMs() - started) / 1000.0;
    c.hold(2000);
    const Stats s = c.stats();
    const int offline = s.offline.value(kMallory);
    const bool open = offline == 0;
    mallory.close();
    Outcome o;
    o.figure = QStringLiteral("the driver writes %1 messages of 1 MB for a client that reads nothing (%2 s); "
                              "connection %3 (%4 offline); RSS %5 MiB at the end")
                   .arg(messages).arg(writing, 0, 'f', 1).arg(open ? "still open" : "closed by the host")
                   .arg(offline).arg(s.last.rssKb / 1024);
    o.details = {{"messages", messages}, {"message_bytes", size}, {"seconds_writing", writing},
                 {"closed_by_host", !open}, {"offline_events", offline}, {"rss_mib_end", s.last.rssKb / 1024.0}};
    return o;
}

}
