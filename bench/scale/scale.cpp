// bench_scale: many clients online at once. The library runs in this
// process's main thread; a plain-socket thread opens N control connections
// at once and sends one heartbeat on each. Prints one JSON line: the time
// from the first connect until the Nth OnClientOnline, and the server's RSS,
// virtual size and thread count per online client (over the figures before
// the first connection).
//   bench_scale --clients N [--stack-kib K]   (K = 0: the system's default stack)
#include "rawframe.h"
#include "server/qnetserver.h"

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

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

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

// Connects every client at once (non-blocking), sends its heartbeat as soon
// as its connection is up, then holds the connections until told to close.
class ClientCrowd
{
public:
    ClientCrowd(int count, quint16 port) : m_count(count), m_port(port) {}

    void start() { m_thread = std::thread([this] { run(); }); }
    void closeAll() { m_close.store(true); }
    void join() { m_thread.join(); }
    bool failed() const { return m_failed.load(); }

private:
    void run()
    {
        const int ep = ::epoll_create1(0);
        std::vector<int> fds;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(m_port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < m_count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (fd < 0) {
                std::fprintf(stderr, "socket: %s\n", std::strerror(errno));
                m_failed.store(true);
                break;
            }
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
                std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
                m_failed.store(true);
                ::close(fd);
                break;
            }
            epoll_event ev{};
            ev.events = EPOLLOUT;
            ev.data.u32 = uint32_t(i);
            ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
            fds.push_back(fd);
        }
        int pending = int(fds.size());
        std::vector<epoll_event> events(1024);
        while (pending > 0 && !m_close.load()) {
            const int n = ::epoll_wait(ep, events.data(), int(events.size()), 50);
            for (int e = 0; e < n; ++e) {
                const int i = int(events[size_t(e)].data.u32);
                const int fd = fds[size_t(i)];
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                --pending;
                const std::string frame = rawHeartbeatFrame(i);
                if (err != 0 || ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) {
                    std::fprintf(stderr, "client %d: %s\n", i, std::strerror(err ? err : errno));
                    m_failed.store(true);
                }
            }
        }
        while (!m_close.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (int fd : fds)
            ::close(fd);
        ::close(ep);
    }

    int m_count;
    quint16 m_port;
    std::thread m_thread;
    std::atomic<bool> m_close{false};
    std::atomic<bool> m_failed{false};
};

class CountingHost : public INetServerNotify
{
public:
    void OnMessage(const QString&, QSharedPointer<ZQ_PROTOCOL_MESSAGE>) override {}
    void OnDataReceived(const QString&, QSharedPointer<ZQ_PROTOCOL_MESSAGE>, QSharedPointer<QByteArray>) override {}
    void OnDataSendEnd() override {}
    void OnClientOnline(const QString&) override
    {
        if (++online == target)
            allOnlineNs = clock.nsecsElapsed();
    }
    void OnClientOffline(const ClientInfo&) override { ++offline; }

    QElapsedTimer clock;
    int target = 0;
    int online = 0;
    int offline = 0;
    qint64 allOnlineNs = -1;
};

// Every connection logs at debug level and every close by the crowd as a
// socket error; only the count is kept.
int g_logLines = 0;
void countingHandler(QtMsgType, const QMessageLogContext&, const QString&)
{
    ++g_logLines;
}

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

}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(countingHandler);
    int clients = 100;
    int stackKiB = 0;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--clients"))
            clients = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--stack-kib"))
            stackKiB = args[i + 1].toInt();
    }

    // Two descriptors per client in this process (both ends), one event
    // loop wake-up descriptor per session thread, and some room.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    const rlim_t need = rlim_t(clients) * 3 + 256;
    if (lim.rlim_cur < need) {
        lim.rlim_cur = std::min(need, lim.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur < need) {
        std::fprintf(stderr, "RLIMIT_NOFILE %llu is below the %llu needed\n",
                     (unsigned long long)lim.rlim_cur, (unsigned long long)need);
        return 1;
    }

    QJsonArray names;
    for (int i = 0; i < clients; ++i)
        names.append(QString::asprintf("c%05d", i));
    QJsonObject config;
    config.insert(QStringLiteral("users"), names);
    config.insert(QStringLiteral("ip"), QStringLiteral("127.0.0.1"));
    config.insert(QStringLiteral("port"), 0);
    const QByteArray text = QJsonDocument(config).toJson(QJsonDocument::Compact);

    CountingHost host;
    host.target = clients;
    NET_SERVER_INIT init{&host, text.constData()};
    INetServer* server = Lib_NetServer_Init(&init);
    QNetTcpServer& control = static_cast<QNetServer*>(server)->controlServer();
    control.setSessionStackSize(uint(stackKiB) * 1024u);
    server->IStartServer();
    if (server->IIsStopped())
        return 1;
    const quint16 port = control.serverPort();

    QCoreApplication::processEvents();
    const ProcStatus before = readStatus();

    ClientCrowd crowd(clients, port);
    host.clock.start();
    crowd.start();
    const bool allOnline = waitUntil([&] { return host.online >= clients || crowd.failed(); }, 60000);
    const ProcStatus after = readStatus();

    crowd.closeAll();
    crowd.join();
    const bool allOffline = waitUntil([&] { return host.offline >= host.online; }, 60000);
    waitUntil([&] { return control.sessions().isEmpty(); }, 10000);
    Lib_NetServer_Free(server);

    if (!allOnline || crowd.failed() || host.online != clients) {
        std::fprintf(stderr, "only %d of %d clients came online\n", host.online, clients);
        return 1;
    }
    std::printf("{\"clients\":%d,\"stack_kib\":%d,\"online_ms\":%.1f,\"rss_kib_per_client\":%.2f,"
                "\"vm_kib_per_client\":%.1f,\"threads\":%d,\"threads_before\":%d,\"rss_mib\":%.1f,"
                "\"rss_mib_before\":%.1f,\"all_offline\":%s}\n",
                clients, stackKiB, double(host.allOnlineNs) / 1e6,
                double(after.rssKiB - before.rssKiB) / clients, double(after.vmKiB - before.vmKiB) / clients,
                after.threads, before.threads, double(after.rssKiB) / 1024.0, double(before.rssKiB) / 1024.0,
                allOffline ? "true" : "false");
    return 0;
}
