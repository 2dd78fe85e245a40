// Measures uploads and offers through the library, in process, with the
// client on its own thread, and a plain QTcpSocket stream between the same
// two threads as the loopback limit.
//
//   bench_transfer [--sizes 1,64,512] [--reps 3] [--tickets] [--json FILE]
//                  [--tls-cert PEM --tls-key PEM]
//
// With a certificate and key, a second server speaks TLS ("tls" key) and
// its client QSslSocket (no certificate check: only the cost is measured);
// every repetition runs the same upload and offer over plain TCP and over
// TLS back to back, in alternating order, and the table gives the medians
// and the median of the paired ratios.
//
// --tickets configures data tickets: each data connection sends its ticket
// first, as a client must then.
// Sizes are in MiB. Rates are in MB/s (10^6 bytes per second), medians over
// the repetitions.
#include "benchsupport.h"
#include "server/qnetserver.h"
#include "protocol/packmessage.h"
#include "protocol/protocolparser.h"
#include "protocol/zqkey.h"
#include "protocol/zqmessage.h"
#include "servertestaccess.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QRandomGenerator>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpSocket>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

// The largest single write a Feeder makes. The queue is checked before a write and not after it,
// so the backlog can reach just under MaxQueued plus one chunk.
constexpr qint64 WriteChunk = 256 * 1024;
constexpr qint64 MaxQueued = 4 * 1024 * 1024;

// Long enough for the largest transfer on a slow machine.
constexpr int WaitMs = 600000;

// Keeps a socket fed from `source` without queueing more than MaxQueued.
class Feeder : public QObject
{
public:
    // Only the pointer to `source` is kept, so the bytes must stay valid until the last chunk has
    // been written. The socket may still be connecting: what is written then waits in its buffer.
    Feeder(QTcpSocket* socket, const char* source, qint64 size, bool closeAtEnd)
        : m_socket(socket), m_source(source), m_size(size), m_closeAtEnd(closeAtEnd)
    {
        connect(socket, &QTcpSocket::bytesWritten, this, [this] { feed(); });
        // On a TLS socket the backlog also holds encrypted bytes, which drain under a signal of
        // their own. Listening to bytesWritten alone could leave the feeder stalled with the
        // encrypted queue at the limit and nothing to wake it.
        if (auto* tls = qobject_cast<QSslSocket*>(socket))
            connect(tls, &QSslSocket::encryptedBytesWritten, this, [this] { feed(); });
        // The first round has to be started by hand, since no bytesWritten arrives before
        // something has been written.
        feed();
    }

private:
    // Tops the queue up and returns; the next drain signal brings it back. With 5 MiB to send and
    // nothing drained yet, the first call writes 16 chunks of 256 KiB, stops at 4 MiB, and later
    // calls write the other 4 chunks.
    void feed()
    {
        while (m_sent < m_size && queued() < MaxQueued) {
            const qint64 n = std::min(WriteChunk, m_size - m_sent);
            m_socket->write(m_source + m_sent, n);
            m_sent += n;
        }
        // Drain signals keep arriving after the last chunk is queued, so this point is reached
        // repeatedly; m_closed makes the close a single request.
        if (m_sent == m_size && m_closeAtEnd && !m_closed) {
            m_closed = true;
            m_socket->disconnectFromHost();   // after the queued bytes
        }
    }

    // Bytes accepted but not yet handed to the system. For TLS this is the plain text still to be
    // encrypted plus the encrypted bytes still to be sent; a plain socket has only the first part.
    qint64 queued() const
    {
        const auto* tls = qobject_cast<const QSslSocket*>(m_socket);
        return m_socket->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
    }

    QTcpSocket* m_socket;
    const char* m_source;
    qint64 m_size;
    qint64 m_sent = 0;
    bool m_closeAtEnd;
    bool m_closed = false;
};

// Turns the server's callbacks into counters that only grow. A caller notes a counter, starts a
// transfer and waits for the counter to pass the noted value, so nothing has to be reset between
// transfers.
class CountingHost : public INetServerNotify
{
public:
    void OnMessage(const QString&, QSharedPointer<ZQ_PROTOCOL_MESSAGE>) override {}
    void OnDataReceived(const QString&, QSharedPointer<ZQ_PROTOCOL_MESSAGE>,
                        QSharedPointer<QByteArray> data) override
    {
        ++received;
        // Holds the size of the latest payload only, so it can be matched to an upload only while
        // uploads run one at a time.
        receivedBytes = data->size();
    }
    void OnDataSendEnd() override { ++sendEnds; }
    // Counts arrivals, not clients currently online: OnClientOffline does not lower it.
    void OnClientOnline(const QString&) override { ++online; }
    void OnClientOffline(const ClientInfo&) override {}

