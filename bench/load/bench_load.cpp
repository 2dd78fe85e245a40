// bench_load: the server under load, with nothing lost.
//
//   bench_load [--clients N] [--messages M] [--timeout S] [--json FILE]
//       N clients (default 500) come online by heartbeat and each sends M
//       messages (default 1000) that the host echoes back with ISendMessage
//       from OnMessage. Every message must arrive once and in order on both
//       sides, and every client must go offline exactly once at the end.
//   bench_load --transfers [--clients N] [--size BYTES] ...
//       N clients (default 50) each upload SIZE bytes (default 8 MiB) while
//       the host offers each of them SIZE bytes: 2N concurrent transfers,
//       every one checked by SHA-256; afterwards the data session registry is
//       empty and the process holds as many descriptors as before.
//
// The server runs in this process's main thread; the clients run in a child
// process (this program with --worker), so they do not share its event loop.
// Exit status 0 only when every check passed.
#include "benchsupport.h"
#include "server/qnetserver.h"
#include "protocol/protocolparser.h"
#include "protocol/zqkey.h"
#include "protocol/zqmessage.h"
#include "servertestaccess.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace bench;

// First number of a line of /proc/self/status: "Threads:\t5" gives 5, and a size followed by "kB"
// gives the size in KiB. Returns -1 if the file cannot be opened or has no such key.
qint64 statusField(const char* key)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(key) + ':';
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// The value for ServerTestAccess::setDataPort() below a run of `count` free ports.
quint16 freeDataPortBlock(int count)
{
    // Tries up to 100 random starts from 20000 to 31999. The listeners of one try stay open
    // together, so success means the whole run was free at the same time; they close on return to
    // make room for the server.
    for (int tries = 0; tries < 100; ++tries) {
        const quint16 first = quint16(20000 + QRandomGenerator::global()->bounded(12000));
        std::vector<std::unique_ptr<QTcpServer>> held;
        bool ok = true;
        for (int i = 0; i < count && ok; ++i) {
            held.push_back(std::make_unique<QTcpServer>());
            ok = held.back()->listen(QHostAddress::Any, quint16(first + i));
        }
        // A run starting at 25000 returns 24999. After 100 failed tries the result is 0.
        if (ok)
            return quint16(first - 1);
    }
    return 0;
}

// ---- The clients (child process) -----------------------------------------

class Client : public QObject
{
    Q_OBJECT
public:
    // The index fixes everything that both processes must agree on: client 7 is named "c7",
    // uploads the payload of seed 7 and expects the one of seed 100007.
    Client(int index, quint16 port, int messages, int size, bool transfers)
        : m_index(index), m_name(QStringLiteral("c%1").arg(index)), m_messages(messages),
          m_size(size), m_transfers(transfers)
    {
        connect(&m_socket, &QTcpSocket::connected, this, &Client::onConnected);
        connect(&m_socket, &QTcpSocket::readyRead, this, &Client::onReadyRead);
        connect(&m_socket, &QTcpSocket::disconnected, this, &Client::onDisconnected);
        m_socket.connectToHost(QHostAddress::LocalHost, port);
    }

    // Set when the socket disconnects, after success as well as after failure. A client that never
    // gets a connection keeps it false.
    bool finished = false;
    bool ok = true;
    QString error;
    // Both the number of echoes received and the sequence number expected next.
    int echoed = 0;
    // Reaches 2 when the host has confirmed the upload and the offered data has been verified
    // here.
    int transfersChecked = 0;

Q_SIGNALS:
    void done();

private:
    // Keeps the first reason. `ok` must be false before abort(), because abort() can emit
    // disconnected at once and onDisconnected() would then replace the reason with "disconnected
    // early".
    void fail(const QString& why)
    {
        if (ok)
            error = m_name + ": " + why;
        ok = false;
        m_socket.abort();
    }
    // Keeps at most Window messages unanswered, which bounds what is queued on both sides. With
    // 1000 messages the first call sends 0 to 63; after ten echoes the next one sends 64 to 73.
    // The batch goes out in a single write.
    void sendNext()
    {
        QByteArray batch;
        while (m_sent < m_messages && m_sent - echoed < Window) {
            batch += frame({{"seq", m_sent}, {"text", "load test message from " + m_name}});
            ++m_sent;
        }
        if (!batch.isEmpty())
            m_socket.write(batch);
    }
    void maybeClose()
    {
        const bool complete = m_transfers ? transfersChecked == 2 : echoed == m_messages;
        // Closes after pending data has been written. The host sees this as the client going
        // offline.
        if (complete)
            m_socket.disconnectFromHost();
    }

