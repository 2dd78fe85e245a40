// zqnet-host: runs the zqNetServer library as a host does and lets any
// program drive it through JSON lines on standard input and output.
#include "hostapplication.h"
#include "jsonlinewriter.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QDebug>
#include <QtCore/QFile>

#include <cstdio>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>
#endif

namespace {
// Every control connection costs the server more than one descriptor, so the
// usual soft limit of 1024 is reached long before memory or threads run out.
void raiseDescriptorLimit()
{
#ifdef Q_OS_UNIX
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    if (limit.rlim_cur != limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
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
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zqnet-host"));

#ifdef Q_OS_UNIX
    // A driver that stops reading must not kill the server with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
#endif

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Runs the zqNetServer library. Events are printed as JSON lines on standard output;\n"
        "commands are read as JSON lines from standard input."));
    parser.addHelpOption();
    const QCommandLineOption libraryOption(QStringLiteral("library"),
        QStringLiteral("The server library to load (default: the one installed or built beside this program)."),
        QStringLiteral("PATH"));
    const QCommandLineOption configOption(QStringLiteral("config"),
        QStringLiteral("A file holding the JSON configuration."), QStringLiteral("FILE"));
    const QCommandLineOption configJsonOption(QStringLiteral("config-json"),
        QStringLiteral("The JSON configuration itself."), QStringLiteral("TEXT"));
    const QCommandLineOption saveDirOption(QStringLiteral("save-dir"),
        QStringLiteral("Write every completed upload to a new file in DIR."), QStringLiteral("DIR"));
    const QCommandLineOption noStartOption(QStringLiteral("no-start"),
        QStringLiteral("Do not start the server; wait for a start command."));
    const QCommandLineOption backlogOption(QStringLiteral("output-backlog-warning"),
        QStringLiteral("Warn on standard error when more than BYTES of events wait for standard output to be "
                       "read (default %1). Nothing is dropped either way.")
            .arg(qint64(JsonLineWriter::DefaultBacklogLimit)),
        QStringLiteral("BYTES"));
    parser.addOptions({libraryOption, configOption, configJsonOption, saveDirOption, noStartOption, backlogOption});
    parser.process(app);

    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "zqnet-host: unexpected argument %s\n",
                     qPrintable(parser.positionalArguments().first()));
        return 2;
    }
    if (parser.isSet(configOption) && parser.isSet(configJsonOption)) {
        std::fprintf(stderr, "zqnet-host: give either --config or --config-json, not both\n");
        return 2;
    }

    qint64 backlogLimit = JsonLineWriter::DefaultBacklogLimit;
    if (parser.isSet(backlogOption)) {
        bool ok = false;
        backlogLimit = parser.value(backlogOption).toLongLong(&ok);
        if (!ok || backlogLimit <= 0) {
            std::fprintf(stderr, "zqnet-host: --output-backlog-warning needs a positive number of bytes\n");
            return 2;
        }
    }

    raiseDescriptorLimit();

    HostApplication::Options options;
    options.libraryPath = parser.value(libraryOption);
    options.saveDir = parser.value(saveDirOption);
    options.noStart = parser.isSet(noStartOption);
    if (parser.isSet(configOption)) {
        QFile file(parser.value(configOption));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "zqnet-host: cannot read %s: %s\n", qPrintable(file.fileName()),
                         qPrintable(file.errorString()));
            return 1;
        }
        options.hasConfig = true;
        options.config = file.readAll();
    } else if (parser.isSet(configJsonOption)) {
        options.hasConfig = true;
        options.config = parser.value(configJsonOption).toUtf8();
    }

    // Declared before the host, so it outlives it: the host's last events
    // (offline, the reply to quit) are written before the program ends.
    JsonLineWriter output;
    output.setBacklogLimit(backlogLimit);
    output.start();

    HostApplication host(options);
    QString error;
    if (!host.init(&error)) {
        std::fprintf(stderr, "zqnet-host: %s\n", qPrintable(error));
        return 1;
    }
    return app.exec();
}