    int received = 0;
    qint64 receivedBytes = 0;
    int sendEnds = 0;
    int online = 0;
};

// The client side, living in its own thread.
class BenchClient : public QObject
{
    Q_OBJECT
public:
    // Runs on the creating thread, before moveToThread, so it makes no sockets. They are created
    // in the slots, which run on the client's thread, because a socket and its parent must belong
    // to the same thread. `source` is not copied and must outlive the client.
    BenchClient(quint16 controlPort, const QByteArray* source, bool tls = false)
        : m_controlPort(controlPort), m_source(source), m_tls(tls) {}

public Q_SLOTS:
    void start()
    {
        m_control = newSocket();
        connect(m_control, &QTcpSocket::readyRead, this, &BenchClient::onControl);
        connectSocket(m_control, m_controlPort);
        ZQ_PROTOCOL_MESSAGE hello;
        hello.body = ZqMessage::heartbeat("bench", "127.0.0.1", "127.0.0.1");
        // Written without waiting for the connection, or for the handshake under TLS; the socket
        // holds the bytes until it can send them. This is the message the callers' wait for the
        // online count depends on.
        m_control->write(*packMessage(hello));
    }
    // Sends only the request. The data follows from onControl once the server's answer names a
    // port, and its size is read from m_uploadSize at that time, so a second upload must not be
    // started before the first has finished.
    void upload(qint64 size)
    {
        m_uploadSize = size;
        ZQ_PROTOCOL_MESSAGE request;
        request.body = ZqMessage::uploadRequest("bench", size);
        m_control->write(*packMessage(request));
    }
    void listenPlain()
    {
        m_plain = new QTcpServer(this);
        // Port 0 lets the system choose a free port; plainListening then carries the number to the
        // main thread.
        m_plain->listen(QHostAddress::LocalHost, 0);
        connect(m_plain, &QTcpServer::newConnection, this, [this] {
            QTcpSocket* s = m_plain->nextPendingConnection();
            readAll(s);
        });
        Q_EMIT plainListening(m_plain->serverPort());
    }

Q_SIGNALS:
    void plainListening(quint16 port);
    void readDone(qint64 bytes);

private:
    // Handles the server's answers and opens one data connection for each. The control stream may
    // deliver part of a message or several at once, so the parser collects the bytes and the loop
    // takes out whatever is complete.
    void onControl()
    {
        m_parser.appendData(m_control->readAll());
        while (!m_parser.isEmpty()) {
            const QJsonObject body = m_parser.first()->body;
            m_parser.removeFirst();
            const quint16 port = quint16(body.value(ZqKey::ServerPort).toInt());
            // Without a ticket in the message this is an empty array, and writing it sends
            // nothing, so the same path serves runs with and without tickets.
            const QByteArray ticket = body.value(ZqKey::DataTicket).toString().toLatin1();
            QTcpSocket* data = newSocket();
            if (body.contains(ZqKey::AcceptDataSending)) {
                // Over TLS the server closes once the last byte is in: a
                // client that closes first can have its connection reset
                // by session tickets it never read.
                auto feed = [this, data, ticket] {
                    // The ticket must be written before the Feeder is created, because the
                    // Feeder's constructor queues data at once.
                    data->write(ticket);
                    new Feeder(data, m_source->constData(), m_uploadSize, !m_tls);
                };
                // Under TLS `connected` fires before the handshake, so the start of the upload is
                // tied to `encrypted` instead.
                if (m_tls)
                    connect(static_cast<QSslSocket*>(data), &QSslSocket::encrypted, this, feed);
                else
                    connect(data, &QTcpSocket::connected, this, feed);
                connect(data, &QTcpSocket::disconnected, data, &QObject::deleteLater);
            } else if (body.contains(ZqKey::RequestDataSending)) {
                auto sendTicket = [data, ticket] { data->write(ticket); };
                if (m_tls)
                    connect(static_cast<QSslSocket*>(data), &QSslSocket::encrypted, this, sendTicket);
                else
                    connect(data, &QTcpSocket::connected, this, sendTicket);
                // JSON numbers are doubles, which hold byte counts exactly up to 2^53; toInt would
                // not return sizes beyond the int range.
                readAll(data, body.value(ZqKey::DataSize).toDouble());
            }
            // Connecting comes last, when the handlers are attached, so that no signal of the new
            // connection can be missed.
            connectSocket(data, port);
        }
    }
    QTcpSocket* newSocket()
    {
        if (!m_tls)
            return new QTcpSocket(this);
        auto* socket = new QSslSocket(this);
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        return socket;
    }
    // The cast relies on newSocket, which creates a QSslSocket exactly when m_tls is set.
    void connectSocket(QTcpSocket* socket, quint16 port)
    {
        if (m_tls)
            static_cast<QSslSocket*>(socket)->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        else
            socket->connectToHost(QHostAddress::LocalHost, port);
    }
    // Counts and drops what arrives until the peer closes; over TLS until
    // `expected` bytes are in, as the client library does.
    void readAll(QTcpSocket* s, qint64 expected = -1)
    {
        // Both handlers below outlive this call and add to the same total, so they share ownership
        // of it. Each connection gets its own counter.
        auto count = std::make_shared<qint64>(0);
        s->setReadBufferSize(0);
        // A plain connection ends by its close even when `expected` is given; the plain stream
        // listener passes no size at all.
        const bool bySize = m_tls && expected >= 0;
        connect(s, &QTcpSocket::readyRead, this, [this, s, count, expected, bySize] {
            char buffer[256 * 1024];
            qint64 n;
            while ((n = s->read(buffer, sizeof buffer)) > 0)
                *count += n;
            if (bySize && *count == expected) {
                // Detaching first keeps the `disconnected` signal raised by abort() from running
                // the other handler, which would emit readDone a second time.
                QObject::disconnect(s, nullptr, this, nullptr);
                Q_EMIT readDone(*count);
                s->abort();
                s->deleteLater();
            }
        });
        // Bytes can still be buffered when the peer closes, so they are drained before the total
        // is reported. A connection that ends early reports a smaller total, which the callers see
        // as a failed transfer without waiting for the timeout.
        connect(s, &QTcpSocket::disconnected, this, [this, s, count] {
            char buffer[256 * 1024];
            qint64 n;
            while ((n = s->read(buffer, sizeof buffer)) > 0)
                *count += n;
            Q_EMIT readDone(*count);
            s->deleteLater();
        });
    }

