#include "hostapplication.h"
#include "commandkeys.h"
#include "jsoncommand.h"
#include "jsonlinewriter.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>

using namespace CommandKeys;

namespace {
// Tells a missing field from one of the wrong type: {"cmd":5} gives "field cmd must be a string".
// *value is left alone on failure.
bool takeString(const QJsonObject& command, const QString& key, QString* value, QString* error)
{
    const auto it = command.constFind(key);
    if (it == command.constEnd()) {
        *error = QStringLiteral("missing field: %1").arg(key);
        return false;
    }
    if (!it->isString()) {
        *error = QStringLiteral("field %1 must be a string").arg(key);
        return false;
    }
    *value = it->toString();
    return true;
}

bool takeBody(const QJsonObject& command, bool required, QJsonObject* body, QString* error)
{
    const auto it = command.constFind(kBody);
    if (it == command.constEnd()) {
        // An absent optional body is a success and leaves *body as the caller had it; a body of
        // the wrong type fails even when it is optional.
        if (!required)
            return true;
        *error = QStringLiteral("missing field: %1").arg(kBody);
        return false;
    }
    if (!it->isObject()) {
        *error = QStringLiteral("field %1 must be an object").arg(kBody);
        return false;
    }
    *body = it->toObject();
    return true;
}
}

HostApplication::HostApplication(const Options& options, QObject* parent)
    : QObject(parent)
    , m_options(options)
    , m_store(options.saveDir)
    , m_notify(&m_store)
{
    connect(&m_reader, &StdinLineReader::lineReceived, this, &HostApplication::slotLine);
    connect(&m_reader, &StdinLineReader::lineTooLong, this, &HostApplication::slotLineTooLong);
    connect(&m_signals, &SignalWatcher::terminationRequested, this, &HostApplication::slotTerminationRequested);
}

HostApplication::~HostApplication()
{
    // Stopped first, so that no further line turns into a command while the server is being freed.
    m_reader.stop();
    // The library stays loaded: sessions it started may still be winding down.
    if (m_server)
        m_free(m_server);
}

QStringList HostApplication::libraryCandidates()
{
    const QString dir = QCoreApplication::applicationDirPath();
    const QString name = QStringLiteral(ZQ_LIBRARY_FILE_NAME);
    QStringList candidates;
    // The order is the search order, from the program's own directory to the build directory.
    // cleanPath() resolves "..", so /opt/bin/../lib becomes /opt/lib, and folders that come out
    // equal are listed once.
    for (const QString& folder : {dir, dir + QStringLiteral("/../lib"), dir + QStringLiteral("/../src"),
                                  QStringLiteral(ZQ_LIBRARY_BUILD_DIR)}) {
        const QString path = QDir::cleanPath(folder + QLatin1Char('/') + name);
        if (!candidates.contains(path))
            candidates.append(path);
    }
    return candidates;
}

bool HostApplication::loadLibrary(QString* error)
{
    QStringList tried;
    // An explicit path is the only one tried; falling back could load another library than the one
    // asked for.
    if (!m_options.libraryPath.isEmpty()) {
        m_library.setFileName(m_options.libraryPath);
        if (!m_library.load()) {
            *error = QStringLiteral("cannot load %1: %2").arg(m_options.libraryPath, m_library.errorString());
            return false;
        }
    } else {
        bool loaded = false;
        for (const QString& path : libraryCandidates()) {
            // An absent file is skipped without a trace in tried; one that exists but does not
            // load adds its reason there, and the search goes on.
            if (!QFileInfo::exists(path))
                continue;
            m_library.setFileName(path);
            if ((loaded = m_library.load()))
                break;
            tried.append(m_library.errorString());
        }
        if (!loaded) {
            // Last resort: the system's own search (installed library, LD_LIBRARY_PATH, PATH).
            m_library.setFileNameAndVersion(QStringLiteral("zqNetServer"), QT_STRINGIFY(ZQ_VERSION_MAJOR));
            // The name with the major version goes first, so a library of the matching version is
            // preferred over the plain name.
            if (!(loaded = m_library.load())) {
                m_library.setFileName(QStringLiteral("zqNetServer"));
                loaded = m_library.load();
            }
            if (!loaded) {
                tried.append(m_library.errorString());
                *error = QStringLiteral("cannot find the server library (searched %1): %2")
                             .arg(libraryCandidates().join(QStringLiteral(", ")),
                                  tried.join(QStringLiteral("; ")));
                return false;
            }
        }
    }
    // The casts take the signatures on trust: InitFunction and FreeFunction must match what the
    // library exports, as the compiler cannot check it.
    m_init = reinterpret_cast<InitFunction>(m_library.resolve("Lib_NetServer_Init"));
    m_free = reinterpret_cast<FreeFunction>(m_library.resolve("Lib_NetServer_Free"));
    if (!m_init || !m_free) {
        *error = QStringLiteral("%1 does not export Lib_NetServer_Init and Lib_NetServer_Free")
                     .arg(m_library.fileName());
        return false;
    }
    return true;
}

