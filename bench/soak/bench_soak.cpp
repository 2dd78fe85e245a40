// bench_soak: the server left running under random, misbehaving clients.
//
//   bench_soak [--seconds S] [--concurrency C] [--seed X] [--sample MS] [--json FILE]
//
// For S seconds (default 600) a child process keeps C clients (default 40)
// busy. Each one comes online by heartbeat and runs a random script of
// echoed messages, small and medium uploads and offers, then leaves by a
// clean close, an abort, an abort in the middle of a frame or an abort in
// the middle of an upload. Some connections never name a client and only
// send garbage. Everything that completes is checked (echo order, SHA-256 of
// every transfer); every client must come online and go offline in turn.
//
// The server runs in this process. Its resident set and open descriptors
// are sampled every few seconds; at the end the program prints the first and
// last samples and the slope, and fails unless the median resident set of the
// last third is within 10% (at least 16 MiB) of the first third's and the
// descriptors are back to their count before the clients started.
#include "benchsupport.h"
#include "nativesocket.h"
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
#include <QtCore/QSet>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#ifdef Q_OS_WIN
#  include <windows.h>
#  include <psapi.h>
#else
#  include <unistd.h>
#endif

namespace {

using namespace bench;

// One tally is shared by reference among the clients of the worker process and becomes its JSON
// result. The error list stops at 20 entries, while failures goes on counting.
struct Tally
{
    qint64 sessions = 0, junk = 0, turnedAway = 0, echoes = 0, uploads = 0, offers = 0;
    qint64 closes = 0, aborts = 0, midFrame = 0, midUpload = 0, failures = 0;
    QJsonArray errors;
};

// ---- One client with a random script (child process) ---------------------

class Client : public QObject
{
    Q_OBJECT
public:
    // The constructor casts random numbers from 0 to 2 to Step and from 0 to 3 to End, so a new
    // value in either enum needs a wider range there.
    enum Step { Messages, Upload, Offer };
    enum End { Close, Abort, MidFrame, MidUpload };

    // The random choices are drawn here and none later, so with a given seed the nth client
    // created gets the same script however the network behaves.
    Client(const QString& name, quint16 port, QRandomGenerator& rng, Tally& tally)
        : m_name(name), m_tally(tally)
    {
        // About one client in ten sends garbage instead of logging in.
        m_junk = rng.bounded(10) == 0;
        const int steps = 1 + rng.bounded(4);
        for (int i = 0; i < steps; ++i) {
            const int kind = rng.bounded(3);
            // Small (up to 64 KiB) or medium (256 KiB to 2 MiB) payloads.
            const int size = rng.bounded(4) ? 1 + rng.bounded(64 * 1024)
                                            : 256 * 1024 + rng.bounded(1792 * 1024);
            // The amount is a number of messages, 1 to 40, for Messages and a number of bytes for
            // the other two. The seed lets both processes produce the same payload without sending
            // it for comparison.
            m_script.push_back({Step(kind), kind == Messages ? 1 + rng.bounded(40) : size,
                                rng.generate()});
        }
        m_end = End(rng.bounded(4));
        // A script without an upload cannot break off in the middle of one, so it ends by an abort
        // instead.
        if (m_end == MidUpload && std::none_of(m_script.begin(), m_script.end(),
                                               [](const Action& a) { return a.step == Upload; }))
            m_end = Abort;
        // The number of steps completed before the break: 0 stops right after the welcome, the
        // script's size after the last step. A MidUpload client whose index falls on another kind
        // of step, or past the end, runs the whole script and closes normally.
        m_dropAfter = rng.bounded(int(m_script.size()) + 1);
        connect(&m_socket, &QTcpSocket::connected, this, &Client::onConnected);
        connect(&m_socket, &QTcpSocket::readyRead, this, &Client::onReadyRead);
        connect(&m_socket, &QTcpSocket::disconnected, this, &Client::onDisconnected);
        m_socket.connectToHost(QHostAddress::LocalHost, port);
    }
    QString name() const { return m_name; }

Q_SIGNALS:
    // Emitted once, from finish(), which may itself be running inside a socket's signal. A
    // receiver must therefore not delete the client in its slot.
    void done();

private:
    struct Action
    {
        Step step;
        int amount;
        quint32 seed;
    };

