// bench_rt_epollecho: the floor for this protocol without Qt. One thread,
// epoll, every complete frame written straight back as it arrived.
//   bench_rt_epollecho --port P [--lowdelay 0|1]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Accepts loopback connections on one thread and writes their length-prefixed frames back
// unchanged. The epoll loop in main hands a readable connection to readFrames, which drains the
// socket into in and copies complete frames to out; flush then sends out and arms EPOLLOUT while
// something is left over. A Conn is created on accept, travels as the pointer in its epoll event,
// and is freed by closeConn, after which it must not be touched. The listening socket is told
// apart by a null pointer in its event.
struct Conn
{
    int fd = -1;
    std::vector<char> in;
    size_t inUsed = 0;
    std::string out;
    // Bytes of out before this offset are already with the kernel; advancing it avoids shifting
    // the string after a partial send.
    size_t outOffset = 0;
    bool wantOut = false;
};

void closeConn(int ep, Conn* c)
{
    ::epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
    ::close(c->fd);
    delete c;
}

bool flush(int ep, Conn* c)
{
    while (c->outOffset < c->out.size()) {
        const ssize_t n = ::send(c->fd, c->out.data() + c->outOffset, c->out.size() - c->outOffset, MSG_NOSIGNAL);
        if (n > 0) {
            c->outOffset += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            return false;
        }
    }
    if (c->outOffset == c->out.size()) {
        c->out.clear();
        c->outOffset = 0;
    }
    const bool want = !c->out.empty();
    // Epoll is level-triggered here, so leaving EPOLLOUT on with an empty queue would wake the
    // loop without pause. The flag also spares a system call when nothing changes.
    if (want != c->wantOut) {
        epoll_event ev{};
        ev.events = EPOLLIN | (want ? uint32_t(EPOLLOUT) : 0u);
        ev.data.ptr = c;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
        c->wantOut = want;
    }
    return true;
}

// Reads what is there and queues every complete frame; false when the peer is gone.
bool readFrames(Conn* c)
{
    bool open = true;
    for (;;) {
        // recv needs free room: a length of zero would make it return 0, which reads as a closed
        // peer. Doubling relies on main giving the buffer its nonzero starting size.
        if (c->inUsed == c->in.size())
            c->in.resize(c->in.size() * 2);
        const ssize_t got = ::recv(c->fd, c->in.data() + c->inUsed, c->in.size() - c->inUsed, 0);
        if (got > 0) {
            c->inUsed += size_t(got);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (!(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
            open = false;
        break;
    }
    size_t pos = 0;
    while (c->inUsed - pos >= 8) {
        const unsigned char* h = reinterpret_cast<const unsigned char*>(c->in.data() + pos);
        if (h[0] != 77 || h[1] != 88)
            return false;
        // Big-endian body length after four other header bytes: 0, 0, 1, 0 gives 256, so the frame
        // takes 264 bytes with its header. A shorter remainder waits for the next read.
        const uint32_t len = (uint32_t(h[4]) << 24) | (uint32_t(h[5]) << 16) | (uint32_t(h[6]) << 8) | h[7];
        if (c->inUsed - pos < 8 + size_t(len))
            break;
        c->out.append(c->in.data() + pos, 8 + len);
        pos += 8 + len;
    }
    if (pos > 0) {
        std::memmove(c->in.data(), c->in.data() + pos, c->inUsed - pos);
        c->inUsed -= pos;
    }
    return open;
}

}

int main(int argc, char** argv)
{
    int port = 0;
    int lowDelay = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--port"))
            port = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--lowdelay"))
            lowDelay = std::atoi(argv[i + 1]);
    }
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, SOMAXCONN) != 0) {
        std::perror("listen");
        return 1;
    }
    const int ep = ::epoll_create1(0);
    epoll_event lev{};
    lev.events = EPOLLIN;
    lev.data.ptr = nullptr;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev);
    std::printf("READY %d\n", port);
    std::fflush(stdout);

    std::vector<epoll_event> events(256);
    for (;;) {
        const int n = ::epoll_wait(ep, events.data(), int(events.size()), -1);
        for (int e = 0; e < n; ++e) {
            if (!events[size_t(e)].data.ptr) {
                // The listener is non-blocking, so accepting until failure takes the waiting
                // connections and then returns to the event loop.
                for (;;) {
                    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
                    if (fd < 0)
                        break;
                    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &lowDelay, sizeof lowDelay);
                    auto* c = new Conn;
                    c->fd = fd;
                    c->in.resize(65536);
                    epoll_event ev{};
                    ev.events = EPOLLIN;
                    ev.data.ptr = c;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
                }
                continue;
            }
            auto* c = static_cast<Conn*>(events[size_t(e)].data.ptr);
            bool open = true;
            if (events[size_t(e)].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                open = readFrames(c);
            // Flushing comes first so that frames queued before the peer closed still get one send
            // attempt. Whatever the kernel does not take then is dropped with the connection.
            if (!flush(ep, c) || !open)
                closeConn(ep, c);
        }
    }
}