    void onConnected()
    {
        // The heartbeat goes first because it brings the client online; the messages or the upload
        // request follow on the same connection.
        m_socket.write(frame(ZqMessage::heartbeat(m_name, "127.0.0.1", "127.0.0.1")));
        if (m_transfers)
            m_socket.write(frame(ZqMessage::uploadRequest(m_name, m_size, {{"seed", m_index}})));
        else
            sendNext();
        // With 0 messages there is no echo to wait for, so the client is complete right here.
        maybeClose();
    }

    void onReadyRead()
    {
        // A read may end inside a frame or hold several. The parser keeps the incomplete rest for
        // the next read, and the loop takes out every finished message.
        m_parser.appendData(m_socket.readAll());
        while (!m_parser.isEmpty()) {
            // Copied before removeFirst(), which drops the parser's hold on the message.
            const QJsonObject body = m_parser.first()->body;
            m_parser.removeFirst();
            // A missing "seq" reads as -1 and so can never match. A lost, repeated or swapped echo
            // fails at the first number that differs.
            if (m_transfers)
                onControl(body);
            else if (body.value("seq").toInt(-1) != echoed)
                return fail(QStringLiteral("echo %1 out of order (expected %2)")
                                .arg(body.value("seq").toInt(-1)).arg(echoed));
            else
                ++echoed;
        }
        // The echoes just counted have opened the window for as many new messages.
        if (!m_transfers)
            sendNext();
        maybeClose();
    }

    // The key present in the body selects the step. An upload goes from acceptance, through a data
    // connection, to "upload_checked" from the host; an offer is fetched over a second data
    // connection. The two may interleave in either order.
    void onControl(const QJsonObject& body)
    {
        const quint16 port = quint16(body.value(ZqKey::ServerPort).toInt());
        if (body.contains(ZqKey::AcceptDataSending)) {
            m_upload = std::make_unique<QTcpSocket>();
            QTcpSocket* up = m_upload.get();
            // The bytes are only queued here; disconnectFromHost() waits until they are written
            // before it closes.
            connect(up, &QTcpSocket::connected, this, [this, up] {
                up->write(payload(quint32(m_index), m_size));
                up->disconnectFromHost();
            });
            up->connectToHost(QHostAddress::LocalHost, port);
        } else if (body.contains("upload_checked")) {
            if (!body.value("upload_checked").toBool())
                return fail(QStringLiteral("the host received a corrupt upload"));
            // onReadyRead() calls maybeClose() after its loop, so no call is needed here.
            ++transfersChecked;
        } else if (body.contains(ZqKey::RefuseDataRequest)) {
            fail(QStringLiteral("upload refused: ") + body.value(ZqKey::RefuseReason).toString());
        } else if (body.contains(ZqKey::RequestDataSending)) {
            const int size = body.value(ZqKey::DataSize).toInt(-1);
            // Hashed before connecting and copied into the handler, so the payload itself need not
            // be kept during the download.
            const QByteArray expected = sha256(payload(quint32(100000 + m_index), m_size));
            m_download = std::make_unique<QTcpSocket>();
            QTcpSocket* down = m_download.get();
            connect(down, &QTcpSocket::readyRead, this, [this, down] { m_received += down->readAll(); });
            // The host closing the data connection marks the end of the offer. What is still in
            // the socket buffer is collected first, then size and hash are compared. The handler
            // runs inside a signal of `down`, so m_download must not be reset here.
            connect(down, &QTcpSocket::disconnected, this, [this, down, size, expected] {
                m_received += down->readAll();
                if (m_received.size() != size || sha256(m_received) != expected)
                    return fail(QStringLiteral("offer arrived with %1 of %2 bytes or corrupt")
                                    .arg(m_received.size()).arg(size));
                // Frees the buffer while other clients are still loading: 50 clients of 8 MiB
                // would otherwise hold 400 MiB.
                m_received = QByteArray();
                ++transfersChecked;
                // This runs outside onReadyRead(), so the control connection has to be closed from
                // here if the upload was confirmed earlier.
                maybeClose();
            });
            down->connectToHost(QHostAddress::LocalHost, port);
        }
    }

