// bench_rt_load: the client side of the round-trip benchmark, on epoll and
// plain sockets so that it is never the bottleneck. It opens C connections,
// keeps a window of W messages of 100 bytes of JSON outstanding on each and
// prints one JSON line: round trips per second and latency median and p99.
//
//   bench_rt_load --proto frame|mqtt --port P [--clients C] [--window W]
//                 [--seconds S] [--warmup S] [--threads T] [--heartbeat]
//                 [--hops 1|2] [--tls]
//
// --tls (frame only): every connection speaks TLS (1.2 or newer) through
// OpenSSL, with the handshake done before the measurement starts; the
// server's certificate is not checked, since only the cost is measured.
//
// frame: the control protocol's framing; --heartbeat first names each
// connection as client cNNNNN (for a server that only answers online clients).
// mqtt: MQTT 3.1.1 written and read on raw sockets, QoS 0. With --hops 1
// (the default) client N subscribes to self/N and publishes there, so the
// broker itself returns every publish; with --hops 2 it publishes to req/N
// and subscribes to rep/N, for a broker with an echoing client in between.
#include "rawframe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Drives many loopback connections from a few threads and measures how long replies take. main
// splits the clients among runLoadThread instances, which connect, optionally handshake or
// subscribe, and then meet at a barrier made of g_ready and g_go. main fills the shared Timing
// before raising g_go, so the threads may read it without a lock afterwards, but not before. From
// then on a reply is matched with the oldest entry in sentAt and replaced by a new request, which
// keeps the window full. After the join, main merges the per-thread results into the printed line.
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
    int hops = 1;
    bool tls = false;
};

// Compact JSON of exactly `size` bytes.
std::string payload(int i, int size)
{
    std::string body = "{\"client_name\":\"" + rawClientName(i) + "\",\"seq\":1,\"pad\":\"";
    // Two bytes are held back for the closing quote and brace. A size below the fixed text gives
    // no padding, and the result is then longer than asked.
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

// Counts threads that finished setting up, including those that failed, so that neither main nor
// the other threads wait for ever on a lost one.
std::atomic<int> g_ready{0};
std::atomic<bool> g_go{false};

struct Timing
{
    int64_t measureFrom = 0;
    int64_t measureTo = 0;
    int64_t stopAt = 0;
};

// A round trip counts when it both starts and ends inside the window, so warmup requests answered
// late are left out. The sample is capped to fit 32 bits, which is about 4.29 seconds in
// nanoseconds.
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
    // Send times of the requests still unanswered, oldest first. Replies are not checked for an
    // identifier, so the pairing depends on the server answering in order.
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
        // A TLS write may also have to wait for incoming data, so both wait codes become EAGAIN
        // and flush keeps the bytes queued. Anything else becomes EPIPE, which flush treats as a
        // broken connection.
        errno = (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) ? EAGAIN : EPIPE;
        return -1;
    }
#endif
    return ::send(c.fd, data, size, MSG_NOSIGNAL);
}

ssize_t recvSome(FrameConn& c, char* data, size_t size)
{
#ifdef ZQ_HAVE_OPENSSL
    // OpenSSL can hold decrypted bytes that epoll does not see on the socket. The caller therefore
    // has to read on until EAGAIN instead of stopping after one call.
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
    // Initialising a function-local static is thread-safe, so the load threads can call this at
    // the same time and share one context.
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
    // Partial writes let SSL_write return once some of the data is out. The moving buffer mode is
    // needed because out can be reallocated by an append between a write that had to wait and its
    // retry; OpenSSL would otherwise reject the changed address.
    SSL_set_mode(c.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_connect(c.ssl) != 1) {
        ERR_print_errors_fp(stderr);
        return false;
    }
    return true;
}
#endif

// Connects to loopback while the socket is still blocking, so a returned descriptor is already
// connected. Passing false for nonBlocking leaves it blocking for the MQTT or TLS exchange that
// follows, and the caller switches it over afterwards.
int connectTo(int port, bool nonBlocking = true)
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
    if (nonBlocking)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// ---- MQTT on a raw socket -------------------------------------------------

void putRemainingLength(std::string& out, size_t n)
{
    // Seven bits per byte, low group first, with the top bit set while more follow: 321 gives 0xC1
    // 0x02. The loop body runs once even for 0, which needs a single zero byte.
    do {
        unsigned char b = n % 128;
        n /= 128;
        if (n > 0)
            b |= 0x80;
        out.push_back(char(b));
    } while (n > 0);
}

void putString(std::string& out, const std::string& s)
{
    out.push_back(char((s.size() >> 8) & 0xff));
    out.push_back(char(s.size() & 0xff));
    out += s;
}

std::string mqttPacket(unsigned char type, const std::string& body)
{
    std::string out(1, char(type));
    putRemainingLength(out, body.size());
    return out + body;
}

std::string mqttConnect(const std::string& clientId)
{
    std::string body;
    putString(body, "MQTT");
    body.push_back(4);      // protocol level 3.1.1
    body.push_back(0x02);   // clean session
    body.push_back(0);      // keep alive 0: no pings during a run
    body.push_back(0);
    putString(body, clientId);
    return mqttPacket(0x10, body);
}