    void fail(const QString& why)
    {
        ++m_tally.failures;
        if (m_tally.errors.size() < 20)
            m_tally.errors.append(m_name + ": " + why);
        finish();
    }
    void finish()
    {
        if (m_finished)
            return;
        // Set before the aborts, because abort() can emit disconnected at once and so re-enter
        // onDisconnected() or the data socket's handler; both return when they see the flag.
        m_finished = true;
        m_socket.abort();
        if (m_data)
            m_data->abort();
        Q_EMIT done();
    }

    void onConnected()
    {
        if (m_junk) {
            ++m_tally.junk;
            // disconnectFromHost() first sends what is still buffered, so the garbage goes out
            // before the connection closes.
            m_socket.write(payload(m_script.front().seed, 4096));
            m_socket.disconnectFromHost();
            return;
        }
        ++m_tally.sessions;
        // The script does not start here but with the host's welcome, which shows that the server
        // has accepted the name.
        m_socket.write(frame(ZqMessage::heartbeat(m_name, "127.0.0.1", "127.0.0.1")));
    }

    // Runs the next step, or ends the client when the script says so.
    void next()
    {
        // Close and MidUpload are left out: the first happens after the whole script, the second
        // inside handle(), once the data connection is up.
        if (m_index == m_dropAfter && m_end != Close && m_end != MidUpload) {
            if (m_end == Abort) {
                ++m_tally.aborts;
                m_socket.write(frame({{"seq", 999999}, {"text", "cut off"}}));
            } else {
                ++m_tally.midFrame;
                const QByteArray cut = frame({{"seq", 999999}, {"text", QString(200, 'm')}});
                // The length runs from 1 to one less than the frame, so the cut is neither empty
                // nor complete. For a frame of 250 bytes and seed 1000, 1000 % 249 is 4, and 5
                // bytes are sent.
                m_socket.write(cut.left(1 + int(m_script.front().seed % quint32(cut.size() - 1))));
            }
            // finish() aborts the socket, which discards Qt's write buffer, so the bytes are
            // handed to the system first.
            m_socket.flush();
            return finish();
        }
        if (m_index >= int(m_script.size())) {
            ++m_tally.closes;
            // Tells onDisconnected() that the coming end of the connection is wanted.
            m_closing = true;
            m_socket.disconnectFromHost();
            return;
        }
        const Action& a = m_script[m_index];
        // Each batch numbers its messages from 0 again.
        m_expectedEcho = 0;
        if (a.step == Messages) {
            QByteArray batch;
            for (int i = 0; i < a.amount; ++i)
                batch += frame({{"seq", i}, {"text", "soak message"}});
            // The whole batch goes out without waiting for replies, so the echo order is tested
            // with several messages under way.
            m_socket.write(batch);
        } else if (a.step == Upload) {
            // Only the request goes over the control connection. The bytes follow on a data
            // connection once the answer names a port, and the seed lets the host recompute what
            // it should receive.
            m_socket.write(frame(ZqMessage::uploadRequest(m_name, a.amount, {{"seed", qint64(a.seed)}})));
        } else {
            m_socket.write(frame({{"want_offer", a.amount}, {"seed", qint64(a.seed)}}));
        }
    }
    void stepDone()
    {
        // The index must move first, because next() compares it with m_dropAfter and the script's
        // size.
        ++m_index;
        next();
    }

    void onReadyRead()
    {
        m_parser.appendData(m_socket.readAll());
        // One read may complete several frames, and an incomplete one stays in the parser. The
        // loop stops once a message has finished the client, since the rest no longer matters.
        while (!m_parser.isEmpty() && !m_finished) {
            // A copy, because removeFirst() drops the message it came from before handle() uses
            // it.
            const QJsonObject body = m_parser.first()->body;
            m_parser.removeFirst();
            handle(body);
        }
    }

