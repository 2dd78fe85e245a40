// The host program's side: its log, its configuration check, a slow driver, output nobody reads.

#include "attacks.h"

namespace zqattack {

Outcome logAmplification(Context& c)
{
    // DEL travels raw in JSON and the log writes it as a 6-byte escape; a C1
    // control such as U+0080 (2 bytes in UTF-8) gives 3, printable text 1.
    QString ip;
    ip.fill(QChar(0x7f), 1000 * 1000);
    const std::string frame = frameOf({{"heartbeat", 1}, {"client_name", "nobody"}, {"client_ip", ip},
                                       {"server_ip", "127.0.0.1"}});
    const int wanted = c.count(1000);
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i) {
        const int fd = openConnection("127.0.0.1", c.port);
        if (fd >= 0)
            fds.push_back(fd);
    }
    const qint64 before = c.stats().stderrBytes;
    const qint64 started = nowMs();
    qint64 input = 0;
    int frames = 0;
    // A frame cut short by the timeout is finished on the next turn of its
    // connection: a new frame behind half a frame would only be garbage.
    std::vector<qint64> offsets(fds.size(), 0);
    std::vector<int> dropped;
    for (size_t turn = 0; frames < wanted && !fds.empty() && nowMs() - started < 10000; ++turn) {
        const size_t i = turn % fds.size();
        const qint64 sent = sendSome(fds.at(i), frame.data() + offsets.at(i), qint64(frame.size()) - offsets.at(i), 1000);
        input += sent;
        offsets.at(i) += sent;
        if (offsets.at(i) == qint64(frame.size())) {
            offsets.at(i) = 0;
            ++frames;
        } else if (!stillOpen(fds.at(i))) {
            // Closed by the host: counted at the end, not written to again.
            dropped.push_back(fds.at(i));
            fds.erase(fds.begin() + long(i));
            offsets.erase(offsets.begin() + long(i));
        }
    }
    const double seconds = (nowMs() - started) / 1000.0;
    // The host may still be writing what it read: wait until its log is quiet.
    qint64 logged = c.stats().stderrBytes;
    for (const qint64 end = nowMs() + 10000; nowMs() < end && c.alive();) {
        pause(500);
        const qint64 now = c.stats().stderrBytes;
        if (now == logged)
            break;
        logged = now;
    }
    const int open = countOpen(fds);
    closeAll(fds);
    closeAll(dropped);
    const qint64 output = c.stats().stderrBytes - before;
    const double ratio = input > 0 ? double(output) / double(input) : 0.0;
    Outcome o;
    o.figure = QStringLiteral("%1 MB in (%2 heartbeats in %3 s), %4 MB of standard error: %5 bytes per input byte; "
                              "%6 of 4 connections open")
                   .arg(input / 1000000).arg(frames).arg(seconds, 0, 'f', 1).arg(output / 1000000)
                   .arg(ratio, 0, 'f', 2).arg(open);
    o.details = {{"input_bytes", double(input)}, {"stderr_bytes", double(output)}, {"ratio", ratio},
                 {"frames", frames}};
    return o;
}

Outcome ipTypo(Context& c)
{
    QMetaObject::invokeMethod(c.run, "startServer", Qt::BlockingQueuedConnection);
    c.hold(1000);
    const QStringList found = listeners(c.port);
    const int fd = openConnection("127.0.0.2", c.port);
    const bool reached = fd >= 0;
    if (fd >= 0)
        ::close(fd);
    c.hold(2000);
    Outcome o;
    o.figure = QStringLiteral("\"ip\": \"127.0.0.l\": listening on %1; connection to 127.0.0.2 %2")
                   .arg(found.isEmpty() ? QStringLiteral("nothing") : found.join(QStringLiteral(", ")))
                   .arg(reached ? "accepted" : "refused");
    o.details = {{"listeners", QJsonArray::fromStringList(found)}, {"second_address_reached", reached}};
    return o;
}

