// zqnet-client's transfers end to end, and the hash that bounds them.
//
//   bench_clientxfer [--size MiB] [--reps n] [--client PATH] [--skip-hash]
//
// 1. SHA-256 of one buffer, fed in 64 KiB pieces: QCryptographicHash and the
//    tools' Sha256 helper (libcrypto where the build found it).
// 2. "upload FILE" through a zqnet-client child process to a server in this
//    process: wall time from the start of the child to the host's delivery,
//    and the child's peak resident memory.
// 3. An offer of the same size to a zqnet-client child: time from the offer
//    to its "data_received" line (which carries the sha256).
// The peak memory is sampled from /proc while the child runs (Linux only).
#include "benchsupport.h"
#include "sha256.h"
#include "server/qnetserver.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QCryptographicHash>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {
constexpr int Piece = 64 * 1024;

class Host : public INetServerNotify
{
public:
    void OnMessage(const QString&, QSharedPointer<ZQ_PROTOCOL_MESSAGE>) override {}
    void OnDataReceived(const QString&, QSharedPointer<ZQ_PROTOCOL_MESSAGE>,
                        QSharedPointer<QByteArray> data) override
    {
        // Hashed after the clock has stopped: the host's own cost is not the client's.
        ++received;
        last = data;
    }
    void OnDataSendEnd() override { ++sendEnds; }
    void OnClientOnline(const QString&) override { ++online; }
    void OnClientOffline(const ClientInfo&) override { ++offline; }

    int received = 0;
    QSharedPointer<QByteArray> last;
    int sendEnds = 0;
    int online = 0;
    int offline = 0;
};

double mbPerSecond(qint64 bytes, qint64 ns)
{
    return ns > 0 ? bytes * 1e3 / double(ns) : 0.0;
}

// The peak resident memory of a running process so far (VmHWM), in MiB; -1
// where unknown. Sampled while the child runs: after its exit it is gone, and
// the children's rusage would count the bench's own pages that a fork shares.
double peakMiB(qint64 pid)
{
#ifdef Q_OS_LINUX
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1.0;
    // Before its exec the child is a fork of the bench, with the bench's pages.
    const QList<QByteArray> lines = status.readAll().split('\n');
    if (!lines.value(0).startsWith("Name:") || !lines.value(0).contains("zqnet-client"))
        return -1.0;
    for (const QByteArray& line : lines)
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
#else
    Q_UNUSED(pid);
#endif
    return -1.0;
}

