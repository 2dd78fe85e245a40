#pragma once

// What every part of zqattack shares: the sockets an attacker has, the two
// kinds of client it speaks with, and the host's figures from /proc.

#include "rawframe.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMutex>
#include <QtCore/QProcess>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#if QT_CONFIG(ssl)
#  include <QtNetwork/QSslSocket>
#endif

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zqattack {

const QString kLegit = QStringLiteral("legit");
const QString kMallory = QStringLiteral("mallory");
const int kLegitUploadSize = 1000;

qint64 nowMs();

void pause(int ms);

std::string frameOf(const QJsonObject& body);

std::string heartbeatOf(const QString& name);

quint16 freePort();

// `from`: the local address to connect from, or null for the system's choice.
int openConnection(const char* ip, quint16 port, int timeoutMs = 2000, const char* from = nullptr);

// Writes until done, the peer is gone or nothing moves for timeoutMs; the bytes written.
qint64 sendSome(int fd, const char* data, qint64 size, int timeoutMs = 2000);

bool sendAll(int fd, const std::string& bytes, int timeoutMs = 2000);

// Whether the peer still holds the connection open; data waiting counts as open.
bool stillOpen(int fd);

int countOpen(const std::vector<int>& fds);

void closeAll(std::vector<int>& fds);

// A control client on a plain socket that can also read the server's frames.
class RawClient
{
public:
    ~RawClient() { close(); }
    bool connectTo(quint16 port)
    {
        m_fd = openConnection("127.0.0.1", port);
        return m_fd >= 0;
    }
    bool send(const std::string& frame, int timeoutMs = 2000) { return m_fd >= 0 && sendAll(m_fd, frame, timeoutMs); }
    bool send(const QJsonObject& body) { return send(frameOf(body)); }
    // Frames that have arrived, waiting up to timeoutMs for at least one.
    QList<QJsonObject> receive(int timeoutMs)
    {
        QList<QJsonObject> frames;
        const qint64 end = nowMs() + timeoutMs;
        for (;;) {
            char chunk[65536];
            ssize_t n;
            while ((n = ::recv(m_fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
                m_in.append(chunk, size_t(n));
            if (n == 0)
                m_closed = true;
            while (m_in.size() >= 8) {
                const auto* h = reinterpret_cast<const unsigned char*>(m_in.data());
                const size_t length = (size_t(h[4]) << 24) | (size_t(h[5]) << 16) | (size_t(h[6]) << 8) | h[7];
                if (m_in.size() < 8 + length)
                    break;
                frames.append(QJsonDocument::fromJson(QByteArray(m_in.data() + 8, int(length))).object());
                m_in.erase(0, 8 + length);
            }
            const qint64 left = end - nowMs();
            if (!frames.isEmpty() || m_closed || left <= 0)
                return frames;
            pollfd p{m_fd, POLLIN, 0};
            ::poll(&p, 1, int(qMin<qint64>(left, 100)));
        }
    }
    bool isOpen() const { return m_fd >= 0 && stillOpen(m_fd); }
    int fd() const { return m_fd; }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    std::string m_in;
    bool m_closed = false;
};

// A control or data connection over TLS, driven by blocking waits from the
// attack's thread. It checks no certificate: the attacks make their own.
class TlsClient
{
public:
    explicit TlsClient(const char* from = nullptr)
    {
        if (from)
            m_socket.bind(QHostAddress(QString::fromLatin1(from)));
        m_socket.setPeerVerifyMode(QSslSocket::VerifyNone);
    }
    // True once the handshake is done.
    bool connectTo(quint16 port, int timeoutMs = 10000)
    {
        m_socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        return m_socket.waitForEncrypted(timeoutMs);
    }
    void write(const QByteArray& bytes)
    {
        m_socket.write(bytes);
        m_socket.flush();
    }
    void send(const QJsonObject& body)
    {
        const std::string frame = frameOf(body);
        write(QByteArray(frame.data(), int(frame.size())));
    }
    // The next frame, or an empty object after timeoutMs.
    QJsonObject nextFrame(int timeoutMs)
    {
        const qint64 end = nowMs() + timeoutMs;
        for (;;) {
            m_in.append(m_socket.readAll());
            if (m_in.size() >= 8) {
                const auto* h = reinterpret_cast<const uchar*>(m_in.constData());
                const int length = int((quint32(h[4]) << 24) | (quint32(h[5]) << 16) | (quint32(h[6]) << 8) | h[7]);
                if (m_in.size() >= 8 + length) {
                    const QJsonObject body = QJsonDocument::fromJson(m_in.mid(8, length)).object();
                    m_in.remove(0, 8 + length);
                    return body;
                }
            }
            const qint64 left = end - nowMs();
            if (left <= 0 || m_socket.state() != QAbstractSocket::ConnectedState)
                return QJsonObject();
            m_socket.waitForReadyRead(int(qMin<qint64>(left, 100)));
        }
    }
    // True once the server has closed the connection, within timeoutMs.
    bool waitClosed(int timeoutMs)
    {
        const qint64 end = nowMs() + timeoutMs;
        while (m_socket.state() != QAbstractSocket::UnconnectedState && nowMs() < end) {
            m_socket.readAll();
            if (!m_socket.waitForDisconnected(int(qMin<qint64>(end - nowMs(), 100)))
                && m_socket.error() != QAbstractSocket::SocketTimeoutError)
                break;
        }
        return m_socket.state() == QAbstractSocket::UnconnectedState;
    }

private:
    QSslSocket m_socket;
    QByteArray m_in;
};

// ---- /proc --------------------------------------------------------------

// ---- /proc --------------------------------------------------------------

struct ProcSample
{
    qint64 rssKb = -1, hwmKb = -1;
    int threads = -1, fds = -1;
};

ProcSample sampleProcess(qint64 pid);

// The local addresses of the listening TCP sockets on `port`, as the kernel shows them.
QStringList listeners(quint16 port);

// The name of signal `number`, as "signal N (NAME)".
QString signalName(int number);

}