    void onDisconnected()
    {
        // Ensures done() is emitted once per client, since runWorker() counts the signals.
        if (finished)
            return;
        finished = true;
        const bool complete = m_transfers ? transfersChecked == 2 : echoed == m_messages;
        // A failure that already has its own reason keeps it.
        if (!complete && ok) {
            ok = false;
            error = m_name + ": disconnected early";
        }
        Q_EMIT done();
    }

    enum { Window = 64 };
    QTcpSocket m_socket;
    ProtocolParser m_parser;
    int m_index;
    QString m_name;
    int m_messages;
    int m_size;
    bool m_transfers;
    int m_sent = 0;
    std::unique_ptr<QTcpSocket> m_upload;
    std::unique_ptr<QTcpSocket> m_download;
    QByteArray m_received;
};

int runWorker(quint16 port, int clients, int messages, int size, bool transfers, int timeoutMs)
{
    std::vector<std::unique_ptr<Client>> all;
    int finished = 0;
    for (int i = 0; i < clients; ++i) {
        all.push_back(std::make_unique<Client>(i, port, messages, size, transfers));
        Client* client = all.back().get();
        QObject::connect(client, &Client::done, client, [&finished] { ++finished; });
    }
    // On a timeout the results are still gathered, and the unfinished clients are counted as
    // failed below.
    const bool inTime = waitFor([&] { return finished == clients; }, timeoutMs);
    int failed = 0;
    qint64 echoed = 0, checked = 0;
    QJsonArray errors;
    for (const auto& c : all) {
        failed += !c->ok || !c->finished;
        echoed += c->echoed;
        checked += c->transfersChecked;
        // Caps the report at ten errors when many clients fail alike.
        if (!c->error.isEmpty() && errors.size() < 10)
            errors.append(c->error);
    }
    const QJsonObject result{{"finished", finished}, {"failed", failed}, {"in_time", inTime},
                             {"echoes_checked", echoed}, {"transfers_checked", checked},
                             {"errors", errors}};
    // The parent parses the whole standard output as one JSON object, so the worker must print
    // nothing else there; diagnostics belong on stderr.
    std::printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
    return failed == 0 && inTime ? 0 : 1;
}

// ---- The host (this process) ---------------------------------------------

class Host : public INetServerNotify
{
public:
    // One counter per client, indexed by the number in its name.
    Host(int clients, int size) : online(clients, 0), offline(clients, 0), received(clients, 0), m_size(size) {}

    INetServer* server = nullptr;
    bool transfers = false;
    std::vector<int> online, offline, received;
    qint64 totalReceived = 0, outOfOrder = 0, uploadsOk = 0, uploadsBad = 0, sendEnds = 0;
    QElapsedTimer clock;
    qint64 firstOnlineMs = -1, lastMessageMs = -1;

    // "c42" gives 42. The result indexes the counters directly, so the configured names must stay
    // c0 to c<clients-1>.
    static int indexOf(const QString& name) { return name.mid(1).toInt(); }