bool HostApplication::init(QString* error)
{
    if (!m_store.prepare()) {
        *error = QStringLiteral("cannot create directory %1").arg(m_store.errorPath());
        return false;
    }
    // Before the server: a port that is taken ends the program before
    // anything has listened.
    if (m_options.metrics) {
        m_metrics = new MetricsServer([this]() { return metricsPage(); }, this);
        if (!m_metrics->listen(m_options.metricsAddress, m_options.metricsPort, error))
            return false;
    }
    if (!loadLibrary(error))
        return false;

    NET_SERVER_INIT init{&m_notify, m_options.hasConfig ? m_options.config.constData() : nullptr};
    m_server = m_init(&init);
    if (!m_options.noStart) {
        m_server->IStartServer();
        // The library has said why on standard error.
        if (m_server->IIsStopped()) {
            *error = QStringLiteral("the server could not be started");
            return false;
        }
    }
    QJsonObject started{{QStringLiteral("event"), QStringLiteral("started")},
                        {QStringLiteral("stopped"), m_server->IIsStopped()}};
    if (m_metrics)
        started.insert(QStringLiteral("metrics_port"), m_metrics->port());
    JsonLineWriter::write(started);

    if (!m_signals.install())
        QMessageLogger().warning() << "zqnet-host: cannot watch for SIGINT and SIGTERM (Windows: console events)";
    m_reader.start();
    return true;
}

void HostApplication::replyError(const QString& text)
{
    JsonLineWriter::write(JsonCommand::errorReply(text));
}

void HostApplication::replyOk(const QString& cmd)
{
    JsonLineWriter::write(JsonCommand::okReply(cmd));
}

void HostApplication::slotLine(const QByteArray& line)
{
    QJsonObject command;
    QString error;
    if (!JsonCommand::parse(line, &command, &error)) {
        // A blank line fails without an error text and gets no reply.
        if (!error.isEmpty())
            replyError(error);
        return;
    }
    QString cmd;
    if (!takeString(command, kCmd, &cmd, &error)) {
        replyError(error);
        return;
    }
    handleCommand(cmd, command);
}

void HostApplication::slotLineTooLong()
{
    replyError(JsonCommand::lineTooLongError());
}

void HostApplication::slotTerminationRequested(int)
{
    shutdown();
}

void HostApplication::handleCommand(const QString& cmd, const QJsonObject& command)
{
    if (!m_server)
        return;
    if (cmd == QLatin1String("send")) {
        sendCommand(command);
    } else if (cmd == QLatin1String("send_data")) {
        sendDataCommand(command);
    } else if (cmd == QLatin1String("clients")) {
        JsonLineWriter::write(clientsReply());
    } else if (cmd == QLatin1String("status")) {
        JsonLineWriter::write(statusReply());
    } else if (cmd == QLatin1String("stats")) {
        JsonLineWriter::write({{QStringLiteral("reply"), QStringLiteral("stats")},
                               {QStringLiteral("stats"), zqNetServerStatistics(m_server)}});
    } else if (cmd == QLatin1String("start")) {
        m_server->IStartServer();
        JsonLineWriter::write(statusReply());
    } else if (cmd == QLatin1String("stop")) {
        m_server->IStopServer();
        JsonLineWriter::write(statusReply());
    } else if (cmd == QLatin1String("quit")) {
        shutdown();
        replyOk(cmd);
    } else {
        replyError(QStringLiteral("unknown command: %1").arg(cmd));
    }
}

void HostApplication::sendCommand(const QJsonObject& command)
{
    QString client;
    QString error;
    ZQ_PROTOCOL_MESSAGE message;
    // The short circuit keeps the first error: with both fields missing, the reply names client
    // and not body.
    if (!takeString(command, kClient, &client, &error) || !takeBody(command, true, &message.body, &error)) {
        replyError(error);
        return;
    }
    if (!checkOnline(QStringLiteral("send"), client))
        return;
    m_server->ISendMessage(client, message);
    // Means that the message was handed to the library, not that the client has received it.
    replyOk(QStringLiteral("send"));
}