void hashRates(const QByteArray& data, int reps)
{
    qint64 bestQt = std::numeric_limits<qint64>::max();
    qint64 bestHelper = std::numeric_limits<qint64>::max();
    QByteArray qtDigest;
    QString helperDigest;
    for (int r = 0; r < reps; ++r) {
        QElapsedTimer t;
        t.start();
        QCryptographicHash qt(QCryptographicHash::Sha256);
        for (int at = 0; at < data.size(); at += Piece)
            qt.addData(data.constData() + at, std::min(Piece, data.size() - at));
        qtDigest = qt.result().toHex();
        bestQt = std::min(bestQt, t.nsecsElapsed());

        t.restart();
        Sha256 helper;
        for (int at = 0; at < data.size(); at += Piece)
            helper.addData(data.constData() + at, std::min(Piece, data.size() - at));
        helperDigest = helper.hexResult();
        bestHelper = std::min(bestHelper, t.nsecsElapsed());
    }
    std::printf("sha256 of %.0f MiB in 64 KiB pieces, best of %d:\n", data.size() / 1048576.0, reps);
    std::printf("  QCryptographicHash      %8.0f MB/s\n", mbPerSecond(data.size(), bestQt));
    std::printf("  Sha256 helper (%-7s) %8.0f MB/s  %s\n", Sha256::backend(),
                mbPerSecond(data.size(), bestHelper),
                helperDigest.toLatin1() == qtDigest ? "same digest" : "DIGESTS DIFFER");
}
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser cli;
    cli.addHelpOption();
    cli.addOption({"size", "Transfer size in MiB.", "MiB", "512"});
    cli.addOption({"reps", "Repetitions.", "n", "3"});
    cli.addOption({"client", "The zqnet-client to run.", "path", QStringLiteral(ZQNET_CLIENT_PATH)});
    cli.addOption({"skip-hash", "Leave out the hash rates."});
    cli.process(app);
    const qint64 size = qint64(cli.value("size").toDouble() * 1048576);
    const int reps = std::max(1, cli.value("reps").toInt());
    const QString client = cli.value("client");
    if (size <= 0 || size > std::numeric_limits<int>::max() - 4096)
        return 2;

    const QByteArray data = bench::payload(7, int(size));
    const QByteArray digest = bench::sha256(data);
    if (!cli.isSet("skip-hash"))
        hashRates(data, reps);

    Host host;
    const quint16 port = bench::freePort();
    INetServer* server = bench::createServer(&host, {"alice", "bob"}, port);
    server->IStartServer();
    if (server->IIsStopped()) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    const QStringList common{"--host", "127.0.0.1", "--port", QString::number(port)};

    QTemporaryDir dir;
    const QString path = dir.filePath("upload.bin");
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
            return 1;
    }

    std::printf("%s, %.0f MiB:\n", qPrintable(client), size / 1048576.0);
    qint64 bestUpload = std::numeric_limits<qint64>::max();
    double uploadPeak = -1.0;
    for (int r = 0; r < reps; ++r) {
        const int before = host.received;
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QElapsedTimer t;
        t.start();
        child.start(client, common + QStringList{"--name", "alice", "upload", path});
        // VmHWM only grows within one program image: the last sample is the peak.
        double sampled = -1.0;
        const bool ok = bench::waitFor([&] {
            sampled = std::max(sampled, peakMiB(child.processId()));
            return host.received > before;
        }, 120000);
        uploadPeak = std::max(uploadPeak, sampled);
        const qint64 ns = t.nsecsElapsed();
        child.waitForFinished(30000);
        if (!ok || bench::sha256(*host.last) != digest || child.exitCode() != 0) {
            std::fprintf(stderr, "upload failed (exit %d)\n", child.exitCode());
            return 1;
        }
        bestUpload = std::min(bestUpload, ns);
    }
    std::printf("  upload FILE             %8.0f MB/s  (best of %d, start to delivery)\n",
                mbPerSecond(size, bestUpload), reps);
    std::printf("  peak child RSS          %8.1f MiB (upload)\n", uploadPeak);

    // The offer held in memory, then written to disk as it arrives (--save-dir).
    for (int saving = 0; saving < 2; ++saving) {
        qint64 bestOffer = std::numeric_limits<qint64>::max();
        double offerPeak = -1.0;
        for (int r = 0; r < reps; ++r) {
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            const int online = host.online;
            const int offline = host.offline;
            QStringList childArgs = common + QStringList{"--name", "bob"};
            if (saving)
                childArgs << "--save-dir" << dir.filePath(QStringLiteral("offers-%1").arg(r));
            child.start(client, childArgs << "listen");
            if (!bench::waitFor([&] { return host.online > online; }, 10000))
                return 1;
            QByteArray out;
            QElapsedTimer t;
            t.start();
            ZQ_PROTOCOL_MESSAGE message;
            message.body = QJsonObject{{"name", "bench.bin"}};
            server->ISendBinaryData("bob", message, data);
            QJsonObject event;
            double sampled = -1.0;
            const bool ok = bench::waitFor([&] {
                sampled = std::max(sampled, peakMiB(child.processId()));
                out += child.readAllStandardOutput();
                for (const QByteArray& line : out.split('\n')) {
                    const QJsonObject o = QJsonDocument::fromJson(line).object();
                    if (o.value("event").toString() == QLatin1String("data_received")) {
                        event = o;
                        return true;
                    }
                }
                return false;
            }, 120000);
            const qint64 ns = t.nsecsElapsed();
            offerPeak = std::max(offerPeak, sampled);
            child.kill();
            child.waitForFinished(10000);
            if (!ok || event.value("sha256").toString().toLatin1() != digest
                || (saving && !event.contains("file"))) {
                std::fprintf(stderr, "offer failed\n");
                return 1;
            }
            if (saving)
                QFile::remove(event.value("file").toString());
            bestOffer = std::min(bestOffer, ns);
            bench::waitFor([&] { return host.offline > offline; }, 5000);
        }
        const char* mode = saving ? "offer, --save-dir" : "offer to listen";
        std::printf("  %-24s%8.0f MB/s  (best of %d, offer to data_received)\n", mode,
                    mbPerSecond(size, bestOffer), reps);
        std::printf("  peak child RSS          %8.1f MiB (%s)\n", offerPeak, mode);
    }
    Lib_NetServer_Free(server);
    return 0;
}
