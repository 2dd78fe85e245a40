// bench_rt_load: the client side of the round-trip benchmark, on epoll and
// plain sockets so that it is never the bottleneck. It opens C connections,
// keeps a window of W messages of 100 bytes of JSON outstanding on each and
// prints one JSON line: round trips per second and latency median and p99.
//
//   bench_rt_load --proto frame|mqtt --port P [--clients C] [--window W]
//                 [--seconds S] [--warmup S] [--threads T] [--heartbeat] [--tls]
//
// --tls (frame only): every connection speaks TLS (1.2 or newer) through
// OpenSSL, with the handshake done before the measurement starts; the
// server's certificate is not checked, since only the cost is measured.
//
// frame: the control protocol's framing; --heartbeat first names each
// connection as client cNNNNN (for a server that only answers online clients).
// mqtt: libmosquitto clients, QoS 0, publishing to req/N and subscribed to
// rep/N, for a broker with an echoing client in between.
#include "rawframe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef ZQ_HAVE_MOSQUITTO
#include <mosquitto.h>
#endif
#ifdef ZQ_HAVE_OPENSSL
#include <openssl/err.h>
#include <openssl/ssl.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Options
{
    std::string proto = "frame";
    int port = 0;
    int clients = 1;
    int window = 1;
    double seconds = 2.0;
    double warmup = 0.5;
    int threads = 0;
    bool heartbeat = false;
    bool tls = false;
};

// Compact JSON of exactly `size` bytes.
std::string payload(int i, int size)
{
    std::string body = "{\"client_name\":\"" + rawClientName(i) + "\",\"seq\":1,\"pad\":\"";
    const int fill = size - int(body.size()) - 2;
    body.append(std::max(fill, 0), 'p');
    body += "\"}";
    return body;
}

// Shared by all threads; each thread writes only its own slot.
struct ThreadResult
{
    std::vector<uint32_t> latencies;   // ns, measured window only
    uint64_t completed = 0;
    bool failed = false;
};

std::atomic<int> g_ready{0};
std::atomic<bool> g_go{false};

struct Timing
{
    int64_t measureFrom = 0;
    int64_t measureTo = 0;
    int64_t stopAt = 0;
};

void record(ThreadResult& result, const Timing& timing, int64_t sentAt, int64_t now)
{
    if (sentAt >= timing.measureFrom && now <= timing.measureTo) {
        result.latencies.push_back(uint32_t(std::min<int64_t>(now - sentAt, UINT32_MAX)));
        ++result.completed;
    }
}

