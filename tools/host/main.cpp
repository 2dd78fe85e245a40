// zqnet-host: runs the zqNetServer library as a host does and lets any
// program drive it through JSON lines on standard input and output.
#include "configpaths.h"
#include "eventdispatcherchoice.h"
#include "hostapplication.h"
#include "hostconfig.h"
#include "jsonlinewriter.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>

#include <cstdio>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>
#endif

namespace {
// The exit statuses: 0 after quit, a signal, --help, --version or a
// configuration that --check-config found good.
enum ExitStatus {
    ExitServerFailed = 1,   // the library cannot be loaded, the save directory cannot be made, the start failed
    ExitUsage = 2,          // a bad command line, an unreadable or bad configuration
    ExitOutputBacklog = 3,  // standard output not read (--output-backlog-limit, --output-stall-ms), or no memory for an event
};

// Well above one line of the largest frame of text (100 MiB, a byte of
// output per byte); longer lines (control characters cost six bytes each)
// go out at their reader's pace.
const qint64 kDefaultOutputBacklogLimit = qint64(256) * 1024 * 1024;
const int kDefaultOutputStallMs = 10000;

// Writes to standard error, since standard output is for the JSON lines, and returns the status so
// that main() can return it directly.
int usageError(const QString& text)
{
    std::fprintf(stderr, "zqnet-host: %s\n", qPrintable(text));
    std::fprintf(stderr, "usage: zqnet-host [--config FILE | --config-json TEXT] [--library PATH] [--save-dir DIR] "
                         "[--no-start] [--check-config | --unchecked-config] [--dispatcher NAME] [-q | -v]; see --help\n");
    return ExitUsage;
}

// Every control connection costs the server more than one descriptor, so the
// usual soft limit of 1024 is reached long before memory or threads run out.
void raiseDescriptorLimit()
{
#ifdef Q_OS_UNIX
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    // The soft limit may be raised up to the hard one without special rights: 1024 with a hard
    // limit of 4096 becomes 4096. If that fails, the program goes on with the old limit, and
    // `limit` still holds the value in force for the debug line.
    if (limit.rlim_cur != limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    // An unlimited value is logged as -1.
    QMessageLogger().debug() << "zqnet-host: descriptor limit"
                             << (limit.rlim_cur == RLIM_INFINITY ? qint64(-1) : qint64(limit.rlim_cur));
#else
    // Windows has no per-process descriptor limit of this kind: sockets are
    // kernel handles, limited only by memory.
#endif
}
}

int main(int argc, char* argv[])
{
    // The dispatcher has to be in place before the application exists.
    EventDispatcherChoice::Kind dispatcher = EventDispatcherChoice::platformDefault();
    QString dispatcherError;
    if (!EventDispatcherChoice::choose(argc, argv, &dispatcher, &dispatcherError))
        return usageError(dispatcherError);
    EventDispatcherChoice::install(dispatcher);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zqnet-host"));

#ifdef Q_OS_UNIX
    // A driver that stops reading must not kill the server with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
#endif

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Runs the zqNetServer library. Events are printed as JSON lines on standard output;\n"
        "commands are read as JSON lines from standard input.\n"
        "Exit status: 0 after quit or a signal; 1 when the server cannot be loaded or started;\n"
        "2 for a bad command line or configuration; 3 when standard output is not read (see\n"
        "--output-stall-ms)."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption(QStringLiteral("version"),
        QStringLiteral("Print the program's version and exit."));
    const QCommandLineOption libraryOption(QStringLiteral("library"),
        QStringLiteral("The server library to load (default: the one installed or built beside this program)."),
        QStringLiteral("PATH"));
    const QCommandLineOption configOption(QStringLiteral("config"),
        QStringLiteral("A file holding the JSON configuration."), QStringLiteral("FILE"));
    const QCommandLineOption configJsonOption(QStringLiteral("config-json"),
        QStringLiteral("The JSON configuration itself."), QStringLiteral("TEXT"));
    const QCommandLineOption checkConfigOption(QStringLiteral("check-config"),
        QStringLiteral("Only check the configuration: exit 0 when it is good, 2 (with the reason) when not."));
    const QCommandLineOption uncheckedConfigOption(QStringLiteral("unchecked-config"),
        QStringLiteral("Hand the configuration to the library as it is, without the check (values of the wrong "
                       "type or range then silently mean the library's defaults)."));
    const QCommandLineOption saveDirOption(QStringLiteral("save-dir"),
        QStringLiteral("Write every completed upload to a new file in DIR."), QStringLiteral("DIR"));
    const QCommandLineOption noStartOption(QStringLiteral("no-start"),
        QStringLiteral("Do not start the server; wait for a start command."));
    const QCommandLineOption backlogOption(QStringLiteral("output-backlog-warning"),
        QStringLiteral("Warn on standard error when more than BYTES of events wait for standard output to be "
                       "read (default %1). Nothing is dropped either way.")
            .arg(qint64(JsonLineWriter::DefaultBacklogLimit)),
        QStringLiteral("BYTES"));
    const QCommandLineOption backlogLimitOption(QStringLiteral("output-backlog-limit"),
        QStringLiteral("When more than BYTES of events wait for standard output to be read, stop serving until "
                       "its reader has taken them (default %1; 0: no limit).")
            .arg(kDefaultOutputBacklogLimit),
        QStringLiteral("BYTES"));
    const QCommandLineOption stallOption(QStringLiteral("output-stall-ms"),
        QStringLiteral("Exit with status 3 when, past --output-backlog-limit, the reader takes nothing for MS "
                       "milliseconds (default %1).")
            .arg(kDefaultOutputStallMs),
        QStringLiteral("MS"));
    const QCommandLineOption quietOption(QStringList{QStringLiteral("q"), QStringLiteral("quiet")},
        QStringLiteral("Only warnings and errors on standard error (no debug or info lines)."));
    const QCommandLineOption verboseOption(QStringList{QStringLiteral("v"), QStringLiteral("verbose")},
        QStringLiteral("Every line on standard error with its time and level, and Qt's own network "
                       "debug lines too."));
    const QCommandLineOption dispatcherOption(QStringLiteral("dispatcher"),
        QStringLiteral("The main thread's event dispatcher: %1 (default %2, or the environment variable "
                       "ZQNET_DISPATCHER).")
            .arg(EventDispatcherChoice::names(), EventDispatcherChoice::name(EventDispatcherChoice::platformDefault())),
        QStringLiteral("NAME"));
    const QCommandLineOption metricsOption(QStringLiteral("metrics"),
        QStringLiteral("Serve the server's statistics in the Prometheus text format on GET /metrics at "
                       "ADDRESS:PORT (for example 127.0.0.1:9464; [::1]:9464; *:9464 for every address). "
                       "Off unless given."),
        QStringLiteral("ADDRESS:PORT"));
    parser.addOptions({metricsOption});
    parser.addOptions({versionOption, libraryOption, configOption, configJsonOption, checkConfigOption,
                       uncheckedConfigOption, saveDirOption, noStartOption, backlogOption, dispatcherOption,
                       quietOption, verboseOption, backlogLimitOption, stallOption});
    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    if (parser.isSet(helpOption))
        parser.showHelp(0);
    if (parser.isSet(versionOption)) {
        std::printf("zqnet-host %s\n", ZQ_VERSION);
        return 0;
    }

    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first()));
    if (parser.isSet(configOption) && parser.isSet(configJsonOption))
        return usageError(QStringLiteral("give either --config or --config-json, not both"));
    if (parser.isSet(checkConfigOption) && parser.isSet(uncheckedConfigOption))
        return usageError(QStringLiteral("give either --check-config or --unchecked-config, not both"));
    if (parser.isSet(quietOption) && parser.isSet(verboseOption))
        return usageError(QStringLiteral("give either -q or -v, not both"));

    qint64 backlogLimit = JsonLineWriter::DefaultBacklogLimit;
    if (parser.isSet(backlogOption)) {
        bool ok = false;
        backlogLimit = parser.value(backlogOption).toLongLong(&ok);
        if (!ok || backlogLimit <= 0)
            return usageError(QStringLiteral("--output-backlog-warning needs a positive number of bytes"));
    }
    qint64 overflowLimit = kDefaultOutputBacklogLimit;
    if (parser.isSet(backlogLimitOption)) {
        bool ok = false;
        overflowLimit = parser.value(backlogLimitOption).toLongLong(&ok);
        if (!ok || overflowLimit < 0)
            return usageError(QStringLiteral("--output-backlog-limit needs a number of bytes"));
    }
    int stallMs = kDefaultOutputStallMs;
    if (parser.isSet(stallOption)) {
        bool ok = false;
        stallMs = parser.value(stallOption).toInt(&ok);
        if (!ok || stallMs <= 0)
            return usageError(QStringLiteral("--output-stall-ms needs a positive number of milliseconds"));
    }

    // QT_LOGGING_RULES, when set, still overrides these.
    if (parser.isSet(quietOption)) {
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    } else if (parser.isSet(verboseOption)) {
        qSetMessagePattern(QStringLiteral("%{time yyyy-MM-ddTHH:mm:ss.zzz} %{type} %{if-category}%{category}: "
                                          "%{endif}%{message}"));
        QLoggingCategory::setFilterRules(QStringLiteral("qt.network.*.debug=true"));
    }

    HostApplication::Options options;
    options.libraryPath = parser.value(libraryOption);
    options.saveDir = parser.value(saveDirOption);
    options.noStart = parser.isSet(noStartOption);
    if (parser.isSet(metricsOption)) {
        QString error;
        if (!MetricsServer::parseEndpoint(parser.value(metricsOption), &options.metricsAddress,
                                          &options.metricsPort, &error))
            return usageError(error);
        options.metrics = true;
    }
    if (parser.isSet(configOption)) {
        QFile file(parser.value(configOption));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "zqnet-host: cannot read %s: %s\n", qPrintable(file.fileName()),
                         qPrintable(file.errorString()));
            return ExitUsage;
        }
        options.hasConfig = true;
        // Relative TLS paths are the configuration file's neighbours, not
        // the working directory's (a service runs in "/"); a configuration
        // given inline keeps the working directory.
        options.config = ConfigPaths::resolveTlsPaths(file.readAll(), QFileInfo(file.fileName()).absolutePath());
    } else if (parser.isSet(configJsonOption)) {
        options.hasConfig = true;
        options.config = parser.value(configJsonOption).toUtf8();
    }

    if (options.hasConfig && !parser.isSet(uncheckedConfigOption)) {
        QString error;
        if (!HostConfig::check(options.config, &error)) {
            std::fprintf(stderr, "zqnet-host: %s\n", qPrintable(error));
            return ExitUsage;
        }
        for (const QString& key : HostConfig::unknownKeys(options.config))
            QMessageLogger().warning() << "zqnet-host: configuration key" << key
                                       << "is not read by the server; ignored";
    }
    if (parser.isSet(checkConfigOption))
        return 0;

    raiseDescriptorLimit();
    const QAbstractEventDispatcher* running = QAbstractEventDispatcher::instance();
    QMessageLogger().debug() << "zqnet-host: event dispatcher"
                             << qPrintable(EventDispatcherChoice::name(dispatcher))
                             << (running ? running->metaObject()->className() : "none");

    // Declared before the host, so it outlives it: the host's last events
    // (offline, the reply to quit) are written before the program ends.
    JsonLineWriter output;
    output.setBacklogLimit(backlogLimit);
    output.setOverflowLimit(overflowLimit, stallMs, ExitOutputBacklog);
    output.start();

    HostApplication host(options);
    QString error;
    if (!host.init(&error)) {
        std::fprintf(stderr, "zqnet-host: %s\n", qPrintable(error));
        return ExitServerFailed;
    }
    return app.exec();
}
