// zqnet-client: a client of a zqNetServer for shells and scripts.
#include "clientapplication.h"
#include "jsoncommand.h"
#include "jsonlinewriter.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QLoggingCategory>

#include <cstdio>

#ifdef Q_OS_WIN
#  include <fcntl.h>
#  include <io.h>
#endif

namespace {
// Turns the command line into one ClientApplication::Options and hands it to a client that runs
// inside the Qt event loop. Checks run from cheap to costly: parsing, help and version, number
// ranges, TLS, the save directory, then the positional command, which picks the mode and loads or
// names the upload data. A bad argument ends the program before a client exists, with a JSON line
// on standard output and a readable one on standard error. Only after that are the writer and the
// client built, in that order, and the event loop entered.
const char kUsage[] =
    "Usage: zqnet-client --name NAME [options] [send JSON | upload FILE | listen]; --help lists the options";

// Returns the status instead of exiting, so main can write "return usageError(...)" and still
// unwind its locals. It runs before main creates its JsonLineWriter object, so it relies on the
// static write working without one. A script reading standard output gets the error as JSON, while
// the usage text goes to standard error and cannot mix with it.
int usageError(const QString& text)
{
    JsonLineWriter::write(JsonCommand::errorReply(text));
    std::fprintf(stderr, "zqnet-client: %s\n%s\n", qPrintable(text), kUsage);
    return ClientApplication::ExitUsage;
}

// The first line of `path`, without its line end.
bool readSecretFile(const QString& path, QString* secret, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the secret file %1: %2").arg(path, file.errorString());
        return false;
    }
    // At most 65536 bytes are read, so naming a huge file by mistake does not load it whole.
    QByteArray line = file.readLine(64 * 1024);
    // The loop takes off both kinds of line end: "abc\r\n" loses \n, then \r, and leaves "abc".
    // Spaces and tabs stay, as part of the secret.
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    // An empty file and a blank first line both end here, even when later lines hold text. Failing
    // is better than going on, since an empty secret means that none is sent.
    if (line.isEmpty()) {
        *error = QStringLiteral("the secret file %1 holds no secret on its first line").arg(path);
        return false;
    }
    *secret = QString::fromUtf8(line);
    return true;
}