    quint16 m_controlPort;
    const QByteArray* m_source;
    QTcpSocket* m_control = nullptr;
    QTcpServer* m_plain = nullptr;
    bool m_tls;
    ProtocolParser m_parser;
    qint64 m_uploadSize = 0;
};

// Looks for `count` consecutive ports that can all be listened on and returns the number one below
// the first, or 0 after 200 failed tries. With first = 20000 and count = 22 it probes 20000 to
// 20021 and returns 19999.
quint16 freeBlock(int count)
{
    for (int tries = 0; tries < 200; ++tries) {
        const quint16 first = quint16(20000 + QRandomGenerator::global()->bounded(12000));
        // The listeners of one try are held together, so the block is known to be free as a whole;
        // they close when the try ends, which releases the ports for the server.
        std::vector<std::unique_ptr<QTcpServer>> held;
        bool ok = true;
        for (int i = 0; i < count && ok; ++i) {
            held.push_back(std::make_unique<QTcpServer>());
            ok = held.back()->listen(QHostAddress::LocalHost, quint16(first + i));
        }
        if (ok)
            return quint16(first - 1);
    }
    return 0;
}

// The single figures of the repetitions, for the JSON report.
QJsonArray runs(const std::vector<double>& v)
{
    QJsonArray a;
    for (double x : v)
        a.append(x);
    return a;
}

// Takes a copy, so sorting leaves the caller's values in the order they were measured for the JSON
// report. The vector must not be empty. {3, 1, 2} gives 2, and {4, 1, 3, 2} gives 2.5.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// For example, 64 MiB is 67108864 bytes; in half a second that is 67.1 / 0.5, about 134.2 MB/s.
double rate(qint64 bytes, qint64 nsecs)
{
    return double(bytes) / 1e6 / (double(nsecs) / 1e9);
}

