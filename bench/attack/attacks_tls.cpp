// TLS: peer errors, strangers and crowds on the data ports, idle and half-sent ClientHellos.

#include "attacks.h"

namespace zqattack {

class FlippingRelay
{
public:
    explicit FlippingRelay(quint16 target)
        : m_target(target)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        socklen_t length = sizeof address;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_listen, 1) != 0
            || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~FlippingRelay()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listen >= 0)
            ::close(m_listen);
    }
    quint16 port() const { return m_port; }
    void arm() { m_armed = true; }
    bool flipped() const { return m_flipped; }

private:
    void run()
    {
        pollfd p{m_listen, POLLIN, 0};
        while (!m_stop && ::poll(&p, 1, 100) == 0) {
        }
        if (m_stop)
            return;
        const int client = ::accept(m_listen, nullptr, nullptr);
        const int upstream = openConnection("127.0.0.1", m_target);
        if (client >= 0 && upstream >= 0) {
            char chunk[65536];
            while (!m_stop) {
                pollfd both[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
                if (::poll(both, 2, 100) <= 0)
                    continue;
                if (both[0].revents) {
                    const ssize_t n = ::recv(client, chunk, sizeof chunk, MSG_DONTWAIT);
                    if (n <= 0)
                        break;
                    if (m_armed.exchange(false)) {
                        chunk[n - 1] = char(chunk[n - 1] ^ 0x5a);
                        m_flipped = true;
                    }
                    sendSome(upstream, chunk, n);
                }
                if (both[1].revents) {
                    const ssize_t n = ::recv(upstream, chunk, sizeof chunk, MSG_DONTWAIT);
                    if (n <= 0)
                        break;
                    sendSome(client, chunk, n);
                }
            }
        }
        if (client >= 0)
            ::close(client);
        if (upstream >= 0)
            ::close(upstream);
    }

    quint16 m_target;
    int m_listen = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_armed{false}, m_flipped{false}, m_stop{false};
    std::thread m_thread;
};

// A TLS host under QT_FATAL_CRITICALS=1: three TLS 1.2 renegotiation
// requests (openssl s_client's "R"), then three connections whose first
// record after the handshake arrives with a byte flipped.
Outcome tlsPeerErrors(Context& c)
{
    int renegotiations = 0, corrupted = 0, survived = 0;
    for (int i = 0; i < 3 && c.alive(); ++i) {
        QProcess client;
        client.start(QStringLiteral("openssl"), {"s_client", "-connect", QStringLiteral("127.0.0.1:%1").arg(c.port),
                                                 "-tls1_2", "-legacy_renegotiation"});
        if (!client.waitForStarted(5000))
            break;
        QByteArray said;
        for (const qint64 end = nowMs() + 5000; !said.contains("Verify return code") && nowMs() < end
                                                && client.state() == QProcess::Running;) {
            client.waitForReadyRead(100);
            said += client.readAllStandardOutput();
        }
        if (said.contains("Verify return code")) {
            client.write("R\n");
            client.waitForBytesWritten(1000);
            ++renegotiations;
        }
        if (!client.waitForFinished(5000)) {
            client.kill();
            client.waitForFinished(2000);
        }
        pause(300);
        if (c.alive())
            ++survived;
    }
#if QT_CONFIG(ssl)
    for (int i = 0; i < 3 && c.alive(); ++i) {
        FlippingRelay relay(c.port);
        QSslSocket mallory;
        mallory.setPeerVerifyMode(QSslSocket::VerifyNone);
        mallory.connectToHostEncrypted(QStringLiteral("127.0.0.1"), relay.port());
        if (!mallory.waitForEncrypted(5000))
            break;
        relay.arm();
        const std::string frame = heartbeatOf(kMallory);
        mallory.write(frame.data(), qint64(frame.size()));
        mallory.waitForBytesWritten(2000);
        mallory.waitForDisconnected(3000);
        corrupted += relay.flipped() ? 1 : 0;
        pause(300);
        if (c.alive())
            ++survived;
    }
#endif
    c.hold(500);
    Outcome o;
    o.figure = QStringLiteral("QT_FATAL_CRITICALS=1: %1 renegotiation requests and %2 corrupted records, "
                              "the host alive after %3 of 6")
                   .arg(renegotiations).arg(corrupted).arg(survived);
    o.details = {{"renegotiations", renegotiations}, {"corrupted_records", corrupted}, {"survived", survived}};
    return o;
}

// A claimed client of the attacker's own, over TLS.
bool claimTls(Context& c, TlsClient& client)
{
    if (!client.connectTo(c.port))
        return false;
    const int before = c.stats().online.value(kMallory);
    client.send({{"heartbeat", 1}, {"client_name", kMallory}, {"client_ip", "127.0.0.1"}, {"server_ip", "127.0.0.1"}});
    const qint64 end = nowMs() + 10000;
    while (nowMs() < end && c.stats().online.value(kMallory) == before)
        pause(10);
    return c.stats().online.value(kMallory) > before;
}