    void handle(const QJsonObject& body)
    {
        if (body.contains("welcome")) {
            // From now on a disconnect by the server counts as a failure and no longer as being
            // turned away.
            m_welcomed = true;
            return next();
        }
        if (m_index >= int(m_script.size()))
            return fail(QStringLiteral("unexpected message after the script"));
        const Action& a = m_script[m_index];
        if (a.step == Messages) {
            // The default of -1 makes a missing seq fail too, as the expected number is 0 or more.
            if (body.value("seq").toInt(-1) != m_expectedEcho)
                return fail(QStringLiteral("echo out of order"));
            ++m_tally.echoes;
            if (++m_expectedEcho == a.amount)
                stepDone();
        } else if (a.step == Upload && body.contains(ZqKey::AcceptDataSending)) {
            startData(quint16(body.value(ZqKey::ServerPort).toInt()), [this, a](QTcpSocket* data) {
                const QByteArray bytes = payload(a.seed, a.amount);
                if (m_end == MidUpload && m_index == m_dropAfter) {
                    ++m_tally.midUpload;
                    // Half of the payload is flushed, then finish() aborts the data and the
                    // control connection together.
                    data->write(bytes.left(bytes.size() / 2));
                    data->flush();
                    return finish();
                }
                data->write(bytes);
                data->disconnectFromHost();
            });
        } else if (a.step == Upload && body.contains("upload_checked")) {
            // An upload step ends with this verdict and not with the close of its data connection,
            // so the next step starts only after the host has checked the bytes.
            if (!body.value("upload_checked").toBool())
                return fail(QStringLiteral("the host received a corrupt upload"));
            ++m_tally.uploads;
            stepDone();
        } else if (a.step == Offer && body.contains(ZqKey::RequestDataSending)) {
            const int size = body.value(ZqKey::DataSize).toInt(-1);
            if (size != a.amount)
                return fail(QStringLiteral("offer announced %1 bytes, expected %2").arg(size).arg(a.amount));
            // An offer is collected from empty; its step ends in the data socket's disconnected
            // handler, not here.
            m_received.clear();
            startData(quint16(body.value(ZqKey::ServerPort).toInt()), nullptr);
        } else if (body.contains(ZqKey::RefuseDataRequest)) {
            fail(QStringLiteral("upload refused"));
        } else {
            fail(QStringLiteral("unexpected message ") + QJsonDocument(body).toJson(QJsonDocument::Compact));
        }
    }

    // Serves both directions: an upload passes a function that writes once connected, an offer
    // passes nullptr and only reads. The call comes from the control socket's handler, so
    // replacing m_data does not delete a socket inside its own signal.
    void startData(quint16 port, std::function<void(QTcpSocket*)> onConnected)
    {
        m_data = std::make_unique<QTcpSocket>();
        QTcpSocket* data = m_data.get();
        if (onConnected)
            connect(data, &QTcpSocket::connected, this, [data, onConnected] { onConnected(data); });
        connect(data, &QTcpSocket::readyRead, this, [this, data] { m_received += data->readAll(); });
        connect(data, &QTcpSocket::disconnected, this, [this, data] {
            if (m_finished || m_index >= int(m_script.size()))
                return;
            const Action& a = m_script[m_index];
            // For an offer, the sender's close marks the end of the data. An upload waits for
            // upload_checked instead.
            if (a.step != Offer)
                return;
            // Takes what may still be buffered when the connection closes; without it the tail
            // could be missing from the comparison.
            m_received += data->readAll();
            if (m_received.size() != a.amount || sha256(m_received) != sha256(payload(a.seed, a.amount)))
                return fail(QStringLiteral("offer arrived incomplete or corrupt"));
            // Assigning a new array gives the memory back, up to 2 MiB per client, instead of
            // keeping it for the next offer.
            m_received = QByteArray();
            ++m_tally.offers;
            stepDone();
        });
        data->connectToHost(QHostAddress::LocalHost, port);
    }

    void onDisconnected()
    {
        // The order of the cases matters: first the client's own abort, then an expected end, then
        // a refusal before the welcome. What remains is a close in the middle of the script, which
        // is a failure.
        if (m_finished)
            return;
        if (m_junk || m_closing)
            return finish();
        if (!m_welcomed) {
            // The server had not yet seen the previous holder of this name go.
            ++m_tally.turnedAway;
            return finish();
        }
        fail(QStringLiteral("the server closed the connection"));
    }