void waitForStart(int threads)
{
    g_ready.fetch_add(1);
    while (g_ready.load() < threads)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (!g_go.load())
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// ---- frame protocol -------------------------------------------------------

struct FrameConn
{
    int fd = -1;
    std::string out;          // bytes not yet accepted by the kernel
    size_t outOffset = 0;
    std::deque<int64_t> sentAt;
    std::vector<char> in;
    size_t inUsed = 0;
    bool wantOut = false;
#ifdef ZQ_HAVE_OPENSSL
    SSL* ssl = nullptr;
#endif
};

// The plain calls, or OpenSSL's on a TLS connection; -1 with errno EAGAIN
// when nothing can move now.
ssize_t sendSome(FrameConn& c, const char* data, size_t size)
{
#ifdef ZQ_HAVE_OPENSSL
    if (c.ssl) {
        const int n = SSL_write(c.ssl, data, int(std::min<size_t>(size, 1 << 30)));
        if (n > 0)
            return n;
        const int err = SSL_get_error(c.ssl, n);
        errno = (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) ? EAGAIN : EPIPE;
        return -1;
    }
#endif
    return ::send(c.fd, data, size, MSG_NOSIGNAL);
}

ssize_t recvSome(FrameConn& c, char* data, size_t size)
{
#ifdef ZQ_HAVE_OPENSSL
    if (c.ssl) {
        const int n = SSL_read(c.ssl, data, int(std::min<size_t>(size, 1 << 30)));
        if (n > 0)
            return n;
        const int err = SSL_get_error(c.ssl, n);
        if (err == SSL_ERROR_ZERO_RETURN)
            return 0;
        errno = (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) ? EAGAIN : ECONNRESET;
        return -1;
    }
#endif
    return ::recv(c.fd, data, size, 0);
}

#ifdef ZQ_HAVE_OPENSSL
SSL_CTX* tlsContext()
{
    static SSL_CTX* context = [] {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        return ctx;
    }();
    return context;
}

// On the still blocking socket, before the measurement.
bool startTls(FrameConn& c)
{
    c.ssl = SSL_new(tlsContext());
    SSL_set_fd(c.ssl, c.fd);
    SSL_set_mode(c.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_connect(c.ssl) != 1) {
        ERR_print_errors_fp(stderr);
        return false;
    }
    return true;
}
#endif

int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool flush(FrameConn& c, int ep)
{
    while (c.outOffset < c.out.size()) {
        const ssize_t n = sendSome(c, c.out.data() + c.outOffset, c.out.size() - c.outOffset);
        if (n > 0) {
            c.outOffset += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        return false;
    }
    if (c.outOffset == c.out.size()) {
        c.out.clear();
        c.outOffset = 0;
    }
    const bool want = !c.out.empty();
    if (want != c.wantOut) {
        epoll_event ev{};
        ev.events = EPOLLIN | (want ? uint32_t(EPOLLOUT) : 0u);
        ev.data.ptr = &c;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        c.wantOut = want;
    }
    return true;
}

void runFrameThread(const Options& opt, int first, int count, ThreadResult* result, const Timing* timing)
{
    std::vector<FrameConn> conns(static_cast<size_t>(count));
    std::vector<std::string> frames;
    const int ep = ::epoll_create1(0);
    for (int k = 0; k < count; ++k) {
        FrameConn& c = conns[size_t(k)];
        c.fd = connectTo(opt.port);
        if (c.fd < 0) {
            std::fprintf(stderr, "connect failed: %s\n", std::strerror(errno));
            result->failed = true;
            g_ready.fetch_add(1);
            return;
        }
#ifdef ZQ_HAVE_OPENSSL
        if (opt.tls && !startTls(c)) {
            std::fprintf(stderr, "TLS handshake failed\n");
            result->failed = true;
            g_ready.fetch_add(1);
            return;
        }
#endif
        ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
        c.in.resize(65536);
        frames.push_back(rawFrame(payload(first + k, 100)));
        if (opt.heartbeat)
            c.out = rawHeartbeatFrame(first + k);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &c;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    }
    waitForStart(opt.threads);

    for (int k = 0; k < count; ++k) {
        FrameConn& c = conns[size_t(k)];
        const int64_t t = nowNs();
        for (int w = 0; w < opt.window; ++w) {
            c.out += frames[size_t(k)];
            c.sentAt.push_back(t);
        }
        if (!flush(c, ep))
            result->failed = true;
    }

    std::vector<epoll_event> events(size_t(std::max(count, 1)));
    while (!result->failed) {
        const int n = ::epoll_wait(ep, events.data(), int(events.size()), 50);
        const int64_t now = nowNs();
        if (now >= timing->stopAt)
            break;
        for (int e = 0; e < n; ++e) {
            FrameConn& c = *static_cast<FrameConn*>(events[size_t(e)].data.ptr);
            if (events[size_t(e)].events & EPOLLOUT) {
                if (!flush(c, ep))
                    result->failed = true;
            }
            if (!(events[size_t(e)].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                continue;
            int answered = 0;
            for (;;) {
                if (c.inUsed == c.in.size())
                    c.in.resize(c.in.size() * 2);
                const ssize_t got = recvSome(c, c.in.data() + c.inUsed, c.in.size() - c.inUsed);
                if (got > 0) {
                    c.inUsed += size_t(got);
                    continue;
                }
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    break;
                std::fprintf(stderr, "connection closed by the server\n");
                result->failed = true;
                break;
            }
            size_t pos = 0;
            while (c.inUsed - pos >= 8) {
                const unsigned char* h = reinterpret_cast<const unsigned char*>(c.in.data() + pos);
                const uint32_t len = (uint32_t(h[4]) << 24) | (uint32_t(h[5]) << 16) | (uint32_t(h[6]) << 8) | h[7];
                if (c.inUsed - pos < 8 + size_t(len))
                    break;
                pos += 8 + len;
                if (c.sentAt.empty()) {
                    std::fprintf(stderr, "unexpected frame\n");
                    result->failed = true;
                    break;
                }
                record(*result, *timing, c.sentAt.front(), now);
                c.sentAt.pop_front();
                ++answered;
            }
            if (pos > 0) {
                std::memmove(c.in.data(), c.in.data() + pos, c.inUsed - pos);
                c.inUsed -= pos;
            }
            if (answered > 0) {
                const int64_t t = nowNs();
                for (int a = 0; a < answered; ++a) {
                    c.out += frames[size_t(&c - conns.data())];
                    c.sentAt.push_back(t);
                }
                if (!flush(c, ep))
                    result->failed = true;
            }
        }
    }
    for (FrameConn& c : conns) {
#ifdef ZQ_HAVE_OPENSSL
        SSL_free(c.ssl);
#endif
        ::close(c.fd);
    }
    ::close(ep);
}

// ---- MQTT -----------------------------------------------------------------

#ifdef ZQ_HAVE_MOSQUITTO
struct MqttConn
{
    mosquitto* mosq = nullptr;
    int index = 0;
    std::string reqTopic;
    std::string body;
    std::deque<int64_t> sentAt;
    bool subscribed = false;
    ThreadResult* result = nullptr;
    const Timing* timing = nullptr;
    int answered = 0;
};

void onSubscribe(mosquitto*, void* obj, int, int, const int*)
{
    static_cast<MqttConn*>(obj)->subscribed = true;
}

void onMessage(mosquitto*, void* obj, const mosquitto_message*)
{
    auto* c = static_cast<MqttConn*>(obj);
    if (c->sentAt.empty()) {
        std::fprintf(stderr, "unexpected message\n");
        c->result->failed = true;
        return;
    }
    record(*c->result, *c->timing, c->sentAt.front(), nowNs());
    c->sentAt.pop_front();
    ++c->answered;
}

bool publish(MqttConn& c)
{
    c.sentAt.push_back(nowNs());
    return mosquitto_publish(c.mosq, nullptr, c.reqTopic.c_str(), int(c.body.size()), c.body.data(), 0, false)
        == MOSQ_ERR_SUCCESS;
}

void runMqttThread(const Options& opt, int first, int count, ThreadResult* result, const Timing* timing)
{
    std::vector<MqttConn> conns(static_cast<size_t>(count));
    const int ep = ::epoll_create1(0);
    for (int k = 0; k < count; ++k) {
        MqttConn& c = conns[size_t(k)];
        c.index = first + k;
        c.result = result;
        c.timing = timing;
        c.reqTopic = "req/" + std::to_string(c.index);
        c.body = payload(c.index, 100);
        c.mosq = mosquitto_new(("load-" + std::to_string(c.index)).c_str(), true, &c);
        mosquitto_subscribe_callback_set(c.mosq, onSubscribe);
        mosquitto_message_callback_set(c.mosq, onMessage);
        if (mosquitto_connect(c.mosq, "127.0.0.1", opt.port, 60) != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "mqtt connect failed\n");
            result->failed = true;
            g_ready.fetch_add(1);
            return;
        }
        const std::string rep = "rep/" + std::to_string(c.index);
        mosquitto_subscribe(c.mosq, nullptr, rep.c_str(), 0);
        while (!c.subscribed && !result->failed) {
            if (mosquitto_loop(c.mosq, 100, 1) != MOSQ_ERR_SUCCESS)
                result->failed = true;
        }
        const int fd = mosquitto_socket(c.mosq);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &c;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    waitForStart(opt.threads);

    for (MqttConn& c : conns) {
        for (int w = 0; w < opt.window; ++w) {
            if (!publish(c))
                result->failed = true;
        }
    }
    std::vector<epoll_event> events(size_t(std::max(count, 1)));
    while (!result->failed) {
        const int n = ::epoll_wait(ep, events.data(), int(events.size()), 50);
        if (nowNs() >= timing->stopAt)
            break;
        for (int e = 0; e < n; ++e) {
            MqttConn& c = *static_cast<MqttConn*>(events[size_t(e)].data.ptr);
            c.answered = 0;
            if (mosquitto_loop_read(c.mosq, 64) != MOSQ_ERR_SUCCESS) {
                std::fprintf(stderr, "mqtt read failed\n");
                result->failed = true;
                break;
            }
            for (int a = 0; a < c.answered; ++a) {
                if (!publish(c))
                    result->failed = true;
            }
            if (mosquitto_want_write(c.mosq))
                mosquitto_loop_write(c.mosq, 64);
        }
        for (MqttConn& c : conns) {
            if (mosquitto_want_write(c.mosq))
                mosquitto_loop_write(c.mosq, 64);
        }
    }
    for (MqttConn& c : conns) {
        mosquitto_disconnect(c.mosq);
        mosquitto_destroy(c.mosq);
    }
    ::close(ep);
}
#endif

bool parseArgs(int argc, char** argv, Options* opt)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--proto")
            opt->proto = next("--proto");
        else if (a == "--port")
            opt->port = std::atoi(next("--port"));
        else if (a == "--clients")
            opt->clients = std::atoi(next("--clients"));
        else if (a == "--window")
            opt->window = std::atoi(next("--window"));
        else if (a == "--seconds")
            opt->seconds = std::atof(next("--seconds"));
        else if (a == "--warmup")
            opt->warmup = std::atof(next("--warmup"));
        else if (a == "--threads")
            opt->threads = std::atoi(next("--threads"));
        else if (a == "--tls")
            opt->tls = true;
        else if (a == "--heartbeat")
            opt->heartbeat = true;
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return false;
        }
    }
    return opt->port > 0 && opt->clients > 0 && opt->window > 0 && opt->seconds > 0;
}

}

