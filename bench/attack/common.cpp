#include "common.h"

namespace zqattack {

qint64 nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void pause(int ms)
{
    QThread::msleep(ulong(ms));
}

std::string frameOf(const QJsonObject& body)
{
    const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
    return rawFrame(std::string(json.constData(), size_t(json.size())));
}

std::string heartbeatOf(const QString& name)
{
    return frameOf({{"heartbeat", 1}, {"client_name", name}, {"client_ip", "127.0.0.1"},
                    {"server_ip", "127.0.0.1"}});
}

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// ---- Plain sockets, as an attacker has them ---------------------------------

// `from`: the local address to connect from, or null for the system's choice.
int openConnection(const char* ip, quint16 port, int timeoutMs, const char* from)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        if (::poll(&p, 1, timeoutMs) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0
            || error != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

// Writes until done, the peer is gone or nothing moves for timeoutMs; the bytes written.
qint64 sendSome(int fd, const char* data, qint64 size, int timeoutMs)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::send(fd, data + done, size_t(size - done), MSG_NOSIGNAL);
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, timeoutMs) <= 0 || (p.revents & (POLLERR | POLLHUP)))
                break;
            continue;
        }
        break;
    }
    return done;
}

bool sendAll(int fd, const std::string& bytes, int timeoutMs)
{
    return sendSome(fd, bytes.data(), qint64(bytes.size()), timeoutMs) == qint64(bytes.size());
}

// Whether the peer still holds the connection open; data waiting counts as open.
bool stillOpen(int fd)
{
    char c;
    for (;;) {
        const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0)
            return true;
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

int countOpen(const std::vector<int>& fds)
{
    int open = 0;
    for (int fd : fds)
        open += stillOpen(fd) ? 1 : 0;
    return open;
}

void closeAll(std::vector<int>& fds)
{
    for (int fd : fds)
        ::close(fd);
    fds.clear();
}

// ---- /proc --------------------------------------------------------------

ProcSample sampleProcess(qint64 pid)
{
    ProcSample sample;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return sample;
    for (const QByteArray& line : status.readAll().split('\n')) {
        const auto value = [&line] { return line.mid(line.indexOf(':') + 1).simplified().split(' ').value(0).toLongLong(); };
        if (line.startsWith("VmRSS:"))
            sample.rssKb = value();
        else if (line.startsWith("VmHWM:"))
            sample.hwmKb = value();
        else if (line.startsWith("Threads:"))
            sample.threads = int(value());
    }
    if (DIR* dir = ::opendir(QByteArray("/proc/" + QByteArray::number(pid) + "/fd").constData())) {
        int count = 0;
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.')
                ++count;
        }
        ::closedir(dir);
        sample.fds = count;
    }
    return sample;
}

// The local addresses of the listening TCP sockets on `port`, as the kernel shows them.
QStringList listeners(quint16 port)
{
    QStringList found;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (int i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
            if (fields.size() < 4 || fields.at(3) != "0A")
                continue;
            const QList<QByteArray> local = fields.at(1).split(':');
            if (local.size() != 2 || local.at(1).toUInt(nullptr, 16) != port)
                continue;
            const QByteArray hex = local.at(0);
            QString address;
            if (hex.size() == 8) {
                const quint32 raw = hex.toUInt(nullptr, 16);   // network order, read as host order
                address = QStringLiteral("%1.%2.%3.%4").arg(raw & 0xff).arg((raw >> 8) & 0xff)
                              .arg((raw >> 16) & 0xff).arg(raw >> 24);
            } else {
                address = hex == QByteArray(32, '0') ? QStringLiteral("[::]") : QStringLiteral("[ipv6]");
            }
            found.append(address + QLatin1Char(':') + QString::number(port));
        }
    }
    return found;
}

QString signalName(int number)
{
    const char* name = ::strsignal(number);
    return QStringLiteral("signal %1 (%2)").arg(number).arg(QString::fromLocal8Bit(name ? name : "?"));
}

}
