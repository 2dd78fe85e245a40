// bench_scale: many clients online at once. The library runs in this
// process's main thread; a plain-socket thread opens N control connections
// at once and sends one heartbeat on each. Then every client sends messages
// that the host echoes with ISendMessage, first one at a time, then 16
// outstanding, and at last all clients close at once. Prints one JSON line:
// the time from the first connect until the Nth OnClientOnline, the server's
// RSS, virtual size and thread count per online client (over the figures
// before the first connection), the time per round trip in both modes, the
// time from the clients' close until the last OnClientOffline, and the
// kernel's slab and kernel stacks (/proc/meminfo) per client while they are
// online (the slab of both ends of each connection).
//   bench_scale --clients N|max [--stack-kib K] [--messages M] [--dispatcher epoll|unix|glib]
//     max: as many clients as the descriptor's hard limit allows;
//     K = 0: the system's default stack; M: round trips per client and mode
//     (default: about 100000 in all, at least 20 per client)
#include "rawframe.h"
#include "eventdispatcherchoice.h"
#include "server/qnetserver.h"
#include "servertestaccess.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QStringList>
#include <QtCore/QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// A field stays 0 when the status file cannot be opened or lacks its line. main takes one snapshot
// before the first connection and one while the clients are online, and divides the differences by
// the client count.
struct ProcStatus
{
    qint64 rssKiB = 0;
    qint64 vmKiB = 0;
    int threads = 0;
};

ProcStatus readStatus()
{
    ProcStatus status;
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return status;
    for (const QByteArray& line : file.readAll().split('\n')) {
        // simplified() turns tabs and padding into single blanks, so a line such as "VmRSS:   5120
        // kB" splits into the name, 5120 and the unit, and parts[1] is the number.
        const QList<QByteArray> parts = line.simplified().split(' ');
        if (parts.size() < 2)
            continue;
        if (parts[0] == "VmRSS:")
            status.rssKiB = parts[1].toLongLong();
        else if (parts[0] == "VmSize:")
            status.vmKiB = parts[1].toLongLong();
        else if (parts[0] == "Threads:")
            status.threads = parts[1].toInt();
    }
    return status;
}

