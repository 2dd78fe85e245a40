// Data sessions: upload requests, slow and oversized uploads, hogs of the data budget, offers dropped early.

#include "attacks.h"

namespace zqattack {

Outcome uploadRequests(Context& c)
{
    RawClient mallory;
    if (!claim(c, mallory))
        return {QStringLiteral("could not claim a name"), {}};
    const int wanted = c.count(600);
    int accepted = 0, refused = 0;
    QList<int> ports;
    for (int i = 0; i < wanted && mallory.isOpen(); ++i)
        mallory.send({{"request_data_sending", 1}, {"client_name", kMallory}, {"data_size", 10}});
    const qint64 end = nowMs() + 3000;
    while (accepted + refused < wanted && nowMs() < end && c.alive()) {
        for (const QJsonObject& reply : mallory.receive(200)) {
            if (reply.contains(QLatin1String("accept_data_sending"))) {
                ++accepted;
                ports.append(reply.value(QLatin1String("server_port")).toInt());
            } else if (reply.contains(QLatin1String("refuse_data_request"))) {
                ++refused;
            }
        }
    }
    pause(300);
    const int pendingFds = c.stats().last.fds;
    // The last hundred data ports (the youngest, far from their 5 s wait for
    // the client) also get a connection, held open.
    std::vector<int> data;
    for (int i = qMax(0, ports.size() - 100); i < ports.size(); ++i) {
        const int fd = openConnection("127.0.0.1", quint16(ports.at(i)));
        if (fd >= 0)
            data.push_back(fd);
    }
    pause(500);
    const int connectedFds = c.stats().last.fds;
    const int connectedOpen = countOpen(data);
    c.hold(2000);
    const int connections = int(data.size());
    closeAll(data);
    const bool counted = c.alive();
    const double perRequest = counted && accepted > 0 ? double(pendingFds - c.baselineFds) / accepted : 0.0;
    const double perConnected = counted && connections > 0 ? double(connectedFds - pendingFds) / connections : 0.0;
    Outcome o;
    o.figure = QStringLiteral("%1 requests: %2 accepted, %3 refused; ").arg(wanted).arg(accepted).arg(refused)
        + (counted ? QStringLiteral("%1 descriptors per waiting data session, +%2 once connected (%3 data connections open)")
                         .arg(perRequest, 0, 'f', 2).arg(perConnected, 0, 'f', 2).arg(connectedOpen)
                   : QStringLiteral("descriptors per data session not measured, host gone"));
    o.details = {{"requests", wanted}, {"accepted", accepted}, {"refused", refused},
                 {"descriptors_waiting", pendingFds}, {"descriptors_connected", connectedFds},
                 {"descriptors_per_waiting_data_session", perRequest},
                 {"descriptors_added_by_data_connection", perConnected}};
    return o;
}

Outcome hugeDataSize(Context& c)
{
    RawClient mallory;
    if (!claim(c, mallory))
        return {QStringLiteral("could not claim a name"), {}};
    const qint64 size = 2147483647;
    mallory.send({{"request_data_sending", 1}, {"client_name", kMallory}, {"data_size", double(size)}});
    QList<QJsonObject> replies = mallory.receive(5000);
    if (replies.isEmpty())
        return {QStringLiteral("no reply to the request"), {}};
    if (!replies.first().contains(QLatin1String("accept_data_sending"))) {
        const QString reason = replies.first().value(QLatin1String("refuse_reason")).toString();
        return {QStringLiteral("request for %1 bytes refused: %2").arg(size).arg(reason), {{"refused", reason}}};
    }
    const int fd = openConnection("127.0.0.1", quint16(replies.first().value(QLatin1String("server_port")).toInt()));
    qint64 sent = 0;
    const qint64 started = nowMs();
    if (fd >= 0) {
        const std::string chunk(4 * 1024 * 1024, 'z');
        while (sent < size && nowMs() - started < 30000) {
            const qint64 want = qMin<qint64>(qint64(chunk.size()), size - sent);
            const qint64 n = sendSome(fd, chunk.data(), want, 5000);
            sent += n;
            if (n < want)
                break;
        }
        ::shutdown(fd, SHUT_WR);
    }
    const qint64 seconds = (nowMs() - started) / 1000;
    c.hold(5000);
    const bool open = fd >= 0 && stillOpen(fd);
    if (fd >= 0)
        ::close(fd);
    Outcome o;
    o.figure = QStringLiteral("data_size %1 accepted; %2 MiB sent in %3 s; data connection %4")
                   .arg(size).arg(sent / (1024 * 1024)).arg(seconds).arg(open ? "still open" : "closed");
    o.details = {{"data_size", double(size)}, {"mib_sent", double(sent) / (1024 * 1024)},
                 {"data_connection_open", open}};
    return o;
}

Outcome dataSlowloris(Context& c)
{
    RawClient mallory;
    if (!claim(c, mallory))
        return {QStringLiteral("could not claim a name"), {}};
    mallory.send({{"request_data_sending", 1}, {"client_name", kMallory}, {"data_size", 1000}});
    QList<QJsonObject> replies = mallory.receive(5000);
    if (replies.isEmpty() || !replies.first().contains(QLatin1String("accept_data_sending")))
        return {QStringLiteral("no accept to the request"), {}};
    const int fd = openConnection("127.0.0.1", quint16(replies.first().value(QLatin1String("server_port")).toInt()));
    const qint64 started = nowMs();
    int sent = 0;
    qint64 openFor = 0;
    while (fd >= 0 && nowMs() - started < 30000 && c.alive()) {
        if (!stillOpen(fd) || sendSome(fd, "x", 1) != 1)
            break;
        ++sent;
        openFor = nowMs() - started;
        const qint64 next = nowMs() + 3500;
        while (nowMs() < next && stillOpen(fd))
            pause(50);
    }
    const bool open = fd >= 0 && stillOpen(fd);
    if (open)
        openFor = nowMs() - started;
    if (fd >= 0)
        ::close(fd);
    Outcome o;
    o.figure = QStringLiteral("one byte per 3.5 s: %1 bytes sent, connection %2 after %3 s")
                   .arg(sent).arg(open ? "still open" : "closed by the host").arg(openFor / 1000.0, 0, 'f', 1);
    o.details = {{"bytes_sent", sent}, {"open_at_end", open}, {"seconds_open", openFor / 1000.0}};
    return o;
}

struct LegitRounds
{
    int rounds = 0, accepted = 0, refused = 0, offersMade = 0, offersNotMade = 0, offersReceived = 0;
    QString text() const
    {
        return QStringLiteral("legit's uploads %1 of %2 accepted (%3 refused), offers to it %4 of %2 made "
                              "(%5 not made, %6 arrived)")
            .arg(accepted).arg(rounds).arg(refused).arg(offersMade).arg(offersNotMade).arg(offersReceived);
    }
    QJsonObject json() const
    {
        return {{"rounds", rounds}, {"legit_uploads_accepted", accepted}, {"legit_uploads_refused", refused},
                {"offers_made", offersMade}, {"offers_not_made", offersNotMade}, {"offers_arrived", offersReceived}};
    }
};

LegitRounds legitRounds(Context& c, int rounds, const std::function<void()>& keepUp)
{
    // The harness's own upload, one second into the attack, is answered first
    // and not counted here.
    for (const qint64 end = nowMs() + 3000; nowMs() < end && c.alive();) {
        const Stats s = c.stats();
        if (s.uploadRequested && s.legitAccepted + s.legitRefused > 0)
            break;
        keepUp();
    }
    const Stats before = c.stats();
    LegitRounds r;
    for (int i = 0; i < rounds && c.alive(); ++i) {
        QMetaObject::invokeMethod(c.run, "startUpload", Qt::BlockingQueuedConnection);
        QMetaObject::invokeMethod(c.run, "offerToLegit", Qt::BlockingQueuedConnection);
        ++r.rounds;
        for (const qint64 next = nowMs() + 1000; nowMs() < next && c.alive();)
            keepUp();
    }
    const qint64 settle = nowMs() + 2000;
    for (;;) {
        const Stats s = c.stats();
        r.accepted = s.legitAccepted - before.legitAccepted;
        r.refused = s.legitRefused - before.legitRefused;
        r.offersMade = s.offersMade - before.offersMade;
        r.offersNotMade = s.offersNotMade - before.offersNotMade;
        r.offersReceived = s.legitOffers - before.legitOffers;
        if ((r.accepted + r.refused >= r.rounds && r.offersMade + r.offersNotMade >= r.rounds) || nowMs() > settle
            || !c.alive())
            return r;
        keepUp();
    }
}

// Replies to the attacker's upload requests, counted; the ports accepted.
void countReplies(RawClient& client, int waitMs, int* accepted, int* refused, QList<int>* ports = nullptr)
{
    for (const QJsonObject& reply : client.receive(waitMs)) {
        if (reply.contains(QLatin1String("accept_data_sending"))) {
            ++*accepted;
            if (ports)
                ports->append(reply.value(QLatin1String("server_port")).toInt());
        } else if (reply.contains(QLatin1String("refuse_data_request"))) {
            ++*refused;
        }
    }
}

Outcome dataSessionHog(Context& c)
{
    RawClient mallory;
    if (!claim(c, mallory))
        return {QStringLiteral("could not claim a name"), {}};
    // Every 100 ms another 250 requests, so that each of mallory's sessions
    // that ends (nobody connects, 5 s) is taken again at once.
    int accepted = 0, refused = 0, held = 0;
    const auto refill = [&] {
        for (int i = 0; i < 250 && mallory.isOpen(); ++i)
            mallory.send({{"request_data_sending", 1}, {"client_name", kMallory}, {"data_size", 10}});
        const qint64 until = nowMs() + 100;
        while (nowMs() < until && c.alive())
            countReplies(mallory, 20, &accepted, &refused);
    };
    for (int i = 0; i < 10; ++i)
        refill();
    held = accepted;
    const LegitRounds r = legitRounds(c, c.count(9), refill);
    Outcome o;
    o.figure = QStringLiteral("mallory %1 data sessions taken in its first second (%2 requests accepted, %3 refused "
                              "in all); %4")
                   .arg(held).arg(accepted).arg(refused).arg(r.text());
    o.details = r.json();
    o.details.insert("mallory_sessions_first_second", held);
    o.details.insert("mallory_accepted", accepted);
    o.details.insert("mallory_refused", refused);
    return o;
}

Outcome uploadBudgetHog(Context& c)
{
    RawClient mallory;
    if (!claim(c, mallory))
        return {QStringLiteral("could not claim a name"), {}};
    // Two of the largest uploads one byte array holds: together the whole
    // default budget of 4 GiB.
    const double largest = 2147483622;
    int accepted = 0, refused = 0;
    QList<int> ports;
    for (int i = 0; i < 2; ++i) {
        mallory.send({{"request_data_sending", 1}, {"client_name", kMallory}, {"data_size", largest}});
        countReplies(mallory, 3000, &accepted, &refused, &ports);
    }
    // Each trickles 110 bytes every 100 ms, just above the rate floor of
    // 1024 bytes a second.
    std::vector<int> data;
    for (int port : qAsConst(ports)) {
        const int fd = openConnection("127.0.0.1", quint16(port));
        if (fd >= 0)
            data.push_back(fd);
    }
    const std::string piece(110, 't');
    const auto trickle = [&] {
        for (int fd : data)
            sendSome(fd, piece.data(), qint64(piece.size()), 100);
        pause(100);
    };
    const LegitRounds r = legitRounds(c, c.count(9), trickle);
    const int open = countOpen(data);
    closeAll(data);
    Outcome o;
    o.figure = QStringLiteral("mallory's two uploads of %1 bytes: %2 accepted, %3 refused, %4 trickling at 1100 B/s "
                              "until the end; %5")
                   .arg(qint64(largest)).arg(accepted).arg(refused).arg(open).arg(r.text());
    o.details = r.json();
    o.details.insert("mallory_accepted", accepted);
    o.details.insert("mallory_refused", refused);
    o.details.insert("trickling_at_end", open);
    return o;
}

Outcome earlyOfferClose(Context& c)
{
    const int wanted = 5;
    int survived = 0;
    RawClient mallory;
    if (!claim(c, mallory))
        return {QStringLiteral("mallory could not claim"), {}};
    for (int i = 0; i < wanted && c.alive(); ++i) {
        QMetaObject::invokeMethod(c.run, "offerTo", Qt::QueuedConnection, Q_ARG(QString, kMallory),
                                  Q_ARG(int, 4 << 20));
        int port = 0;
        for (const qint64 end = nowMs() + 5000; port == 0 && nowMs() < end;) {
            for (const QJsonObject& frame : mallory.receive(500))
                port = frame.value(QLatin1String("server_port")).toInt();
        }
        if (port == 0)
            break;
        const int fd = openConnection("127.0.0.1", quint16(port));
        if (fd < 0)
            break;
        char some[1024];
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 3000) == 1)
            ::recv(fd, some, sizeof some, 0);
        linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
        pause(500);
        if (c.alive())
            ++survived;
    }
    c.hold(500);
    Outcome o;
    o.figure = QStringLiteral("QT_FATAL_CRITICALS=1: %1 of %2 offers reset early survived").arg(survived).arg(wanted);
    o.details = {{"offers_reset", wanted}, {"survived", survived}};
    return o;
}

// Relays one connection from a port of its own to `target`, in a thread of
// its own; once armed, it flips the last byte of the next chunk the client
// sends, so that the TLS record in it fails its integrity check.

}