// A claimed client asks for uploads; on each data port it is given, a peer
// from 127.0.0.2 makes a TLS handshake before the client's own connection.
Outcome tlsDataStranger(Context& c)
{
    TlsClient mallory;
    if (!claimTls(c, mallory))
        return {QStringLiteral("could not claim a name"), {}};
    const int wanted = c.count(20);
    int announced = 0, handshakes = 0, closed = 0, delivered = 0;
    for (int i = 0; i < wanted && c.alive(); ++i) {
        mallory.send({{"request_data_sending", 1}, {"client_name", kMallory}, {"data_size", 10}});
        const QJsonObject reply = mallory.nextFrame(10000);
        if (!reply.contains(QLatin1String("accept_data_sending")))
            continue;
        ++announced;
        const quint16 port = quint16(reply.value(QLatin1String("server_port")).toInt());
        TlsClient stranger("127.0.0.2");
        if (stranger.connectTo(port))
            ++handshakes;
        if (stranger.waitClosed(10000))
            ++closed;
        TlsClient own;
        if (own.connectTo(port)) {
            own.write(QByteArray(10, 'm'));
            delivered += own.waitClosed(10000) ? 1 : 0;
        }
    }
    Outcome o;
    o.figure = QStringLiteral("%1 data ports announced: %2 TLS handshakes from 127.0.0.2 completed, %3 strangers closed, "
                              "%4 of the client's own uploads closed by the server")
                   .arg(announced).arg(handshakes).arg(closed).arg(delivered);
    o.details = {{"announced", announced}, {"stranger_handshakes", handshakes}, {"strangers_closed", closed},
                 {"own_uploads_closed", delivered}};
    return o;
}

// The legitimate client asks for an upload one second in and connects to
// its data port (the first one) 300 ms after the answer. Meanwhile 16
// connections from 127.0.0.2 wait at that port without a word.
Outcome tlsDataCrowd(Context& c)
{
    const int wanted = 16;
    std::vector<int> fds;
    const qint64 end = nowMs() + 4000;
    while (fds.empty() && nowMs() < end && c.alive()) {
        const int fd = openConnection("127.0.0.1", c.dataPort, 200, "127.0.0.2");
        if (fd >= 0)
            fds.push_back(fd);
        else
            pause(2);
    }
    while (!fds.empty() && int(fds.size()) < wanted) {
        const int fd = openConnection("127.0.0.1", c.dataPort, 200, "127.0.0.2");
        if (fd < 0)
            break;
        fds.push_back(fd);
    }
    const int connected = int(fds.size());
    pause(200);
    const int openSoon = countOpen(fds);
    const qint64 wait = nowMs() + 5000;
    while (nowMs() < wait && c.alive() && !c.stats().uploadDone)
        pause(20);
    const Stats s = c.stats();
    closeAll(fds);
    Outcome o;
    o.figure = QStringLiteral("%1 silent connections from 127.0.0.2 to the client's data port, %2 still open after 0.2 s; "
                              "the client's upload %3")
                   .arg(connected).arg(openSoon)
                   .arg(s.uploadDone ? QStringLiteral("arrived") : QStringLiteral("lost"));
    o.details = {{"connected", connected}, {"open_after_200ms", openSoon}, {"upload_arrived", s.uploadDone}};
    return o;
}

// A claimed connection that never reads what the server sends it.

// The first 9 bytes of a ClientHello: a handshake record of 4 bytes (TLS
// lets a handshake message span records) holding a handshake header that
// announces 131396 bytes, the most OpenSSL takes for a ClientHello.
const unsigned char kPartialHello[9] = {0x16, 0x03, 0x01, 0x00, 0x04, 0x01, 0x02, 0x01, 0x44};

// The whole ClientHello Qt's own client sends, taken from a plain listener.
QByteArray capturedClientHello()
{
    QTcpServer listener;
    if (!listener.listen(QHostAddress::LocalHost, 0))
        return QByteArray();
    QSslSocket client;
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), listener.serverPort());
    QByteArray hello;
    QTcpSocket* accepted = nullptr;
    const qint64 end = nowMs() + 10000;
    while (nowMs() < end) {
        client.waitForEncrypted(20);
        if (!accepted && listener.waitForNewConnection(20))
            accepted = listener.nextPendingConnection();
        if (accepted && accepted->waitForReadyRead(20))
            hello += accepted->readAll();
        if (hello.size() >= 9) {
            const auto* h = reinterpret_cast<const uchar*>(hello.constData());
            if (hello.size() >= 9 + ((int(h[6]) << 16) | (int(h[7]) << 8) | int(h[8])))
                return hello;
        }
    }
    return QByteArray();
}