// A figure of /proc/meminfo ("Slab:", "KernelStack:"), in KiB: system-wide,
// so only a rough figure while other programs run.
qint64 readMeminfoKiB(const QByteArray& key)
{
    QFile file(QStringLiteral("/proc/meminfo"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> parts = line.simplified().split(' ');
        // The key is compared whole, with its colon, so a longer name that merely starts the same
        // does not match. A missing key yields 0, like an unreadable file.
        if (parts.size() >= 2 && parts[0] == key)
            return parts[1].toLongLong();
    }
    return 0;
}

// Both threads stamp with this monotonic clock, which is why main can subtract the crowd's closing
// time from the host's last offline time.
qint64 steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Connects every client at once (non-blocking), sends its heartbeat as soon
// as its connection is up, runs the round trips it is asked for, then holds
// the connections until told to close.
class ClientCrowd
{
public:
    ClientCrowd(int count, quint16 port, int messages) : m_count(count), m_port(port), m_messages(messages) {}

    // The thread works on this object, so the object must outlive it. join() has to come before
    // destruction, because destroying a std::thread that is still joinable terminates the program.
    void start() { m_thread = std::thread([this] { run(); }); }
    // Only sets a flag. run() sees it within about 50 ms while connecting and about 2 ms while
    // idle, but roundTrips() does not look at it, so a round in progress finishes first.
    void closeAll() { m_close.store(true); }
    void join() { m_thread.join(); }
    bool failed() const { return m_failed.load(); }
    // Runs one round of round trips with `depth` messages outstanding per
    // client; roundTripsDone() counts the finished rounds.
    void startRoundTrips(int depth) { m_depth.store(depth); }
    // The duration is stored before this count rises, so a reader that sees the new count also
    // reads the time of that round.
    int roundTripsDone() const { return m_roundsDone.load(); }
    qint64 roundTripNs() const { return m_roundTripNs.load(); }
    // steady_clock time at which the first connection was closed.
    qint64 closeStartNs() const { return m_closeStartNs.load(); }

private:
    void run()
    {
        const int ep = ::epoll_create1(0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(m_port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < m_count; ++i) {
            // A non-blocking socket lets connect() return at once with EINPROGRESS, so the loop
            // starts the next connection without waiting for this one.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (fd < 0) {
                std::fprintf(stderr, "socket: %s\n", std::strerror(errno));
                m_failed.store(true);
                // The sockets opened so far stay in m_fds; they still get their heartbeats and are
                // closed at the end. The failure flag ends main's wait early.
                break;
            }
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
                std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
                m_failed.store(true);
                ::close(fd);
                break;
            }
            epoll_event ev{};
            // Writability reports the end of a pending connect, whether it succeeded or not.
            ev.events = EPOLLOUT;
            // The event carries the client's index instead of its descriptor, since the index
            // gives both the slot in m_fds and the client's name. The two stay in step because the
            // loop stops at the first failure.
            ev.data.u32 = uint32_t(i);
            ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
            m_fds.push_back(fd);
        }
        int pending = int(m_fds.size());
        std::vector<epoll_event> events(1024);
        while (pending > 0 && !m_close.load()) {
            const int n = ::epoll_wait(ep, events.data(), int(events.size()), 50);
            for (int e = 0; e < n; ++e) {
                const int i = int(events[size_t(e)].data.u32);
                const int fd = m_fds[size_t(i)];
                // SO_ERROR holds the result of the connect, 0 for success. The descriptor then
                // leaves the epoll set: a connected, idle socket remains writable and would be
                // reported again by each wait.
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                --pending;
                const std::string frame = rawHeartbeatFrame(i);
                // A partial send counts as a failure, as nothing here would send the rest.
                // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE
                // that would end the process.
                if (err != 0 || ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) {
                    std::fprintf(stderr, "client %d: %s\n", i, std::strerror(err ? err : errno));
                    m_failed.store(true);
                }
            }
        }
        while (!m_close.load()) {
            // exchange(0) takes a request and clears it in one step, so one call of
            // startRoundTrips() leads to one round.
            const int depth = m_depth.exchange(0);
            if (depth > 0) {
                if (!roundTrips(ep, depth))
                    m_failed.store(true);
                // Failed rounds count too, otherwise main would wait out its full timeout; it
                // learns of the failure from failed().
                m_roundsDone.fetch_add(1);
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // The stamp is taken before the first close, so the offline time covers closing the whole
        // crowd.
        m_closeStartNs.store(steadyNs());
        for (int fd : m_fds)
            ::close(fd);
        ::close(ep);
    }

    // Every client keeps `depth` messages outstanding until it has had
    // m_messages replies; measures from the first send to the last reply.
    bool roundTrips(int ep, int depth)
    {
        const size_t count = m_fds.size();
        std::vector<std::string> frames(count);
        std::vector<int> sent(count, 0);
        std::vector<int> received(count, 0);
        std::vector<std::string> input(count);
        for (size_t i = 0; i < count; ++i) {
            // Each client's frame is built once, before the clock starts, and repeated for all its
            // messages. Replies are counted, not compared, so the constant seq does no harm to the
            // measurement.
            frames[i] = rawFrame("{\"client_name\":\"" + rawClientName(int(i)) + "\",\"seq\":1}");
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u32 = uint32_t(i);
            ::epoll_ctl(ep, EPOLL_CTL_ADD, m_fds[i], &ev);
        }
        // Tops the client up to its window and joins the new frames into one send. With depth 16
        // and 20 messages, the first call sends 16; after 3 replies 13 are outstanding, so it
        // sends 3 more, and after the next reply the last one. A partial send returns false and
        // ends the round.
        auto sendSome = [&](size_t i) {
            std::string out;
            while (sent[i] < m_messages && sent[i] - received[i] < depth) {
                out += frames[i];
                ++sent[i];
            }
            return out.empty() || ::send(m_fds[i], out.data(), out.size(), MSG_NOSIGNAL) == ssize_t(out.size());
        };
        const qint64 start = steadyNs();
        bool ok = true;
        for (size_t i = 0; i < count && ok; ++i)
            ok = sendSome(i);
        size_t finished = 0;
        std::vector<epoll_event> events(1024);
        std::vector<char> buffer(65536);
        qint64 lastProgress = steadyNs();
        while (ok && finished < count) {
            const int n = ::epoll_wait(ep, events.data(), int(events.size()), 100);
            // The 100 ms wait timeout gives this check a chance to run. The round is given up when
            // no client has received anything for 30 seconds.
            if (n == 0 && steadyNs() - lastProgress > qint64(30) * 1000000000) {
                std::fprintf(stderr, "round trips stalled: %zu of %zu clients done\n", finished, count);
                ok = false;
            }
            for (int e = 0; e < n && ok; ++e) {
                const size_t i = events[size_t(e)].data.u32;
                const ssize_t got = ::recv(m_fds[i], buffer.data(), buffer.size(), 0);
                // Nothing is lost by moving on: epoll is level-triggered here and reports the
                // socket again while it has data.
                if (got < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                if (got <= 0) {
                    std::fprintf(stderr, "client %zu: connection lost during the round trips\n", i);
                    ok = false;
                    break;
                }
                lastProgress = steadyNs();
                std::string& in = input[i];
                // TCP keeps no message borders, so one read may hold several replies or part of
                // one. The incomplete rest waits in input[i] for the next read.
                in.append(buffer.data(), size_t(got));
                size_t pos = 0;
                while (in.size() - pos >= 8) {
                    const auto* h = reinterpret_cast<const unsigned char*>(in.data() + pos);
                    // Bytes 4 to 7 of the 8-byte header are the body length, high byte first: 00
                    // 00 01 2C is 300, so the frame takes 308 bytes.
                    const size_t length = (size_t(h[4]) << 24) | (size_t(h[5]) << 16) | (size_t(h[6]) << 8) | h[7];
                    if (in.size() - pos < 8 + length)
                        break;
                    pos += 8 + length;
                    // Testing for equality counts a client as finished once, even if further
                    // replies should follow.
                    if (++received[i] == m_messages)
                        ++finished;
                }
                // Parsed frames are removed together after the loop, so the remaining bytes move
                // once per read and not once per frame.
                in.erase(0, pos);
                ok = sendSome(i);
            }
        }
        // Stored for a failed round as well, and before run() raises the round count.
        m_roundTripNs.store(steadyNs() - start);
        // The next round adds the same descriptors again, and EPOLL_CTL_ADD fails for one that is
        // still registered.
        for (int fd : m_fds)
            ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        return ok;
    }

    int m_count;
    quint16 m_port;
    int m_messages;
    // Touched only by the crowd's thread; the position is the client's number.
    std::vector<int> m_fds;
    std::thread m_thread;
    // From here on the members are atomic because main and the crowd's thread both use them while
    // the thread runs. In m_depth, 0 means that no round is requested.
    std::atomic<bool> m_close{false};
    std::atomic<bool> m_failed{false};
    std::atomic<int> m_depth{0};
    std::atomic<int> m_roundsDone{0};
    std::atomic<qint64> m_roundTripNs{0};
    std::atomic<qint64> m_closeStartNs{0};
};

// The counters are plain integers: the callbacks have to run in the main thread, inside
// waitUntil(), which reads them between two passes of the event loop.
class CountingHost : public INetServerNotify
{
public:
    void OnMessage(const QString& clientName, QSharedPointer<ZQ_PROTOCOL_MESSAGE> message) override
    {
        server->ISendMessage(clientName, *message);
    }
    void OnDataReceived(const QString&, QSharedPointer<ZQ_PROTOCOL_MESSAGE>, QSharedPointer<QByteArray>) override {}
    void OnDataSendEnd() override {}
    void OnClientOnline(const QString&) override
    {
        // The equality holds for one call only, so later arrivals do not overwrite the time of the
        // last expected client.
        if (++online == target)
            allOnlineNs = clock.nsecsElapsed();
    }
    void OnClientOffline(const ClientInfo&) override
    {
        ++offline;
        // Overwritten by each call, so the value left at the end belongs to the last client that
        // went offline.
        lastOfflineNs = steadyNs();
    }

    // Set by main after Lib_NetServer_Init, which itself needs the host's address, and before the
    // server starts, because OnMessage uses it unchecked.
    INetServer* server = nullptr;
    QElapsedTimer clock;
    int target = 0;
    int online = 0;
    int offline = 0;
    qint64 allOnlineNs = -1;
    qint64 lastOfflineNs = 0;
};

// Every connection logs at debug level and every close by the crowd as a
// socket error; only the count is kept.
int g_logLines = 0;
void countingHandler(QtMsgType, const QMessageLogContext&, const QString&)
{
    ++g_logLines;
}

// There is no app.exec() in this program, so the server gets to work only while this function
// turns the event loop. The condition is tested first, and the timeout only between passes, so a
// slow pass can overrun it.
bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Descriptors this process needs: both ends of every connection and some room.
rlim_t descriptorsFor(int clients)
{
    // For 100 clients this gives 456.
    return rlim_t(clients) * 2 + 256;
}

}

int main(int argc, char** argv)
{
    EventDispatcherChoice::Kind dispatcher = EventDispatcherChoice::platformDefault();
    if (!EventDispatcherChoice::installChosen(argc, argv, &dispatcher))
        return 2;
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(countingHandler);
    int clients = 100;
    bool most = false;
    int stackKiB = 0;
    int messages = 0;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--clients")) {
            most = args[i + 1] == QLatin1String("max");
            clients = args[i + 1].toInt();
        } else if (args[i] == QLatin1String("--stack-kib")) {
            stackKiB = args[i + 1].toInt();
        } else if (args[i] == QLatin1String("--messages")) {
            messages = args[i + 1].toInt();
        }
    }

    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (most) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
        ::getrlimit(RLIMIT_NOFILE, &lim);
        clients = int(qMin<rlim_t>((lim.rlim_cur - 256) / 2, 99999));
    }
    const rlim_t need = descriptorsFor(clients);
    if (lim.rlim_cur < need) {
        lim.rlim_cur = std::min(need, lim.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur < need) {
        std::fprintf(stderr, "RLIMIT_NOFILE %llu is below the %llu needed\n",
                     (unsigned long long)lim.rlim_cur, (unsigned long long)need);
        return 1;
    }
    if (messages <= 0)
        messages = qMax(20, 100000 / qMax(1, clients));

    QJsonArray names;
    for (int i = 0; i < clients; ++i)
        names.append(QString::fromStdString(rawClientName(i)));
    QJsonObject config;
    config.insert(QStringLiteral("users"), names);
    config.insert(QStringLiteral("ip"), QStringLiteral("127.0.0.1"));
    config.insert(QStringLiteral("port"), 0);
    const QByteArray text = QJsonDocument(config).toJson(QJsonDocument::Compact);

    CountingHost host;
    host.target = clients;
    NET_SERVER_INIT init{&host, text.constData()};
    INetServer* server = Lib_NetServer_Init(&init);
    host.server = server;
    QNetTcpServer& control = static_cast<QNetServer*>(server)->controlServer();
    ServerTestAccess::setSessionStackSize(control, uint(stackKiB) * 1024u);
    server->IStartServer();
    if (server->IIsStopped())
        return 1;
    const quint16 port = control.serverPort();

    QCoreApplication::processEvents();
    const ProcStatus before = readStatus();
    const qint64 slabBefore = readMeminfoKiB("Slab:");
    const qint64 stackBefore = readMeminfoKiB("KernelStack:");

    ClientCrowd crowd(clients, port, messages);
    host.clock.start();
    crowd.start();
    const bool allOnline = waitUntil([&] { return host.online >= clients || crowd.failed(); }, 120000);
    const ProcStatus after = readStatus();
    const qint64 slabAfter = readMeminfoKiB("Slab:");
    const qint64 stackAfter = readMeminfoKiB("KernelStack:");

    double oneNs = -1;
    double pipelinedNs = -1;
    if (allOnline && !crowd.failed()) {
        const int depths[] = {1, 16};
        double* results[] = {&oneNs, &pipelinedNs};
        for (int round = 0; round < 2; ++round) {
            crowd.startRoundTrips(depths[round]);
            if (!waitUntil([&] { return crowd.roundTripsDone() > round; }, 300000))
                break;
            *results[round] = double(crowd.roundTripNs()) / (double(clients) * messages);
        }
    }

    crowd.closeAll();
    const bool allOffline = waitUntil([&] { return host.offline >= host.online; }, 300000);
    crowd.join();
    const double offlineMs = double(host.lastOfflineNs - crowd.closeStartNs()) / 1e6;
    waitUntil([&] { return control.sessions().isEmpty(); }, 10000);
    Lib_NetServer_Free(server);

    if (!allOnline || crowd.failed() || host.online != clients) {
        std::fprintf(stderr, "only %d of %d clients came online, or the round trips failed\n",
                     host.online, clients);
        return 1;
    }
    std::printf("{\"dispatcher\":\"%s\",\"clients\":%d,\"stack_kib\":%d,\"online_ms\":%.1f,\"online_us_per_client\":%.2f,"
                "\"offline_ms\":%.1f,\"offline_us_per_client\":%.2f,"
                "\"messages_per_client\":%d,\"one_at_a_time_us\":%.3f,\"pipelined_us\":%.3f,"
                "\"rss_kib_per_client\":%.2f,\"vm_kib_per_client\":%.1f,\"slab_kib_per_client\":%.2f,"
                "\"kernel_stack_kib_per_client\":%.2f,"
                "\"threads\":%d,\"threads_before\":%d,\"rss_mib\":%.1f,"
                "\"rss_mib_before\":%.1f,\"all_offline\":%s}\n",
                qPrintable(EventDispatcherChoice::name(dispatcher)), clients, stackKiB, double(host.allOnlineNs) / 1e6, double(host.allOnlineNs) / 1e3 / clients,
                offlineMs, offlineMs * 1e3 / clients, messages, oneNs / 1e3, pipelinedNs / 1e3,
                double(after.rssKiB - before.rssKiB) / clients, double(after.vmKiB - before.vmKiB) / clients,
                double(slabAfter - slabBefore) / clients, double(stackAfter - stackBefore) / clients,
                after.threads, before.threads, double(after.rssKiB) / 1024.0, double(before.rssKiB) / 1024.0,
                allOffline ? "true" : "false");
    return allOffline ? 0 : 1;
}