std::string mqttSubscribe(const std::string& topic)
{
    std::string body;
    body.push_back(0);
    body.push_back(1);      // packet identifier 1
    putString(body, topic);
    body.push_back(0);      // QoS 0
    return mqttPacket(0x82, body);
}

std::string mqttPublish(const std::string& topic, const std::string& payload)
{
    std::string body;
    putString(body, topic);
    return mqttPacket(0x30, body + payload);
}

// The length of the whole MQTT packet at the front of `data`, 0 while it is
// incomplete, -1 when the length field is malformed.
long mqttPacketLength(const unsigned char* data, size_t avail)
{
    size_t value = 0;
    size_t multiplier = 1;
    // Byte 0 is the packet type, and the length field may take up bytes 1 to 4. A fourth length
    // byte that still has its top bit set leaves the loop and yields -1.
    for (size_t i = 1; i < 5; ++i) {
        if (i >= avail)
            return 0;
        value += size_t(data[i] & 0x7f) * multiplier;
        if (!(data[i] & 0x80)) {
            // i is the index of the last length byte, so 1 + i bytes come before the body. A
            // length byte of 108 at index 1 gives 1 + 1 + 108 = 110.
            const size_t total = 1 + i + value;
            return avail >= total ? long(total) : 0;
        }
        multiplier *= 128;
    }
    return -1;
}

bool sendAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Reads one whole packet on a blocking socket and checks its type nibble.
bool expectPacket(int fd, unsigned char type)
{
    std::string in;
    char buf[256];
    for (;;) {
        const long len = mqttPacketLength(reinterpret_cast<const unsigned char*>(in.data()), in.size());
        if (len < 0)
            return false;
        // The reply must be the whole of what has been read. Bytes beyond it would be lost when in
        // goes out of scope, so surplus data counts as failure.
        if (len > 0)
            return (static_cast<unsigned char>(in[0]) & 0xf0) == type && size_t(len) == in.size();
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        in.append(buf, size_t(n));
    }
}