    QString m_name;
    // Must outlive the client; runWorker() declares the tally before the list of clients, so it is
    // destroyed after them.
    Tally& m_tally;
    QTcpSocket m_socket;
    ProtocolParser m_parser;
    std::vector<Action> m_script;
    End m_end = Close;
    int m_dropAfter = 0;
    // Index of the current step, equal to the script's size once the script is done.
    int m_index = 0;
    int m_expectedEcho = 0;
    bool m_junk = false;
    bool m_welcomed = false;
    bool m_closing = false;
    bool m_finished = false;
    std::unique_ptr<QTcpSocket> m_data;
    QByteArray m_received;
};

// The child process's whole job: keeps the clients running until the deadline, lets the last ones
// finish and prints the tally. Returns 0 only if they ended in time and without failures.
int runWorker(quint16 port, int seconds, int concurrency, int users, quint32 seed)
{
    QRandomGenerator rng(seed);
    Tally tally;
    std::deque<QString> freeNames;
    for (int i = 0; i < users; ++i)
        freeNames.push_back(QStringLiteral("s%1").arg(i));
    std::vector<std::unique_ptr<Client>> live;
    QElapsedTimer clock;
    clock.start();
    const qint64 deadline = qint64(seconds) * 1000;

    // Called from the wait loop, outside the clients' own signals, so it can delete those marked
    // as over. It then fills up to the wanted number, but starts no client after the deadline.
    auto reap = [&] {
        for (auto it = live.begin(); it != live.end();) {
            if ((*it)->property("over").toBool()) {
                freeNames.push_back((*it)->name());
                it = live.erase(it);
            } else {
                ++it;
            }
        }
        while (clock.elapsed() < deadline && int(live.size()) < concurrency && !freeNames.empty()) {
            // Names go to the back of the queue, so a name comes back only
            // after the others have had their turn.
            const QString name = freeNames.front();
            freeNames.pop_front();
            live.push_back(std::make_unique<Client>(name, port, rng, tally));
            Client* c = live.back().get();
            // The slot only leaves a mark, because finish() is still running on this client.
            QObject::connect(c, &Client::done, c, [c] { c->setProperty("over", true); });
        }
    };
    reap();
    // The clients alive at the deadline get 60 seconds more to complete their scripts. After that
    // the run counts as not in time.
    const bool inTime = waitFor([&] {
        reap();
        return clock.elapsed() >= deadline && live.empty();
    }, seconds * 1000 + 60000);

    const QJsonObject result{
        {"in_time", inTime}, {"client_sessions", tally.sessions}, {"junk_connections", tally.junk},
        {"turned_away", tally.turnedAway}, {"echoes_checked", tally.echoes},
        {"uploads_checked", tally.uploads}, {"offers_checked", tally.offers},
        {"ended_by_close", tally.closes}, {"ended_by_abort", tally.aborts},
        {"ended_mid_frame", tally.midFrame}, {"ended_mid_upload", tally.midUpload},
        {"failures", tally.failures}, {"errors", tally.errors}};
    // Standard output carries only this JSON line, which the parent parses; the flush makes sure
    // it is handed over.
    std::printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
    return inTime && tally.failures == 0 ? 0 : 1;
}

// ---- The host (this process) ---------------------------------------------

class Host : public INetServerNotify
{
public:
    INetServer* server = nullptr;
    // Names now online, used to check that the two notifications alternate for each client.
    QSet<QString> online;
    qint64 onlines = 0, offlines = 0, turnErrors = 0, messages = 0, uploadsOk = 0, uploadsBad = 0;
    qint64 offersMade = 0, sendEnds = 0, uploadBytes = 0, offerBytes = 0;