// One server with its client on a thread of its own. The library keeps one
// host notification for the process, so both servers share `host`; the
// transfers run one at a time.
struct Setup
{
    explicit Setup(CountingHost& sharedHost) : host(sharedHost) {}
    CountingHost& host;
    std::unique_ptr<QNetServer> server;
    QThread thread;
    std::unique_ptr<BenchClient> client;
    // Bytes the client read in the latest offer, or -1 while none has been reported.
    qint64 readBytes = -1;

    ~Setup()
    {
        // The thread must have stopped before the client is destroyed from here, or its slots
        // could still be running. This also holds after a failed start: quitting and waiting for a
        // thread that never ran returns at once.
        thread.quit();
        thread.wait();
        client.reset();
        server.reset();
    }

    bool start(const QJsonObject& tls, const QByteArray* source, int dataPorts)
    {
        QTcpServer portProbe;
        portProbe.listen(QHostAddress::LocalHost, 0);
        const quint16 controlPort = portProbe.serverPort();
        portProbe.close();
        QJsonObject object{{"users", QJsonArray{"bench"}}, {"ip", "127.0.0.1"}, {"port", controlPort}};
        if (!tls.isEmpty())
            object.insert("tls", tls);
        const QByteArray config = QJsonDocument(object).toJson();
        NET_SERVER_INIT init{&host, config.constData()};
        server = std::make_unique<QNetServer>(&init);
        ServerTestAccess::setDataPort(server->controlServer(), freeBlock(dataPorts));
        server->IStartServer();
        if (server->IIsStopped())
            return false;
        client = std::make_unique<BenchClient>(controlPort, source, !tls.isEmpty());
        client->moveToThread(&thread);
        thread.start();
        QObject::connect(client.get(), &BenchClient::readDone, QCoreApplication::instance(),
                         [this](qint64 n) { readBytes = n; });
        const int before = host.online;
        QMetaObject::invokeMethod(client.get(), "start");
        return bench::waitFor([&] { return host.online > before; }, 10000);
    }

    // MB/s, or a negative number when the transfer failed.
    double upload(qint64 size)
    {
        const int before = host.received;
        QElapsedTimer t;
        t.start();
        // The client lives on another thread, so the call is queued there. The measured time thus
        // covers the request, the server's answer and the data connection as well as the bytes.
        QMetaObject::invokeMethod(client.get(), "upload", Q_ARG(qint64, size));
        if (!bench::waitFor([&] { return host.received > before; }, WaitMs) || host.receivedBytes != size)
            return -1;
        return rate(size, t.nsecsElapsed());
    }

    double offer(const QByteArray& source, qint64 size)
    {
        const int before = host.sendEnds;
        readBytes = -1;
        ZQ_PROTOCOL_MESSAGE message;
        // Wraps the first `size` bytes without copying them, which keeps a copy out of the
        // preparation; `source` must stay alive and unchanged during the offer.
        const QByteArray payload = QByteArray::fromRawData(source.constData(), int(size));
        QElapsedTimer t;
        t.start();
        server->ISendBinaryData("bench", message, payload);
        // The client's total and the server's end of sending can arrive in either order. Waiting
        // for both also keeps a late sendEnds from being taken for the end of the next offer.
        if (!bench::waitFor([&] { return readBytes >= 0 && host.sendEnds > before; }, WaitMs)
            || readBytes != size)
            return -1;
        return rate(size, t.nsecsElapsed());
    }
};