// Connects and subscribes client `index`; returns the non-blocking socket
// and the PUBLISH it sends each round trip, or -1.
int mqttOpen(const Options& opt, int index, std::string* publish)
{
    const int fd = connectTo(opt.port, false);
    if (fd < 0)
        return -1;
    const std::string n = std::to_string(index);
    const std::string pubTopic = (opt.hops == 1 ? "self/" : "req/") + n;
    const std::string subTopic = (opt.hops == 1 ? "self/" : "rep/") + n;
    // The order is CONNECT, CONNACK (0x20), SUBSCRIBE, SUBACK (0x90). Waiting for the SUBACK keeps
    // the first publish from overtaking the subscription, in which case its reply would not come.
    if (!sendAll(fd, mqttConnect("load-" + n)) || !expectPacket(fd, 0x20)
        || !sendAll(fd, mqttSubscribe(subTopic)) || !expectPacket(fd, 0x90)) {
        ::close(fd);
        return -1;
    }
    *publish = mqttPublish(pubTopic, payload(index, 100));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Sends what is queued until it is gone or the socket would block, and matches EPOLLOUT to whether
// bytes remain. False means the connection failed. c must already be registered with ep and keep
// its address, because the pointer goes into the event.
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

// One thread's share of the connections, for both protocols: each reply is
// one whole frame or MQTT packet, answered by sending the request again.
void runLoadThread(const Options& opt, int first, int count, ThreadResult* result, const Timing* timing)
{
    const bool mqtt = opt.proto == "mqtt";
    // Sized once and not resized later: epoll events hold pointers into this vector, and the index
    // of a request is computed from an element's address.
    std::vector<FrameConn> conns(static_cast<size_t>(count));
    std::vector<std::string> frames;
    const int ep = ::epoll_create1(0);
    for (int k = 0; k < count; ++k) {
        FrameConn& c = conns[size_t(k)];
        std::string request;
        c.fd = mqtt ? mqttOpen(opt, first + k, &request) : connectTo(opt.port, false);
        if (c.fd < 0) {
            std::fprintf(stderr, "%s failed: %s\n", mqtt ? "MQTT connect or subscribe" : "connect",
                         std::strerror(errno));
            result->failed = true;
            // A failed thread still counts as ready, otherwise the others would wait in
            // waitForStart without end. main sees the failure after the join.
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
        // The read loop grows this by doubling, so it has to start above zero.
        c.in.resize(65536);
        frames.push_back(mqtt ? request : rawFrame(payload(first + k, 100)));
        // The heartbeat is queued ahead of the first requests and leaves with them in the first
        // flush. It gets no entry in sentAt, so it is not counted as a round trip.
        if (opt.heartbeat && !mqtt)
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
        // The 50 ms timeout brings the loop back to the stopAt check when replies dry up. An
        // interrupted wait returns -1, which skips the event loop below.
        const int n = ::epoll_wait(ep, events.data(), int(events.size()), 50);
        // One arrival time serves the whole batch. It does not precede the send times it is
        // compared with, since a connection appears once per batch and its outstanding requests
        // were stamped before the wait.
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
            while (c.inUsed > pos) {
                const unsigned char* h = reinterpret_cast<const unsigned char*>(c.in.data() + pos);
                size_t whole = 0;
                if (mqtt) {
                    const long len = mqttPacketLength(h, c.inUsed - pos);
                    // Masking off the low nibble ignores the PUBLISH flags. A length of 0 means an
                    // incomplete packet and is not an error: whole stays 0 and the loop waits for
                    // more bytes.
                    if (len < 0 || (len > 0 && (h[0] & 0xf0) != 0x30)) {
                        std::fprintf(stderr, "unexpected MQTT packet 0x%02x\n", h[0]);
                        result->failed = true;
                        break;
                    }
                    whole = size_t(len);
                } else if (c.inUsed - pos >= 8) {
                    const uint32_t len = (uint32_t(h[4]) << 24) | (uint32_t(h[5]) << 16) | (uint32_t(h[6]) << 8) | h[7];
                    if (c.inUsed - pos >= 8 + size_t(len))
                        whole = 8 + size_t(len);
                }
                if (whole == 0)
                    break;
                pos += whole;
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
                // As many requests go out as replies came in, which restores the window. Their
                // clock starts after the replies were parsed.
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

bool parseArgs(int argc, char** argv, Options* opt)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Steps i past the value, so the loop does not read it as an option. A missing value ends
        // the process with status 2.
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
        else if (a == "--hops")
            opt->hops = std::atoi(next("--hops"));
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return false;
        }
    }
    // atoi turns text that is not a number into 0, so a bad port, client count or window fails
    // here. warmup and threads are not checked; a thread count of 0 is resolved in main.
    return opt->port > 0 && opt->clients > 0 && opt->window > 0 && opt->seconds > 0
        && (opt->proto == "frame" || opt->proto == "mqtt") && (opt->hops == 1 || opt->hops == 2);
}

}

int main(int argc, char** argv)
{
    Options opt;
    if (!parseArgs(argc, argv, &opt)) {
        std::fprintf(stderr, "usage: bench_rt_load --proto frame|mqtt --port P [--clients C] [--window W] "
                             "[--seconds S] [--warmup S] [--threads T] [--heartbeat] [--hops 1|2] [--tls]\n");
        return 2;
    }
    if (opt.threads <= 0)
        opt.threads = std::min(opt.clients, 4);
    opt.threads = std::min(opt.threads, opt.clients);

    // A connection costs one descriptor, so the soft limit is raised to the hard one before the
    // threads start connecting.
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }

#ifndef ZQ_HAVE_OPENSSL
    if (opt.tls) {
        std::fprintf(stderr, "built without OpenSSL: no --tls\n");
        return 2;
    }
#endif
    if (opt.tls && opt.proto == "mqtt") {
        std::fprintf(stderr, "--tls is for --proto frame\n");
        return 2;
    }
    std::vector<ThreadResult> results(size_t(opt.threads));
    Timing timing;
    std::vector<std::thread> threads;
    int first = 0;
    for (int t = 0; t < opt.threads; ++t) {
        // The first threads take the remainder: 10 clients on 4 threads give 3, 3, 2 and 2,
        // starting at 0, 3, 6 and 8.
        const int count = opt.clients / opt.threads + (t < opt.clients % opt.threads ? 1 : 0);
        threads.emplace_back(runLoadThread, std::cref(opt), first, count, &results[size_t(t)], &timing);
        first += count;
    }
    while (g_ready.load() < opt.threads)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int64_t start = nowNs();
    timing.measureFrom = start + int64_t(opt.warmup * 1e9);
    timing.measureTo = timing.measureFrom + int64_t(opt.seconds * 1e9);
    // The load runs 20 ms past the window, so its end is still measured under load.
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
    // An empty list must stop here, since quantile takes size() - 1.
    if (failed || all.empty()) {
        std::fprintf(stderr, "run failed (%zu round trips measured)\n", all.size());
        return 1;
    }
    auto quantile = [&](double q) {
        // With 1000 samples the median is index 500 and p99 index 990; the cap keeps a q near 1
        // inside the list. nth_element reorders the samples, which does not affect a later call.
        const size_t k = std::min(all.size() - 1, size_t(q * double(all.size())));
        std::nth_element(all.begin(), all.begin() + long(k), all.end());
        return double(all[k]) / 1000.0;
    };
    const double p50 = quantile(0.5);
    const double p99 = quantile(0.99);
    std::printf("{\"proto\":\"%s\",\"hops\":%d,\"clients\":%d,\"window\":%d,\"seconds\":%.3f,\"round_trips\":%llu,"
                "\"rps\":%.1f,\"p50_us\":%.2f,\"p99_us\":%.2f}\n",
                opt.proto.c_str(), opt.proto == "mqtt" ? opt.hops : 1, opt.clients, opt.window, opt.seconds, (unsigned long long)completed,
                double(completed) / opt.seconds, p50, p99);
    return 0;
}