    void OnMessage(const QString& clientName, QSharedPointer<ZQ_PROTOCOL_MESSAGE> message) override
    {
        ++messages;
        const QJsonObject& body = message->body;
        if (body.contains("want_offer")) {
            const int size = body.value("want_offer").toInt();
            ZQ_PROTOCOL_MESSAGE offer;
            // The seed is read as a double because that holds each 32-bit unsigned value exactly,
            // while toInt() would not cover those above 2147483647.
            server->ISendBinaryData(clientName, offer, payload(quint32(body.value("seed").toDouble()), size));
            ++offersMade;
            offerBytes += size;
            return;
        }
        ZQ_PROTOCOL_MESSAGE echo;
        // Only the body is copied into a fresh message, so seq returns to the client unchanged.
        echo.body = body;
        server->ISendMessage(clientName, echo);
    }
    void OnDataReceived(const QString& clientName, QSharedPointer<ZQ_PROTOCOL_MESSAGE> message,
                        QSharedPointer<QByteArray> data) override
    {
        const quint32 seed = quint32(message->body.value("seed").toDouble());
        const int size = message->body.value(ZqKey::DataSize).toInt();
        // The size is compared first, so the two hashes are computed only for data of the right
        // length.
        const bool good = data->size() == size && sha256(*data) == sha256(payload(seed, size));
        ++(good ? uploadsOk : uploadsBad);
        uploadBytes += data->size();
        ZQ_PROTOCOL_MESSAGE reply;
        reply.body.insert("upload_checked", good);
        server->ISendMessage(clientName, reply);
    }
    // Counted for the report only; the number of finished offers does not decide whether the run
    // passes.
    void OnDataSendEnd() override { ++sendEnds; }
    void OnClientOnline(const QString& clientName) override
    {
        ++onlines;
        // A name that comes online twice without going offline in between is a turn error. It is
        // still welcomed, so the client can go on.
        if (online.contains(clientName))
            ++turnErrors;
        online.insert(clientName);
        ZQ_PROTOCOL_MESSAGE welcome;
        welcome.body.insert("welcome", 1);
        server->ISendMessage(clientName, welcome);
    }
    void OnClientOffline(const ClientInfo& client) override
    {
        ++offlines;
        // remove() returns false for a name not in the set, that is, an offline without an online
        // before it.
        if (!online.remove(client.name))
            ++turnErrors;
    }
};

struct Sample
{
    qint64 atMs;
    qint64 rss;
    int fds;
};

// Takes its argument by value because it sorts it. With an even count it returns the upper of the
// two middle values: 10, 20, 30, 40 gives 30. An empty list gives 0.
qint64 median(std::vector<qint64> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser cli;
    cli.addHelpOption();
    cli.addOptions({
        {"seconds", "How long the clients run.", "S", "600"},
        {"concurrency", "Clients at a time.", "C", "40"},
        {"seed", "Seed of the clients' random choices.", "X", "1"},
        {"sample", "Milliseconds between samples (default: S*1000/30, 1000 to 5000).", "MS"},
        {"json", "Also write the figures to FILE.", "FILE"},
        {"worker", "Internal: run the clients against PORT.", "PORT"},
    });
    cli.process(app);
    const int seconds = cli.value("seconds").toInt();
    const int concurrency = qMax(1, cli.value("concurrency").toInt());
    const int users = concurrency * 4;
    const quint32 seed = cli.value("seed").toUInt();

    if (cli.isSet("worker"))
        return runWorker(quint16(cli.value("worker").toInt()), seconds, concurrency, users, seed);

    static qint64 logLines[QtInfoMsg + 1] = {};
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString&) {
        if (type <= QtInfoMsg)
            ++logLines[type];
    });

    Host host;
    const quint16 port = freePort();
    INetServer* server = createServer(&host, clientNames(QStringLiteral("s"), users), port);
    host.server = server;
    QNetTcpServer& control = static_cast<QNetServer*>(server)->controlServer();
    // Data ports from a random point below the ephemeral range; the counter
    // walks on from there and skips ports it cannot bind.
    ServerTestAccess::setDataPort(control, quint16(20000 + QRandomGenerator::global()->bounded(10000)));
    server->IStartServer();
    if (server->IIsStopped()) {
        std::fprintf(stderr, "could not start the server\n");
        return 2;
    }

    const int baselineFds = openDescriptors();
    std::vector<Sample> samples;
    QElapsedTimer clock;
    clock.start();
    auto sample = [&] { samples.push_back({clock.elapsed(), NativeSocket::residentBytes(), openDescriptors()}); };
    sample();
    QTimer sampler;
    const int interval = cli.isSet("sample") ? cli.value("sample").toInt()
                                             : qBound(1000, seconds * 1000 / 30, 5000);
    QObject::connect(&sampler, &QTimer::timeout, &sampler, sample);
    sampler.start(interval);

    QProcess worker;
    worker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    worker.start(QCoreApplication::applicationFilePath(),
                 {"--worker", QString::number(port), "--seconds", QString::number(seconds),
                  "--concurrency", QString::number(concurrency), "--seed", QString::number(seed)});
    bool ok = waitFor([&] { return worker.state() == QProcess::NotRunning; }, seconds * 1000 + 120000);
    const QJsonObject workerResult =
        QJsonDocument::fromJson(worker.readAllStandardOutput().trimmed()).object();
    ok = ok && worker.exitStatus() == QProcess::NormalExit && worker.exitCode() == 0;
    sampler.stop();

    const bool drained = waitFor([&] { return sessionsDrained(control); }, 20000);
    const int finalFds = openDescriptors();
    sample();

    // Flatness: medians of the first and the last third of the samples
    // taken while the clients ran, and the least-squares slope.
    std::vector<qint64> first, last;
    const size_t n = samples.size() - 1;
    for (size_t i = 0; i < n; ++i) {
        if (i < n / 3)
            first.push_back(samples[i].rss);
        else if (i >= n - n / 3)
            last.push_back(samples[i].rss);
    }
    const qint64 firstMedian = median(first), lastMedian = median(last);
    const qint64 allowance = qMax<qint64>(firstMedian / 10, 16 * 1024 * 1024);
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < n; ++i) {
        const double x = samples[i].atMs / 60000.0, y = samples[i].rss / 1024.0;
        sx += x; sy += y; sxx += x * x; sxy += x * y;
    }
    const double slope = n > 1 ? (n * sxy - sx * sy) / (n * sxx - sx * sx) : 0.0;
    int peakFds = 0;
    for (const Sample& s : samples)
        peakFds = qMax(peakFds, s.fds);

    const bool rssFlat = lastMedian - firstMedian <= allowance;
    const bool fdsBack = finalFds == baselineFds;
    const bool balanced = host.onlines == host.offlines && host.turnErrors == 0 && host.online.isEmpty();
    ok = ok && drained && rssFlat && fdsBack && balanced && host.uploadsBad == 0;

    auto sampleJson = [](const Sample& s) {
        return QJsonObject{{"at_ms", s.atMs}, {"rss_kib", s.rss / 1024}, {"fds", s.fds}};
    };
    QJsonArray series;
    for (const Sample& s : samples)
        series.append(sampleJson(s));
    const QJsonObject figures{
        {"seconds", seconds}, {"concurrency", concurrency}, {"seed", qint64(seed)},
        {"worker", workerResult},
        {"host", QJsonObject{{"online", host.onlines}, {"offline", host.offlines},
                             {"online_offline_errors", host.turnErrors}, {"messages", host.messages},
                             {"uploads_ok", host.uploadsOk}, {"uploads_corrupt", host.uploadsBad},
                             {"upload_bytes", host.uploadBytes}, {"offers_made", host.offersMade},
                             {"offers_ended", host.sendEnds}, {"offer_bytes", host.offerBytes}}},
        {"server_log", QJsonObject{{"debug", logLines[QtDebugMsg]}, {"warning", logLines[QtWarningMsg]},
                                   {"critical", logLines[QtCriticalMsg]}}},
        {"samples", int(samples.size())},
        {"first_sample", sampleJson(samples.front())},
        {"last_sample_under_load", sampleJson(samples[n > 0 ? n - 1 : 0])},
        {"after_clients_gone", sampleJson(samples.back())},
        {"rss_first_third_median_kib", firstMedian / 1024},
        {"rss_last_third_median_kib", lastMedian / 1024},
        {"rss_allowance_kib", allowance / 1024},
        {"rss_slope_kib_per_min", slope},
        {"rss_flat", rssFlat},
        {"fds_baseline", baselineFds}, {"fds_peak", peakFds}, {"fds_final", finalFds},
        {"fds_back_to_baseline", fdsBack},
        {"registries_drained", drained},
        {"passed", ok},
    };
    Lib_NetServer_Free(server);

    QJsonObject printed = figures;
    std::printf("%s", QJsonDocument(printed).toJson(QJsonDocument::Indented).constData());
    if (cli.isSet("json")) {
        QJsonObject full = figures;
        full.insert("series", series);
        QFile out(cli.value("json"));
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            out.write(QJsonDocument(full).toJson(QJsonDocument::Indented));
    }
    return ok ? 0 : 1;
}

#include "bench_soak.moc"