// Connections to the TLS port that stop after what their opening sends.
struct TlsCrowd
{
    int failed = 0, open = 0;
    qint64 rssBeforeKb = 0, rssKb = 0;
};

TlsCrowd tlsCrowd(Context& c, int wanted, TlsOpening opening, const QByteArray& hello, std::vector<int>& fds)
{
    TlsCrowd crowd;
    crowd.rssBeforeKb = c.stats().last.rssKb;
    const qint64 end = nowMs() + 30000;
    for (int i = 0; i < wanted && nowMs() < end; ++i) {
        const int fd = openConnection("127.0.0.1", c.port);
        if (fd < 0) {
            ++crowd.failed;
            continue;
        }
        fds.push_back(fd);
        if (opening == TlsOpening::PartialHello)
            sendSome(fd, reinterpret_cast<const char*>(kPartialHello), sizeof kPartialHello, 100);
        else if (opening == TlsOpening::WholeHello)
            sendSome(fd, hello.constData(), hello.size(), 100);
    }
    return crowd;
}

Outcome tlsConnections(Context& c, TlsOpening opening)
{
    const QByteArray hello = opening == TlsOpening::WholeHello ? capturedClientHello() : QByteArray();
    if (opening == TlsOpening::WholeHello && hello.isEmpty())
        return {QStringLiteral("could not capture a ClientHello"), {}};
    // The whole hellos stay below what the default budget holds of them.
    const int wanted = c.count(opening == TlsOpening::WholeHello ? 600 : 10000);
    std::vector<int> fds;
    TlsCrowd crowd = tlsCrowd(c, wanted, opening, hello, fds);
    c.hold(5000);
    crowd.open = countOpen(fds);
    crowd.rssKb = c.stats().last.rssKb;
    closeAll(fds);
    c.hold(1000);
    // Those the host closed hold nothing.
    const double perConnection = double(crowd.rssKb - crowd.rssBeforeKb) / qMax(1, crowd.open);
    QString what;
    if (opening == TlsOpening::PartialHello)
        what = QStringLiteral(", 9 bytes of a 131396-byte ClientHello each");
    else if (opening == TlsOpening::WholeHello)
        what = QStringLiteral(", a whole %1-byte ClientHello each and then nothing").arg(hello.size());
    else
        what = QStringLiteral(" to the TLS port, idle");
    Outcome o;
    o.figure = QStringLiteral("%1 connections%2: %3 refused at connect, %4 still open after 5 s; RSS %5 MiB with "
                              "them open (%6 KiB for each one open, over the %7 MiB before)")
                   .arg(wanted).arg(what).arg(crowd.failed).arg(crowd.open).arg(crowd.rssKb / 1024)
                   .arg(perConnection, 0, 'f', 1).arg(crowd.rssBeforeKb / 1024);
    o.details = {{"connections", wanted}, {"refused", crowd.failed}, {"open_at_end", crowd.open},
                 {"rss_mib_open", crowd.rssKb / 1024.0}, {"rss_mib_before", crowd.rssBeforeKb / 1024.0},
                 {"kib_per_connection", perConnection}, {"hello_bytes", hello.size()}};
    return o;
}

// 400 silent connections and 400 that sent the first 9 bytes of a
// ClientHello, all left open; then a TLS client connects and claims a name.
// Before, each of them took a handshake's share of the unclaimed budget
// from the accept, and past about 315 every newcomer was closed at once.
Outcome tlsLockout(Context& c)
{
    std::vector<int> fds;
    const int silent = c.count(400), partial = c.count(400);
    const TlsCrowd a = tlsCrowd(c, silent, TlsOpening::Idle, QByteArray(), fds);
    const TlsCrowd b = tlsCrowd(c, partial, TlsOpening::PartialHello, QByteArray(), fds);
    c.hold(1000);
    const qint64 started = nowMs();
    TlsClient mallory;
    const bool claimed = claimTls(c, mallory);
    const qint64 took = nowMs() - started;
    const int open = countOpen(fds);
    closeAll(fds);
    c.hold(500);
    Outcome o;
    o.figure = QStringLiteral("%1 silent and %2 partial-hello connections (%3 refused at connect, %4 still open): "
                              "a TLS client %5 in %6 ms")
                   .arg(silent).arg(partial).arg(a.failed + b.failed).arg(open)
                   .arg(claimed ? QStringLiteral("claimed a name") : QStringLiteral("could not claim a name"))
                   .arg(took);
    o.details = {{"silent", silent}, {"partial_hello", partial}, {"refused", a.failed + b.failed},
                 {"open_at_claim", open}, {"claimed", claimed}, {"ms_to_claim", double(took)},
                 {"claimed_within_1s", claimed && took <= 1000}};
    return o;
}

// ---- Decoding costs: duplicate keys, nested arrays ---------------------------

// The host's CPU time (user + system) so far, in seconds; -1 if unknown.

}