int main(int argc, char** argv)
{
    Options opt;
    if (!parseArgs(argc, argv, &opt)) {
        std::fprintf(stderr, "usage: bench_rt_load --proto frame|mqtt --port P [--clients C] [--window W] "
                             "[--seconds S] [--warmup S] [--threads T] [--heartbeat] [--tls]\n");
        return 2;
    }
    if (opt.threads <= 0)
        opt.threads = std::min(opt.clients, 4);
    opt.threads = std::min(opt.threads, opt.clients);

    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }

    const bool mqtt = opt.proto == "mqtt";
#ifndef ZQ_HAVE_OPENSSL
    if (opt.tls) {
        std::fprintf(stderr, "built without OpenSSL: no --tls\n");
        return 2;
    }
#endif
    if (opt.tls && mqtt) {
        std::fprintf(stderr, "--tls is for --proto frame\n");
        return 2;
    }
#ifdef ZQ_HAVE_MOSQUITTO
    if (mqtt)
        mosquitto_lib_init();
#else
    if (mqtt) {
        std::fprintf(stderr, "built without libmosquitto\n");
        return 2;
    }
#endif

    std::vector<ThreadResult> results(size_t(opt.threads));
    Timing timing;
    std::vector<std::thread> threads;
    int first = 0;
    for (int t = 0; t < opt.threads; ++t) {
        const int count = opt.clients / opt.threads + (t < opt.clients % opt.threads ? 1 : 0);
        if (mqtt) {
#ifdef ZQ_HAVE_MOSQUITTO
            threads.emplace_back(runMqttThread, std::cref(opt), first, count, &results[size_t(t)], &timing);
#endif
        } else {
            threads.emplace_back(runFrameThread, std::cref(opt), first, count, &results[size_t(t)], &timing);
        }
        first += count;
    }
    while (g_ready.load() < opt.threads)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int64_t start = nowNs();
    timing.measureFrom = start + int64_t(opt.warmup * 1e9);
    timing.measureTo = timing.measureFrom + int64_t(opt.seconds * 1e9);
    timing.stopAt = timing.measureTo + 20000000;
    g_go.store(true);
    for (std::thread& t : threads)
        t.join();

    std::vector<uint32_t> all;
    uint64_t completed = 0;
    bool failed = false;
    for (const ThreadResult& r : results) {
        all.insert(all.end(), r.latencies.begin(), r.latencies.end());
        completed += r.completed;
        failed = failed || r.failed;
    }
#ifdef ZQ_HAVE_MOSQUITTO
    if (mqtt)
        mosquitto_lib_cleanup();
#endif
    if (failed || all.empty()) {
        std::fprintf(stderr, "run failed (%zu round trips measured)\n", all.size());
        return 1;
    }
    auto quantile = [&](double q) {
        const size_t k = std::min(all.size() - 1, size_t(q * double(all.size())));
        std::nth_element(all.begin(), all.begin() + long(k), all.end());
        return double(all[k]) / 1000.0;
    };
    const double p50 = quantile(0.5);
    const double p99 = quantile(0.99);
    std::printf("{\"proto\":\"%s\",\"clients\":%d,\"window\":%d,\"seconds\":%.3f,\"round_trips\":%llu,"
                "\"rps\":%.1f,\"p50_us\":%.2f,\"p99_us\":%.2f}\n",
                opt.proto.c_str(), opt.clients, opt.window, opt.seconds, (unsigned long long)completed,
                double(completed) / opt.seconds, p50, p99);
    return 0;
}