// Plain and TLS servers side by side, each repetition measured on both back
// to back, the order alternating.
int compareTls(const std::vector<qint64>& sizes, int reps, const QJsonObject& tls,
               const QByteArray& source, const QString& jsonPath)
{
    // Declared before the two setups so that it is destroyed after them; their servers hold a
    // pointer to it.
    CountingHost host;
    Setup plain(host);
    Setup secure(host);
    // One upload and one offer for each size and repetition, plus four spare: 3 sizes with 3
    // repetitions give 22.
    const int ports = int(sizes.size()) * reps * 2 + 4;
    if (!plain.start(QJsonObject(), &source, ports) || !secure.start(tls, &source, ports)) {
        std::fprintf(stderr, "the servers did not start, or their clients did not come online\n");
        return 1;
    }
    QJsonArray results;
    std::printf("%10s %12s %12s %12s %12s %14s %14s\n", "size_MiB", "up_plain", "up_tls", "offer_plain",
                "offer_tls", "up_tls/plain", "offer_tls/plain");
    for (qint64 size : sizes) {
        // Index 0 is plain and index 1 is TLS, here and in `u` and `o`.
        std::vector<double> up[2], off[2], upRatio, offRatio;
        for (int rep = 0; rep < reps; ++rep) {
            double u[2], o[2];
            for (int k = 0; k < 2; ++k) {
                // Repetition 0 runs plain then TLS, repetition 1 TLS then plain, so warming up or
                // a drift in machine load does not always favour the same side.
                const int which = (rep + k) % 2;
                Setup& s = which ? secure : plain;
                u[which] = s.upload(size);
                o[which] = s.offer(source, size);
                if (u[which] < 0 || o[which] < 0) {
                    std::fprintf(stderr, "%s %s of %lld bytes failed (%lld bytes read by the client)\n",
                                 which ? "TLS" : "plain", u[which] < 0 ? "upload" : "offer", size, s.readBytes);
                    return 1;
                }
            }
            for (int k = 0; k < 2; ++k) {
                up[k].push_back(u[k]);
                off[k].push_back(o[k]);
            }
            // Ratios are formed within a repetition, where both sides ran under similar
            // conditions, and need not match the ratio of the medians. Plain {100, 200, 300} with
            // TLS {90, 100, 240} gives 0.9, 0.5 and 0.8, so a median of 0.8, while the medians
            // alone would give 0.5.
            upRatio.push_back(u[1] / u[0]);
            offRatio.push_back(o[1] / o[0]);
        }
        const double ur = median(upRatio), orr = median(offRatio);
        std::printf("%10.1f %12.1f %12.1f %12.1f %12.1f %14.3f %14.3f\n", double(size) / (1 << 20),
                    median(up[0]), median(up[1]), median(off[0]), median(off[1]), ur, orr);
        std::fflush(stdout);
        results.append(QJsonObject{{"size_bytes", size},
                                   {"upload_plain_mbps", median(up[0])}, {"upload_tls_mbps", median(up[1])},
                                   {"offer_plain_mbps", median(off[0])}, {"offer_tls_mbps", median(off[1])},
                                   {"upload_tls_over_plain", ur}, {"offer_tls_over_plain", orr},
                                   {"upload_ratio_runs", runs(upRatio)}, {"offer_ratio_runs", runs(offRatio)}});
    }
    if (!jsonPath.isEmpty()) {
        QFile out(jsonPath);
        if (!out.open(QIODevice::WriteOnly))
            return 1;
        out.write(QJsonDocument(QJsonObject{{"reps", reps}, {"results", results}}).toJson());
    }
    return 0;
}

}   // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser cli;
    cli.addHelpOption();
    cli.addOption({"sizes", "Comma-separated sizes in MiB.", "list", "1,64,512"});
    cli.addOption({"reps", "Repetitions per size.", "n", "3"});
    cli.addOption({"json", "Write the results to FILE.", "file"});
    cli.addOption({"tickets", "Configure data tickets."});
    cli.addOption({"tls-cert", "Compare with a TLS server that has this PEM certificate.", "file"});
    cli.addOption({"tls-key", "The PEM key of --tls-cert.", "file"});
    cli.process(app);

    std::vector<qint64> sizes;
    for (const QString& s : cli.value("sizes").split(',', Qt::SkipEmptyParts))
        sizes.push_back(qint64(s.toDouble() * 1024 * 1024));
    const int reps = std::max(1, cli.value("reps").toInt());
    if (sizes.empty())
        return 2;
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });

    const qint64 largest = *std::max_element(sizes.begin(), sizes.end());
    QByteArray source(int(largest), Qt::Uninitialized);
    for (qint64 i = 0; i < largest; ++i)
        source.data()[i] = char((i * 31 + (i >> 12)) & 0xff);

    if (cli.isSet("tls-cert") || cli.isSet("tls-key"))
        return compareTls(sizes, reps, QJsonObject{{"cert", cli.value("tls-cert")}, {"key", cli.value("tls-key")}},
                          source, cli.value("json"));

    CountingHost host;
    QTcpServer portProbe;
    portProbe.listen(QHostAddress::LocalHost, 0);
    const quint16 controlPort = portProbe.serverPort();
    portProbe.close();
    const QByteArray config = QJsonDocument(QJsonObject{
        {"users", QJsonArray{"bench"}}, {"ip", "127.0.0.1"}, {"port", controlPort},
        {"data_tickets", cli.isSet("tickets")}}).toJson();
    NET_SERVER_INIT init{&host, config.constData()};
    INetServer* server = Lib_NetServer_Init(&init);
    auto& tcp = static_cast<QNetServer*>(server)->controlServer();
    ServerTestAccess::setDataPort(tcp, freeBlock(int(sizes.size()) * reps * 2 + 4));
    server->IStartServer();

    QThread clientThread;
    BenchClient client(controlPort, &source);
    client.moveToThread(&clientThread);
    clientThread.start();
    qint64 readBytes = -1;
    quint16 plainPort = 0;
    QObject::connect(&client, &BenchClient::readDone, &app, [&](qint64 n) { readBytes = n; });
    QObject::connect(&client, &BenchClient::plainListening, &app, [&](quint16 p) { plainPort = p; });
    QMetaObject::invokeMethod(&client, "start");
    QMetaObject::invokeMethod(&client, "listenPlain");
    if (!bench::waitFor([&] { return host.online == 1 && plainPort != 0; }, 10000)) {
        std::fprintf(stderr, "client did not come online\n");
        return 1;
    }

    QJsonArray results;
    std::printf("%10s %12s %12s %12s %13s %12s\n", "size_MiB", "upload_MB/s", "offer_MB/s",
                "limit_MB/s", "upload/limit", "offer/limit");
    for (qint64 size : sizes) {
        std::vector<double> up, off, lim;
        for (int rep = 0; rep < reps; ++rep) {
            QElapsedTimer t;

            const int receivedBefore = host.received;
            t.start();
            QMetaObject::invokeMethod(&client, "upload", Q_ARG(qint64, size));
            if (!bench::waitFor([&] { return host.received > receivedBefore; }, WaitMs) || host.receivedBytes != size) {
                std::fprintf(stderr, "upload of %lld bytes failed\n", size);
                return 1;
            }
            up.push_back(rate(size, t.nsecsElapsed()));

            const int endsBefore = host.sendEnds;
            readBytes = -1;
            ZQ_PROTOCOL_MESSAGE offer;
            const QByteArray payload = QByteArray::fromRawData(source.constData(), int(size));
            t.start();
            server->ISendBinaryData("bench", offer, payload);
            if (!bench::waitFor([&] { return readBytes >= 0 && host.sendEnds > endsBefore; }, WaitMs)
                || readBytes != size) {
                std::fprintf(stderr, "offer of %lld bytes failed (%lld read)\n", size, readBytes);
                return 1;
            }
            off.push_back(rate(size, t.nsecsElapsed()));

            readBytes = -1;
            QTcpSocket writer;
            t.start();
            writer.connectToHost(QHostAddress::LocalHost, plainPort);
            Feeder feeder(&writer, source.constData(), size, true);
            if (!bench::waitFor([&] { return readBytes >= 0; }, WaitMs) || readBytes != size) {
                std::fprintf(stderr, "plain stream of %lld bytes failed\n", size);
                return 1;
            }
            lim.push_back(rate(size, t.nsecsElapsed()));
        }
        const double u = median(up), o = median(off), l = median(lim);
        std::printf("%10.1f %12.1f %12.1f %12.1f %13.2f %12.2f\n", double(size) / (1 << 20), u, o, l,
                    u / l, o / l);
        std::fflush(stdout);
        results.append(QJsonObject{{"size_bytes", size}, {"upload_mbps", u}, {"offer_mbps", o},
                                   {"limit_mbps", l}, {"upload_over_limit", u / l},
                                   {"offer_over_limit", o / l}, {"upload_runs", runs(up)},
                                   {"offer_runs", runs(off)}, {"limit_runs", runs(lim)}});
    }

    clientThread.quit();
    clientThread.wait();
    Lib_NetServer_Free(server);

    if (cli.isSet("json")) {
        QFile out(cli.value("json"));
        if (!out.open(QIODevice::WriteOnly))
            return 1;
        out.write(QJsonDocument(QJsonObject{{"reps", reps}, {"results", results}}).toJson());
    }
    return 0;
}

#include "bench_transfer.moc"