Outcome slowDriver(Context& c)
{
    RawClient mallory;
    if (!claim(c, mallory))
        return {QStringLiteral("could not claim a name"), {}};
    c.invoke("setOutputPaused", true);
    const QString pad(8 * 1024, QLatin1Char('p'));
    // Far more than the pipe holds, but little enough for the socket's own
    // buffers: a host that stops reading must not cut a frame in half.
    const int messages = c.count(200);
    for (int i = 0; i < messages; ++i) {
        if (!mallory.send(frameOf({{"flood", i}, {"pad", pad}}), 5000)) {
            c.invoke("setOutputPaused", false);
            return {QStringLiteral("the flood was cut short at message %1").arg(i), {}};
        }
    }
    pause(1000);
    const qint64 asked = nowMs();
    mallory.send({{"request_data_sending", 1}, {"client_name", kMallory}, {"data_size", 10}});
    QList<QJsonObject> replies = mallory.receive(10000);
    const qint64 whilePaused = nowMs() - asked;
    const bool answered = !replies.isEmpty();
    c.invoke("setOutputPaused", false);
    if (!answered)
        replies = mallory.receive(10000);
    const qint64 waited = nowMs() - asked;
    c.hold(1000);
    Outcome o;
    if (answered)
        o.figure = QStringLiteral("upload request answered after %1 s with standard output unread")
                       .arg(whilePaused / 1000.0, 0, 'f', 2);
    else if (!replies.isEmpty())
        o.figure = QStringLiteral("no answer in %1 s with standard output unread; answered %2 s after reading resumed")
                       .arg(whilePaused / 1000.0, 0, 'f', 1).arg((waited - whilePaused) / 1000.0, 0, 'f', 2);
    else
        o.figure = QStringLiteral("no answer in %1 s").arg(waited / 1000.0, 0, 'f', 1);
    o.details = {{"answered_while_unread", answered}, {"seconds_waited", (answered ? whilePaused : waited) / 1000.0}};
    return o;
}

// Frames of one string of raw control bytes (0x01): zqnet-host writes each
// as \u0001, six bytes of output per byte received.
std::string controlFrame(int bytes)
{
    return rawFrame("{\"t\":\"" + std::string(size_t(bytes), '\x01') + "\"}");
}

Outcome unreadOutput(Context& c)
{
    RawClient mallory;
    if (!claim(c, mallory))
        return {QStringLiteral("could not claim a name"), {}};
    c.invoke("setOutputPaused", true);
    const std::string frame = controlFrame(1024 * 1024);
    const int messages = c.count(160);
    int sent = 0;
    while (sent < messages && c.alive() && mallory.send(frame, 10000))
        ++sent;
    // The host turns what it has read into lines for a while yet.
    c.hold(5000);
    const Stats s = c.stats();
    c.invoke("setOutputPaused", false);
    // After a crash exitCode holds the signal's number, not an exit status.
    QString host = QStringLiteral("still running, resident %1 MiB").arg(s.last.rssKb / 1024);
    if (s.finished)
        host = s.crashed ? QStringLiteral("ended by ") + signalName(s.exitCode)
                         : QStringLiteral("ended (exit code %1)").arg(s.exitCode);
    Outcome o;
    o.figure = QStringLiteral("%1 of %2 MiB of control bytes sent with standard output unread; host %3")
                   .arg(sent).arg(messages).arg(host);
    o.details = {{"mib_sent", sent}, {"mib_meant", messages}, {"ended", s.finished},
                 {"exit_code", s.finished && !s.crashed ? s.exitCode : -1},
                 {"signal", s.finished && s.crashed ? s.exitCode : 0}};
    return o;
}

Outcome longMessage(Context& c)
{
    RawClient mallory;
    if (!claim(c, mallory))
        return {QStringLiteral("could not claim a name"), {}};
    const int bytes = 100 * 1024 * 1024 - 16;
    const qint64 started = nowMs();
    const bool sent = mallory.send(controlFrame(bytes), 30000);
    // Until the line has come (600 MiB), the host has gone, or 60 s.
    const qint64 expected = qint64(bytes) * 6;
    while (nowMs() - started < 60000 && c.alive() && c.stats().longestLine < expected)
        pause(50);
    const qint64 line = c.stats().longestLine;
    const qint64 took = nowMs() - started;
    c.hold(1000);
    Outcome o;
    o.figure = QStringLiteral("one %1 MiB message of control bytes %2; longest line read %3 MiB (%4 bytes per byte) "
                              "after %5 s")
                   .arg(bytes / (1024.0 * 1024), 0, 'f', 0)
                   .arg(sent ? QStringLiteral("sent") : QStringLiteral("cut short"))
                   .arg(line / (1024.0 * 1024), 0, 'f', 1)
                   .arg(double(line) / bytes, 0, 'f', 2)
                   .arg(took / 1000.0, 0, 'f', 1);
    o.details = {{"message_bytes", bytes}, {"sent", sent}, {"longest_line_bytes", double(line)},
                 {"seconds", took / 1000.0}};
    return o;
}

}