void HostApplication::sendDataCommand(const QJsonObject& command)
{
    QString client;
    QString error;
    ZQ_PROTOCOL_MESSAGE message;
    if (!takeString(command, kClient, &client, &error) || !takeBody(command, false, &message.body, &error)) {
        replyError(error);
        return;
    }
    // Checked before the file is read or the text decoded, so a client that is not online costs
    // neither.
    if (!checkOnline(QStringLiteral("send_data"), client))
        return;
    QByteArray data;
    QString text;
    // When both fields are present, file wins and data_base64 is not looked at.
    if (command.contains(kFile)) {
        if (!takeString(command, kFile, &text, &error)) {
            replyError(error);
            return;
        }
        QFile file(text);
        if (!file.open(QIODevice::ReadOnly)) {
            replyError(QStringLiteral("cannot read %1: %2").arg(text, file.errorString()));
            return;
        }
        data = file.readAll();
        // readAll() returns what it got even when a read fails midway, so the error state has to
        // be asked for separately.
        if (file.error() != QFileDevice::NoError) {
            replyError(QStringLiteral("cannot read %1: %2").arg(text, file.errorString()));
            return;
        }
    } else if (command.contains(kDataBase64)) {
        if (!takeString(command, kDataBase64, &text, &error)) {
            replyError(error);
            return;
        }
        // Decoding is strict: "QUJD" gives the three bytes ABC, while "QU*D" is refused instead of
        // being decoded without the bad character.
        const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            replyError(QStringLiteral("field %1 is not valid base64").arg(kDataBase64));
            return;
        }
        data = *decoded;
    } else {
        replyError(QStringLiteral("missing field: %1 or %2").arg(kFile, kDataBase64));
        return;
    }
    // The two offer calls bracket the send, so that a failure noted by m_notify in between can be
    // tied to this command and client.
    m_notify.beginOffer(client);
    m_server->ISendBinaryData(client, message, data);
    const QString failure = m_notify.endOffer();
    // Null, not empty, stands for success; a failure with an empty text would still be reported.
    if (!failure.isNull()) {
        QJsonObject reply = JsonCommand::errorReply(QStringLiteral("offer to %1 not made: %2").arg(client, failure));
        reply.insert(kCmd, QStringLiteral("send_data"));
        reply.insert(kClient, client);
        reply.insert(QStringLiteral("reason"), failure);
        JsonLineWriter::write(reply);
        return;
    }
    // The body goes back as it stands after the send, not as a fresh copy of the command's field.
    JsonLineWriter::write({{QStringLiteral("reply"), QStringLiteral("send_data")}, {kBody, message.body}});
}

// The library drops a message to a name that is not online without a word,
// and opens a data port for an offer that nobody can fetch.
bool HostApplication::checkOnline(const QString& cmd, const QString& client)
{
    // On false the reply has already been written, so the handlers just return. A name that is not
    // in the map is "unknown"; a listed one with any status but ClientOnline is "offline".
    const QMap<QString, ClientInfo> clients = m_server->IGetClients();
    const auto it = clients.constFind(client);
    QString state;
    if (it == clients.constEnd())
        state = QStringLiteral("unknown");
    else if (it->status != ClientOnline)
        state = QStringLiteral("offline");
    else
        return true;
    // Command, client and state are repeated as fields of their own, so a driver need not take the
    // error text apart.
    QJsonObject reply = JsonCommand::errorReply(QStringLiteral("client %1 is %2").arg(client, state));
    reply.insert(kCmd, cmd);
    reply.insert(kClient, client);
    reply.insert(QStringLiteral("state"), state);
    JsonLineWriter::write(reply);
    return false;
}

QJsonObject HostApplication::clientsReply()
{
    QJsonArray clients;
    // QMap iterates in key order, so the order of the list does not depend on when clients
    // arrived. Clients that are not online are listed too, with their status.
    const QMap<QString, ClientInfo> registry = m_server->IGetClients();
    for (const ClientInfo& info : registry) {
        clients.append(QJsonObject{{QStringLiteral("name"), info.name},
                                   {QStringLiteral("ip"), info.ip},
                                   {QStringLiteral("server_ip"), info.serverIp},
                                   {QStringLiteral("status"), info.status},
                                   {QStringLiteral("session_id"), info.sessionId},
                                   {QStringLiteral("last_active"), HostNotify::isoTime(info.lastActive)}});
    }
    return {{QStringLiteral("reply"), QStringLiteral("clients")}, {QStringLiteral("clients"), clients}};
}

QJsonObject HostApplication::statusReply()
{
    return {{QStringLiteral("reply"), QStringLiteral("status")},
            {QStringLiteral("stopped"), m_server->IIsStopped()}};
}

QByteArray HostApplication::metricsPage()
{
    // After quit nothing is left to count.
    return m_server ? zqNetServerMetrics(m_server) : QByteArray();
}

void HostApplication::shutdown()
{
    // No new command is taken from here on, while the server winds down.
    m_reader.stop();
    if (m_server) {
        // Its offline events are printed before it returns.
        m_free(m_server);
        // Null marks the server as gone: neither a signal that arrives after quit nor the
        // destructor frees it a second time.
        m_server = nullptr;
    }
    QCoreApplication::exit(0);
}
