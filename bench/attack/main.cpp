// zqattack: the known ways to hurt zqnet-host from outside, one after the
// other, each against a fresh host.
//
//   zqattack [--host PATH] [--library PATH] [--only NAME,...] [--scale F] [--json FILE] [--list]
//
// For every attack the host runs as a child with a configuration of its own
// (a free control port on 127.0.0.1, the users "legit" and "mallory") under
// the descriptor limit the attack needs. This program drives it as a host's
// driver does: it reads its JSON lines, answers messages and counts its
// standard error. Meanwhile a legitimate client stays online, sends a
// message that the driver echoes back every 100 ms and makes one small
// upload, and the host's resident set, threads and descriptors are sampled
// from /proc every 100 ms. Every attack has a fixed count and duration and
// uses loopback only (127.0.0.1, and 127.0.0.2 to find a listener on every
// address). A host that closes the attacker's connections is counted, not
// treated as a failure: the figures are what is printed.
//
// One line per attack: its name, whether the host was alive at the end (and
// how it ended if not), peak resident set, peak threads, peak descriptors,
// whether the legitimate client was served throughout (round trips that
// failed or waited more than a second; the upload), and the attack's own figure.

#include "attacks.h"

using namespace zqattack;

namespace {

// A throwaway self-signed certificate for the TLS attacks, as the "tls"
// configuration value; empty when openssl cannot make one.
QJsonObject makeCertificate(QTemporaryDir* dir)
{
    const QString cert = dir->filePath(QStringLiteral("server.pem"));
    const QString key = dir->filePath(QStringLiteral("server.key"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                   "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
    if (!dir->isValid() || !openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit
        || openssl.exitCode() != 0)
        return QJsonObject();
    return {{"cert", cert}, {"key", key}};
}

// The first of `count` data ports that were all free a moment ago, below
// the range the system hands out for outgoing connections; 0 if none.
quint16 freeDataPorts(int count)
{
    std::srand(unsigned(nowMs()));
    for (int attempt = 0; attempt < 500; ++attempt) {
        const quint16 first = quint16(20000 + std::rand() % (32000 - 20000));
        bool free = true;
        std::vector<std::unique_ptr<QTcpServer>> probes;
        for (int i = 0; i < count && free; ++i) {
            probes.emplace_back(new QTcpServer);
            free = probes.back()->listen(QHostAddress::Any, quint16(first + i));
        }
        if (free)
            return first;
    }
    return 0;
}

// The last line of standard error that tells how the host ended, if any.
QString lastWords(const QByteArray& tail)
{
    const QList<QByteArray> lines = tail.split('\n');
    for (int i = lines.size() - 1; i >= 0; --i) {
        const QByteArray line = lines.at(i).trimmed();
        if (line.contains("ERROR") || line.contains("terminate") || line.contains("what()")
            || line.contains("Too many open files") || line.contains("bad_alloc"))
            return QString::fromLocal8Bit(line.left(160));
    }
    return QString();
}

void raiseOwnDescriptorLimit()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    qRegisterMetaType<HostSetup>();
    std::signal(SIGPIPE, SIG_IGN);
    raiseOwnDescriptorLimit();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Runs the known attacks against zqnet-host, one fresh host each."));
    parser.addHelpOption();
    const QCommandLineOption hostOption(QStringLiteral("host"), QStringLiteral("The zqnet-host to attack."),
                                        QStringLiteral("PATH"), QStringLiteral(ZQ_HOST_PATH));
    const QCommandLineOption libraryOption(QStringLiteral("library"),
        QStringLiteral("The server library the host should load (default: its own choice)."), QStringLiteral("PATH"));
    const QCommandLineOption onlyOption(QStringLiteral("only"), QStringLiteral("Run only these attacks."),
                                        QStringLiteral("NAME,..."));
    const QCommandLineOption scaleOption(QStringLiteral("scale"),
        QStringLiteral("Multiply every attack's count (connections, frames, requests) by F."), QStringLiteral("F"),
        QStringLiteral("1"));
    const QCommandLineOption jsonOption(QStringLiteral("json"), QStringLiteral("Also write the results to FILE."),
                                        QStringLiteral("FILE"));
    const QCommandLineOption listOption(QStringLiteral("list"), QStringLiteral("List the attacks and exit."));
    parser.addOptions({hostOption, libraryOption, onlyOption, scaleOption, jsonOption, listOption});
    parser.process(app);

    const QList<Attack> all = attacks();
    if (parser.isSet(listOption)) {
        for (const Attack& attack : all)
            std::printf("%-24s %s\n", qPrintable(attack.name), qPrintable(attack.fault));
        return 0;
    }
    const QStringList only = parser.value(onlyOption).split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& name : only) {
        if (std::none_of(all.begin(), all.end(), [&name](const Attack& a) { return a.name == name; })) {
            std::fprintf(stderr, "zqattack: no attack named %s (see --list)\n", qPrintable(name));
            return 2;
        }
    }
    const QString host = QFileInfo(parser.value(hostOption)).absoluteFilePath();
    if (!QFileInfo(host).isExecutable()) {
        std::fprintf(stderr, "zqattack: %s is not an executable\n", qPrintable(host));
        return 2;
    }

    QThread thread;
    HostRun run;
    run.moveToThread(&thread);
    thread.start();

    QJsonArray results;
    QTemporaryDir certificateDir;
    QJsonObject certificate;   // made for the first TLS attack
    std::printf("zqattack against %s\n", qPrintable(host));
    std::fflush(stdout);
    const qint64 programStart = nowMs();
    for (const Attack& attack : all) {
        if (!only.isEmpty() && !only.contains(attack.name))
            continue;
        Context c;
        c.run = &run;
        c.port = freePort();
        c.scale = parser.value(scaleOption).toDouble();
        if (c.scale <= 0)
            c.scale = 1;

        HostSetup setup;
        setup.program = host;
        setup.library = parser.value(libraryOption);
        setup.port = c.port;
        setup.limit = attack.limit;
        setup.environment = attack.environment;
        setup.arguments = attack.hostArguments;
        QJsonObject config{{"users", QJsonArray{kLegit, kMallory}}, {"ip", attack.ip}, {"port", c.port}};
        if (attack.tls) {
            if (certificate.isEmpty())
                certificate = makeCertificate(&certificateDir);
            config.insert("tls", certificate);
        }
        if (attack.tls || attack.ownDataPorts) {
            // A port that cannot be bound is a critical line, the host's own
            // failure: these attacks take a block of ports found free.
            c.dataPort = freeDataPorts(16);
            if (c.dataPort == 0) {
                std::printf("%-24s | not run: no block of 16 free data ports\n", qPrintable(attack.name));
                continue;
            }
            config.insert("data_port_min", c.dataPort);
            config.insert("data_port_max", c.dataPort + 15);
        }
        for (auto it = attack.config.begin(); it != attack.config.end(); ++it)
            config.insert(it.key(), it.value());
        setup.config = QJsonDocument(config).toJson(QJsonDocument::Compact);
        setup.tls = attack.tls;
        setup.memcheck = attack.memcheck;
        setup.uploadDelayMs = attack.uploadDelayMs;
        bool started = false;
        if (attack.tls && certificate.isEmpty()) {
            std::printf("%-24s | not run: no certificate (is the openssl program installed?)\n", qPrintable(attack.name));
            continue;
        }
        QMetaObject::invokeMethod(&run, "start", Qt::BlockingQueuedConnection, Q_RETURN_ARG(bool, started),
                                  Q_ARG(HostSetup, setup));
        Outcome outcome;
        if (!started) {
            outcome.figure = QStringLiteral("the host did not start");
        } else {
            // The host is up and the legitimate client online (or given up on) before the attack.
            const qint64 ready = nowMs() + 5000;
            while (nowMs() < ready && c.alive() && !c.stats().legitOnline)
                pause(20);
            pause(300);
            c.baselineFds = c.stats().last.fds;
            c.invoke("setMeasuring", true);
            const qint64 attackStart = nowMs();
            outcome = attack.body(c);
            // At least the second the upload needs.
            while (nowMs() - attackStart < 1500 && c.alive())
                pause(50);
            c.invoke("setMeasuring", false);
            pause(1500);   // answers to the last round trips
        }
        const Stats s = run.stats();
        QMetaObject::invokeMethod(&run, "stop", Qt::BlockingQueuedConnection);
        const Stats end = run.stats();
        if (attack.memcheck) {
            outcome.figure += QStringLiteral("; memcheck: %1").arg(
                end.memcheckErrors < 0 ? QStringLiteral("no summary (is valgrind installed?)")
                                       : QStringLiteral("%1 errors").arg(end.memcheckErrors));
            outcome.details.insert("memcheck_errors", end.memcheckErrors);
        }

        const int failed = s.pingsSent - s.pongs;
        const bool served = s.legitEverOnline && failed == 0 && s.slow == 0 && s.uploadDone;
        QString alive = s.finished ? QStringLiteral("no, ")
                + (s.crashed ? signalName(s.exitCode) : QStringLiteral("exit code %1").arg(s.exitCode))
                                   : QStringLiteral("yes");
        const QString words = lastWords(end.stderrTail);
        if (s.finished && !words.isEmpty())
            alive += QStringLiteral(" [") + words + QLatin1Char(']');
        const QString legit = QStringLiteral("%1 (%2 of %3 round trips failed, %4 waited > 1 s, longest %5 ms; upload %6)")
                                  .arg(served ? "yes" : "no").arg(failed).arg(s.pingsSent).arg(s.slow)
                                  .arg(s.maxLatencyMs)
                                  .arg(s.uploadDone ? QStringLiteral("done")
                                                    : (s.uploadNote.isEmpty() ? QStringLiteral("not done") : s.uploadNote));
        std::printf("%-24s | alive: %s | peak RSS %.1f MiB | peak threads %d | peak descriptors %d | legit served: %s | %s\n",
                    qPrintable(attack.name), qPrintable(alive), s.peak.rssKb / 1024.0, s.peak.threads, s.peak.fds,
                    qPrintable(legit), qPrintable(outcome.figure));
        std::fflush(stdout);

        QJsonObject result{{"attack", attack.name}, {"what", attack.fault}, {"limit", attack.limit},
                           {"alive", !s.finished}, {"peak_rss_mib", s.peak.rssKb / 1024.0},
                           {"peak_threads", s.peak.threads}, {"peak_descriptors", s.peak.fds},
                           {"baseline_descriptors", c.baselineFds},
                           {"legit_served", served}, {"legit_round_trips", s.pingsSent},
                           {"legit_failed", failed}, {"legit_slow", s.slow}, {"legit_longest_ms", double(s.maxLatencyMs)},
                           {"legit_upload", s.uploadDone}, {"stderr_bytes", double(end.stderrBytes)},
                           {"figure", outcome.figure}, {"details", outcome.details}};
        if (s.finished) {
            result.insert("exit", s.crashed ? signalName(s.exitCode) : QStringLiteral("exit code %1").arg(s.exitCode));
            result.insert("last_words", words);
            result.insert("stderr_tail", QString::fromLocal8Bit(end.stderrTail.right(600)));
        }
        results.append(result);
    }
    thread.quit();
    thread.wait();
    std::printf("%d attacks in %.0f s\n", int(results.size()), (nowMs() - programStart) / 1000.0);

    if (parser.isSet(jsonOption)) {
        QFile file(parser.value(jsonOption));
        if (!file.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "zqattack: cannot write %s\n", qPrintable(file.fileName()));
            return 1;
        }
        file.write(QJsonDocument(QJsonObject{{"host", host}, {"attacks", results}}).toJson());
    }
    return 0;
}