    void OnMessage(const QString& clientName, QSharedPointer<ZQ_PROTOCOL_MESSAGE> message) override
    {
        // received[i] is also the next number expected. It grows after a mismatch too, so one lost
        // message counts all later ones of that client as out of order: after 0, 1 comes 3 instead
        // of 2, then 4 instead of 3.
        const int i = indexOf(clientName);
        if (message->body.value("seq").toInt(-1) != received[i])
            ++outOfOrder;
        ++received[i];
        ++totalReceived;
        lastMessageMs = clock.elapsed();
        ZQ_PROTOCOL_MESSAGE echo;
        // The body goes back unchanged, so the client finds its own "seq" in the echo.
        echo.body = message->body;
        server->ISendMessage(clientName, echo);
    }
    void OnDataReceived(const QString& clientName, QSharedPointer<ZQ_PROTOCOL_MESSAGE> message,
                        QSharedPointer<QByteArray> data) override
    {
        // The client put its index as "seed" into the upload request, which lets the host rebuild
        // the expected bytes without receiving them twice.
        const quint32 seed = quint32(message->body.value("seed").toInt(-1));
        const bool good = data->size() == m_size && sha256(*data) == sha256(payload(seed, m_size));
        ++(good ? uploadsOk : uploadsBad);
        // The client waits for this answer before it counts the upload as checked.
        ZQ_PROTOCOL_MESSAGE reply;
        reply.body.insert("upload_checked", good);
        server->ISendMessage(clientName, reply);
    }
    void OnDataSendEnd() override { ++sendEnds; }
    void OnClientOnline(const QString& clientName) override
    {
        const int i = indexOf(clientName);
        ++online[i];
        if (firstOnlineMs < 0)
            firstOnlineMs = clock.elapsed();
        // Offering as soon as the client is online makes the offer overlap with the client's own
        // upload. The seed must match the one in Client::onControl().
        if (transfers) {
            ZQ_PROTOCOL_MESSAGE offer;
            offer.body.insert("offer", clientName);
            server->ISendBinaryData(clientName, offer, payload(quint32(100000 + i), m_size));
        }
    }
    void OnClientOffline(const ClientInfo& client) override { ++offline[indexOf(client.name)]; }

private:
    int m_size;
};

}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser cli;
    cli.addHelpOption();
    cli.addOptions({
        {"clients", "Number of clients.", "N"},
        {"messages", "Messages per client.", "M", "1000"},
        {"transfers", "Transfer mode: one upload and one offer per client."},
        {"size", "Bytes per transfer.", "BYTES", QString::number(8 * 1024 * 1024)},
        {"timeout", "Give up after this many seconds.", "S", "300"},
        {"json", "Also write the figures to FILE.", "FILE"},
        {"worker", "Internal: run the clients against PORT.", "PORT"},
    });
    cli.process(app);
    const bool transfers = cli.isSet("transfers");
    const int clients = cli.value("clients").isEmpty() ? (transfers ? 50 : 500) : cli.value("clients").toInt();
    const int messages = transfers ? 0 : cli.value("messages").toInt();
    const int size = cli.value("size").toInt();
    const int timeoutMs = cli.value("timeout").toInt() * 1000;

    if (cli.isSet("worker"))
        return runWorker(quint16(cli.value("worker").toInt()), clients, messages, size, transfers, timeoutMs);

    // The server logs lines per connection: count them, show only a few.
    static int logLines[QtInfoMsg + 1] = {};
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type > QtInfoMsg)
            return;
        if (type != QtDebugMsg && logLines[QtWarningMsg] + logLines[QtCriticalMsg] < 5)
            std::fprintf(stderr, "server: %s\n", qPrintable(QString(text).replace('\n', ' ')));
        ++logLines[type];
    });

    Host host(clients, size);
    host.transfers = transfers;
    const quint16 port = freePort();
    INetServer* server = createServer(&host, clientNames(QStringLiteral("c"), clients), port);
    host.server = server;
    QNetTcpServer& control = static_cast<QNetServer*>(server)->controlServer();
    ServerTestAccess::setDataPort(control, freeDataPortBlock(2 * clients + 8));
    server->IStartServer();
    if (server->IIsStopped()) {
        std::fprintf(stderr, "could not start the server\n");
        return 2;
    }
    const int descriptorsBefore = openDescriptors();

    // Threads are sampled while the load runs; VmHWM is the kernel's own peak.
    qint64 peakThreads = statusField("Threads");
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, &sampler, [&peakThreads] {
        peakThreads = qMax(peakThreads, statusField("Threads"));
    });
    sampler.start(100);

    QProcess worker;
    worker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    host.clock.start();
    QStringList args{"--worker", QString::number(port), "--clients", QString::number(clients),
                     "--messages", QString::number(messages), "--size", QString::number(size),
                     "--timeout", QString::number(timeoutMs / 1000)};
    if (transfers)
        args << "--transfers";
    worker.start(QCoreApplication::applicationFilePath(), args);
    bool ok = waitFor([&] { return worker.state() == QProcess::NotRunning; }, timeoutMs + 10000);
    const qint64 elapsedMs = host.clock.elapsed();
    const QJsonObject workerResult = QJsonDocument::fromJson(worker.readAllStandardOutput().trimmed()).object();
    ok = ok && worker.exitStatus() == QProcess::NormalExit && worker.exitCode() == 0;

    // Every session gone: registries empty and every object deleted.
    const bool drained = waitFor([&] { return sessionsDrained(control); }, 15000);
    sampler.stop();
    const int descriptorsAfter = openDescriptors();

    int onlineOnce = 0, offlineOnce = 0, allReceived = 0;
    for (int i = 0; i < clients; ++i) {
        onlineOnce += host.online[i] == 1;
        offlineOnce += host.offline[i] == 1;
        allReceived += host.received[i] == messages;
    }
    QJsonObject figures{
        {"mode", transfers ? "transfers" : "messages"},
        {"clients", clients},
        {"worker", workerResult},
        {"online_exactly_once", onlineOnce},
        {"offline_exactly_once", offlineOnce},
        {"registries_drained", drained},
        {"descriptors_before", descriptorsBefore},
        {"descriptors_after", descriptorsAfter},
        {"peak_rss_kib", statusField("VmHWM")},
        {"peak_threads", peakThreads},
        {"elapsed_ms", elapsedMs},
        {"server_log_warnings", logLines[QtWarningMsg]},
        {"server_log_criticals", logLines[QtCriticalMsg]},
    };
    ok = ok && onlineOnce == clients && offlineOnce == clients && drained
        && descriptorsAfter == descriptorsBefore;
    if (transfers) {
        figures.insert("uploads_ok", host.uploadsOk);
        figures.insert("uploads_corrupt", host.uploadsBad);
        figures.insert("offers_ended", host.sendEnds);
        figures.insert("bytes_per_transfer", size);
        const double seconds = qMax<qint64>(1, elapsedMs) / 1000.0;
        figures.insert("transfer_mib_per_s", 2.0 * clients * size / (1024.0 * 1024.0) / seconds);
        ok = ok && host.uploadsOk == clients && host.uploadsBad == 0 && host.sendEnds == clients
            && workerResult.value("transfers_checked").toInt() == 2 * clients;
    } else {
        const qint64 spanMs = qMax<qint64>(1, host.lastMessageMs - host.firstOnlineMs);
        figures.insert("messages_per_client", messages);
        figures.insert("messages_received", host.totalReceived);
        figures.insert("messages_out_of_order", host.outOfOrder);
        figures.insert("clients_with_all_messages", allReceived);
        figures.insert("echoes_checked_by_clients", workerResult.value("echoes_checked"));
        figures.insert("messages_per_s", double(host.totalReceived) * 1000.0 / spanMs);
        ok = ok && allReceived == clients && host.outOfOrder == 0
            && workerResult.value("echoes_checked").toInt() == clients * messages;
    }
    figures.insert("passed", ok);

    Lib_NetServer_Free(server);

    const QByteArray text = QJsonDocument(figures).toJson(QJsonDocument::Indented);
    std::printf("%s", text.constData());
    if (cli.isSet("json") && !cli.value("json").isEmpty()) {
        QFile out(cli.value("json"));
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            out.write(text);
    }
    return ok ? 0 : 1;
}

#include "bench_load.moc"