// Reads a millisecond option into `ms` and tells whether it is usable. Text that is no int, such
// as "abc" or "3000000000", makes toInt give 0 with ok false, so it is refused even where zero is
// allowed. `ms` is overwritten in that case too, so a caller must stop on false.
bool positiveMs(const QCommandLineParser& parser, const QCommandLineOption& option, bool zeroAllowed, int* ms)
{
    bool ok = false;
    *ms = parser.value(option).toInt(&ok);
    return ok && (*ms > 0 || (zeroAllowed && *ms == 0));
}
}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zqnet-client"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZQ_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Connects to a zqNetServer as one named client. Without a command it reads one JSON "
        "command per line on standard input; events go to standard output, one JSON object "
        "per line."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    // -v is --verbose here, so the version option has no short form.
    const QCommandLineOption versionOption(QStringLiteral("version"), QStringLiteral("Displays version information."));
    parser.addOption(versionOption);
    const QCommandLineOption host(QStringLiteral("host"), QStringLiteral("Server address."),
                                  QStringLiteral("H"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Control port."),
                                  QStringLiteral("P"), QStringLiteral("9090"));
    const QCommandLineOption name(QStringLiteral("name"), QStringLiteral("Client name."),
                                  QStringLiteral("NAME"));
    const QCommandLineOption secretFile(
        QStringLiteral("secret-file"),
        QStringLiteral("Read the client's secret from this file (its first line); without it the secret, if "
                       "any, comes from the environment variable ZQNET_CLIENT_SECRET."),
        QStringLiteral("PATH"));
    const QCommandLineOption identify(QStringLiteral("identify"),
                                      QStringLiteral("Send \"identify\" after the first heartbeat."));
    const QCommandLineOption heartbeat(QStringLiteral("heartbeat-ms"),
                                       QStringLiteral("Heartbeat interval (default 5000)."),
                                       QStringLiteral("MS"), QStringLiteral("5000"));
    const QCommandLineOption reconnect(QStringLiteral("reconnect"),
                                       QStringLiteral("Reconnect with backoff when the connection drops."));
    const QCommandLineOption saveDir(QStringLiteral("save-dir"),
                                     QStringLiteral("Write every received offer to a new file here."),
                                     QStringLiteral("DIR"));
    const QCommandLineOption connectTimeout(
        QStringLiteral("connect-timeout-ms"),
        QStringLiteral("How long the connection may take to come up; commands wait for it as long, and quit "
                       "waits as long for the last bytes to go out (default %1).")
            .arg(int(ClientApplication::DefaultConnectTimeout)),
        QStringLiteral("MS"), QString::number(int(ClientApplication::DefaultConnectTimeout)));
    const QCommandLineOption settle(
        QStringLiteral("settle-ms"),
        QStringLiteral("How long after the claim a close by the server counts as turning the name away; "
                       "commands wait that long (default %1, 0: not at all).")
            .arg(int(ClientApplication::DefaultSettleTime)),
        QStringLiteral("MS"), QString::number(int(ClientApplication::DefaultSettleTime)));
    const QCommandLineOption requestTimeout(
        QStringLiteral("request-timeout-ms"),
        QStringLiteral("How long an upload request may stay unanswered (default %1).")
            .arg(int(ZqNetClient::DefaultRequestTimeout)),
        QStringLiteral("MS"), QString::number(int(ZqNetClient::DefaultRequestTimeout)));
    const QCommandLineOption exitOnEof(
        QStringLiteral("exit-on-eof"),
        QStringLiteral("Quit at the end of standard input, once the commands read and the transfers under "
                       "way are done."));
    const QCommandLineOption tls(QStringLiteral("tls"),
                                 QStringLiteral("Speak TLS to the server and check its certificate."));
    const QCommandLineOption caFile(QStringLiteral("cafile"),
                                    QStringLiteral("With --tls: trust the CA certificates of this PEM file "
                                                   "instead of the system's."),
                                    QStringLiteral("PATH"));
    const QCommandLineOption insecure(QStringLiteral("insecure"),
                                      QStringLiteral("With --tls: accept any certificate (no protection "
                                                     "against a man in the middle)."));
    const ZqNetClient::KeepAlive keepAliveDefaults;
    const QCommandLineOption keepAliveIdle(
        QStringLiteral("keepalive-idle-ms"),
        QStringLiteral("TCP keep-alive of the control connection: the first probe after this long without "
                       "traffic (default %1; 0: no keep-alive). Unanswered probes end the connection: \"the "
                       "server stopped answering\", exit 3 without --reconnect.")
            .arg(keepAliveDefaults.idleMs),
        QStringLiteral("MS"), QString::number(keepAliveDefaults.idleMs));
    const QCommandLineOption keepAliveInterval(
        QStringLiteral("keepalive-interval-ms"),
        QStringLiteral("Time between keep-alive probes (default %1).").arg(keepAliveDefaults.intervalMs),
        QStringLiteral("MS"), QString::number(keepAliveDefaults.intervalMs));
    const QCommandLineOption keepAliveCount(
        QStringLiteral("keepalive-count"),
        QStringLiteral("Unanswered keep-alive probes that end the connection (default %1).")
            .arg(keepAliveDefaults.count),
        QStringLiteral("N"), QString::number(keepAliveDefaults.count));
    const QCommandLineOption userTimeout(
        QStringLiteral("user-timeout-ms"),
        QStringLiteral("How long sent data may stay unacknowledged before the connection ends (TCP user "
                       "timeout; default %1, 0: the system's).")
            .arg(keepAliveDefaults.userTimeoutMs),
        QStringLiteral("MS"), QString::number(keepAliveDefaults.userTimeoutMs));
    const QCommandLineOption quiet(QStringList{QStringLiteral("q"), QStringLiteral("quiet")},
                                   QStringLiteral("Only critical messages and no progress on standard error."));
    const QCommandLineOption verbose(QStringList{QStringLiteral("v"), QStringLiteral("verbose")},
                                     QStringLiteral("Debug messages on standard error too."));
    parser.addOptions({host, port, name, secretFile, identify, heartbeat, reconnect, saveDir, connectTimeout,
                       settle, requestTimeout, exitOnEof, tls, caFile, insecure, keepAliveIdle, keepAliveInterval,
                       keepAliveCount, userTimeout, quiet, verbose});
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("Optional: send JSON | upload FILE (- for standard input) | listen"),
                                 QStringLiteral("[send JSON | upload FILE|- | listen]"));
    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    if (parser.isSet(helpOption) || parser.isSet(QStringLiteral("help-all")))
        parser.showHelp(0);
    if (parser.isSet(versionOption))
        parser.showVersion();
    if (parser.isSet(quiet) && parser.isSet(verbose))
        return usageError(QStringLiteral("give either -q or -v, not both"));
    // Standard error gets warnings by default, debug lines with -v and only
    // critical ones with -q; QT_LOGGING_RULES, when set, still decides over these.
    if (parser.isSet(quiet))
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\n*.warning=false"));
    else if (parser.isSet(verbose))
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true\n*.info=true"));
    else
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));

    ClientApplication::Options options;
    options.host = parser.value(host);
    bool ok = false;
    const uint portValue = parser.value(port).toUInt(&ok);
    if (!ok || portValue == 0 || portValue > 65535)
        return usageError(QStringLiteral("--port needs a number from 1 to 65535"));
    options.port = quint16(portValue);
    options.name = parser.value(name);
    if (options.name.isEmpty())
        return usageError(QStringLiteral("--name is required"));
    // Never an argument of its own: every local user can read a command line.
    if (parser.isSet(secretFile)) {
        QString error;
        if (!readSecretFile(parser.value(secretFile), &options.secret, &error))
            return usageError(error);
    } else {
        options.secret = qEnvironmentVariable("ZQNET_CLIENT_SECRET");
    }
    options.identify = parser.isSet(identify);
    options.heartbeatMs = parser.value(heartbeat).toInt(&ok);
    if (!ok || options.heartbeatMs <= 0)
        return usageError(QStringLiteral("--heartbeat-ms needs a positive number"));
    if (!positiveMs(parser, connectTimeout, false, &options.connectTimeoutMs))
        return usageError(QStringLiteral("--connect-timeout-ms needs a positive number"));
    if (!positiveMs(parser, settle, true, &options.settleMs))
        return usageError(QStringLiteral("--settle-ms needs a number of 0 or more"));
    if (!positiveMs(parser, requestTimeout, false, &options.requestTimeoutMs))
        return usageError(QStringLiteral("--request-timeout-ms needs a positive number"));
    if (!positiveMs(parser, keepAliveIdle, true, &options.keepAlive.idleMs))
        return usageError(QStringLiteral("--keepalive-idle-ms needs a number of 0 or more"));
    if (!positiveMs(parser, keepAliveInterval, false, &options.keepAlive.intervalMs))
        return usageError(QStringLiteral("--keepalive-interval-ms needs a positive number"));
    if (!positiveMs(parser, keepAliveCount, false, &options.keepAlive.count))
        return usageError(QStringLiteral("--keepalive-count needs a positive number"));
    if (!positiveMs(parser, userTimeout, true, &options.keepAlive.userTimeoutMs))
        return usageError(QStringLiteral("--user-timeout-ms needs a number of 0 or more"));
    options.tls = parser.isSet(tls);
    options.caFile = parser.value(caFile);
    options.insecure = parser.isSet(insecure);
    if ((parser.isSet(caFile) || options.insecure) && !options.tls)
        return usageError(QStringLiteral("--cafile and --insecure need --tls"));
    if (parser.isSet(caFile) && options.caFile.isEmpty())
        return usageError(QStringLiteral("--cafile needs a path"));
    if (options.tls && !ZqNetClient::supportsTls())
        return usageError(QStringLiteral("--tls: this build cannot speak TLS (no OpenSSL)"));
    // Loud on every start, whatever -q says: nothing checks who answers.
    if (options.insecure)
        std::fprintf(stderr, "zqnet-client: WARNING: --insecure: the server's certificate is NOT "
                             "checked; anyone between here and the server can read and change "
                             "the traffic\n");
    options.reconnect = parser.isSet(reconnect);
    options.exitOnEof = parser.isSet(exitOnEof);
    options.quiet = parser.isSet(quiet);
    options.saveDir = parser.value(saveDir);
    if (parser.isSet(saveDir)) {
        // Checked now, as zqnet-host does: a directory that cannot be made
        // would otherwise show only when the first offer arrives.
        FileSaver saver(options.saveDir);
        if (options.saveDir.isEmpty() || !saver.prepare())
            return usageError(QStringLiteral("cannot create directory %1").arg(options.saveDir));
    }

    const QStringList args = parser.positionalArguments();
    const QString command = args.value(0);
    if (command.isEmpty()) {
        options.mode = ClientApplication::Interactive;
    } else if (command == QLatin1String("send") && args.size() == 2) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(args.at(1).toUtf8(), &error);
        if (!doc.isObject())
            return usageError(QStringLiteral("send needs a JSON object"));
        options.mode = ClientApplication::SendOnce;
        options.sendBody = doc.object();
    } else if (command == QLatin1String("upload") && args.size() == 2) {
        // "-" uploads what arrives on standard input, up to its end.
        const bool fromInput = args.at(1) == QLatin1String("-");
        QFile file(fromInput ? QString() : args.at(1));
        const QString shown = fromInput ? QStringLiteral("standard input") : file.fileName();
#ifdef Q_OS_WIN
        if (fromInput)
            _setmode(_fileno(stdin), _O_BINARY);
#endif
        const bool opened = fromInput ? file.open(stdin, QIODevice::ReadOnly) : file.open(QIODevice::ReadOnly);
        if (!opened)
            return usageError(QStringLiteral("cannot read %1: %2").arg(shown, file.errorString()));
        // Refused here, before any connection: the server could never take it.
        if (!file.isSequential() && file.size() > ZqNetClient::MaxUploadSize) {
            JsonLineWriter::write(JsonCommand::errorReply(
                QStringLiteral("cannot upload %1: it has %2 bytes, and one upload carries at most %3")
                    .arg(shown).arg(file.size()).arg(ZqNetClient::MaxUploadSize)));
            return ClientApplication::ExitTransferFailed;
        }
        options.mode = ClientApplication::UploadOnce;
        // A pipe, or standard input, cannot be read a second time for the
        // same bytes: read it now; a file is streamed from disk once the
        // upload is accepted.
        if (fromInput || file.isSequential())
            options.uploadData = file.readAll();
        else
            options.uploadFile = file.fileName();
    } else if (command == QLatin1String("listen") && args.size() == 1) {
        options.mode = ClientApplication::Listen;
    } else {
        return usageError(QStringLiteral("unknown command line; expected send JSON, upload FILE or listen"));
    }

    // Declared before the client, so it outlives it: every line, the last
    // "disconnected" of a one-shot command too, is written before the exit.
    JsonLineWriter output;
    output.start();

    ClientApplication client(options);
    QMetaObject::invokeMethod(&client, &ClientApplication::start, Qt::QueuedConnection);
    return app.exec();
}
