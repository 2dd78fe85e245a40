// zqnet-host: runs the zqNetServer library as a host does and lets any
// program drive it through JSON lines on standard input and output.
#include "hostapplication.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>

#include <cstdio>

#ifdef Q_OS_UNIX
#include <csignal>
#endif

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
    parser.addOptions({libraryOption, configOption, configJsonOption, saveDirOption, noStartOption});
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

    HostApplication host(options);
    QString error;
    if (!host.init(&error)) {
        std::fprintf(stderr, "zqnet-host: %s\n", qPrintable(error));
        return 1;
    }
    return app.exec();
}
