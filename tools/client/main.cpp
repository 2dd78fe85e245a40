// zqnet-client: a client of a zqNetServer for shells and scripts.
#include "clientapplication.h"
#include "jsoncommand.h"
#include "jsonlinewriter.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>

#include <cstdio>

namespace {
int usageError(const QString& text)
{
    JsonLineWriter::write(JsonCommand::errorReply(text));
    return 2;
}
}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zqnet-client"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Connects to a zqNetServer as one named client. Without a command it reads one JSON "
        "command per line on standard input; events go to standard output, one JSON object "
        "per line."));
    parser.addHelpOption();
    const QCommandLineOption host(QStringLiteral("host"), QStringLiteral("Server address."),
                                  QStringLiteral("H"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Control port."),
                                  QStringLiteral("P"), QStringLiteral("9090"));
    const QCommandLineOption name(QStringLiteral("name"), QStringLiteral("Client name."),
                                  QStringLiteral("NAME"));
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
    parser.addOptions({host, port, name, identify, heartbeat, reconnect, saveDir});
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("Optional: send JSON | upload FILE | listen"),
                                 QStringLiteral("[send JSON | upload FILE | listen]"));
    parser.process(app);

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
    options.identify = parser.isSet(identify);
    options.heartbeatMs = parser.value(heartbeat).toInt(&ok);
    if (!ok || options.heartbeatMs <= 0)
        return usageError(QStringLiteral("--heartbeat-ms needs a positive number"));
    options.reconnect = parser.isSet(reconnect);
    options.saveDir = parser.value(saveDir);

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
        QFile file(args.at(1));
        if (!file.open(QIODevice::ReadOnly))
            return usageError(QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString()));
        // Refused here, before any connection: the server could never take it.
        if (!file.isSequential() && file.size() > ZqNetClient::MaxUploadSize) {
            JsonLineWriter::write(JsonCommand::errorReply(
                QStringLiteral("cannot upload %1: it has %2 bytes, and one upload carries at most %3")
                    .arg(file.fileName()).arg(file.size()).arg(ZqNetClient::MaxUploadSize)));
            return ClientApplication::ExitTransferFailed;
        }
        options.mode = ClientApplication::UploadOnce;
        // A pipe cannot be opened a second time for the same bytes: read it
        // now; a file is streamed from disk once the upload is accepted.
        if (file.isSequential())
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
