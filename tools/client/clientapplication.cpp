#include "clientapplication.h"
#include "commandkeys.h"
#include "jsoncommand.h"
#include "savingsink.h"
#include "jsonlinewriter.h"
#include "sha256.h"
#include "stdinlinereader.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>

#include <utility>

using namespace CommandKeys;

ClientApplication::ClientApplication(const Options& options, QObject* parent)
    : QObject(parent)
    , m_options(options)
    , m_uploadMeter(QStringLiteral("upload"))
    , m_dataMeter(QStringLiteral("download"))
    , m_saver(options.saveDir)
{
    m_client.setHostname(options.host);
    m_client.setPort(options.port);
    m_client.setClientName(options.name);
    m_client.setClientSecret(options.secret);
    m_client.setIdentifyOnConnect(options.identify);
    m_client.setHeartbeatInterval(options.heartbeatMs);
    m_client.setAutoReconnect(options.reconnect);
    m_client.setRequestTimeout(options.requestTimeoutMs);
    m_client.setTlsEnabled(options.tls);
    m_client.setCaFile(options.caFile);
    m_client.setTlsInsecure(options.insecure);
    m_client.setKeepAlive(options.keepAlive);

    m_settleTimer.setSingleShot(true);
    m_connectTimer.setSingleShot(true);
    m_queueTimer.setSingleShot(true);
    m_quitTimer.setSingleShot(true);
    connect(&m_settleTimer, &QTimer::timeout, this, &ClientApplication::slotSettled);
    connect(&m_connectTimer, &QTimer::timeout, this, &ClientApplication::slotConnectTimeout);
    connect(&m_queueTimer, &QTimer::timeout, this, &ClientApplication::slotQueueTimeout);
    connect(&m_quitTimer, &QTimer::timeout, this, &ClientApplication::slotQuitTimeout);
    connect(&m_signals, &SignalWatcher::terminationRequested, this, &ClientApplication::slotTerminationRequested);
    connect(&m_tlsProbe, &TlsProbe::finished, this, &ClientApplication::slotTlsProbed);

    connect(&m_client, &ZqNetClient::connected, this, &ClientApplication::slotConnected);
    connect(&m_client, &ZqNetClient::disconnected, this, &ClientApplication::slotDisconnected);
    connect(&m_client, &ZqNetClient::errorOccurred, this, &ClientApplication::slotError);
    connect(&m_client, &ZqNetClient::messageReceived, this, &ClientApplication::slotMessage);
    connect(&m_client, &ZqNetClient::uploadAccepted, this, &ClientApplication::slotUploadAccepted);
    connect(&m_client, &ZqNetClient::uploadRefused, this, &ClientApplication::slotUploadRefused);
    connect(&m_client, &ZqNetClient::uploadProgress, this, &ClientApplication::slotUploadProgress);
    connect(&m_client, &ZqNetClient::uploadFinished, this, &ClientApplication::slotUploadFinished);
    connect(&m_client, &ZqNetClient::downloadStarted, this, &ClientApplication::slotDownloadStarted);
    connect(&m_client, &ZqNetClient::downloadProgress, this, &ClientApplication::slotDownloadProgress);
    connect(&m_client, &ZqNetClient::downloadFinished, this, &ClientApplication::slotDownloadFinished);
    connect(&m_client, &ZqNetClient::downloadWritten, this, &ClientApplication::slotDownloadWritten);
    connect(&m_client, &ZqNetClient::downloadFailed, this, &ClientApplication::slotDownloadFailed);
    if (!options.saveDir.isEmpty())
        m_client.setDownloadTarget([this](const QJsonObject& body, qint64 size) {
            return openSaving(body, size);
        });
    connect(&m_client, &ZqNetClient::reconnectScheduled, this, &ClientApplication::slotReconnectScheduled);
}

ClientApplication::~ClientApplication()
{
    // Offers still arriving leave no file behind.
    m_client.setDownloadTarget(ZqNetClient::DownloadTarget());
    // The files are taken out of their sinks and discarded, not committed, so a partial download
    // never gets its final name.
    for (auto& entry : m_sinks)
        m_saver.discard(entry.second->takeFile());
}

void ClientApplication::start()
{
    if (!m_signals.install())
        QMessageLogger().warning() << "zqnet-client: cannot watch for SIGINT and SIGTERM (Windows: console events)";
    if (m_options.mode == Interactive) {
        m_stdin = new StdinLineReader(this);
        connect(m_stdin, &StdinLineReader::lineReceived, this, &ClientApplication::slotLine);
        connect(m_stdin, &StdinLineReader::lineTooLong, this, &ClientApplication::slotLineTooLong);
        connect(m_stdin, &StdinLineReader::endOfInput, this, &ClientApplication::slotEndOfInput);
        m_stdin->start();
    }
    // With --reconnect the program keeps trying; only the commands give up.
    if (!m_options.reconnect)
        m_connectTimer.start(m_options.connectTimeoutMs);
    QMessageLogger().debug().noquote() << QStringLiteral("zqnet-client: connecting to %1 port %2 as %3")
                                              .arg(m_options.host).arg(m_options.port).arg(m_options.name);
    m_client.connectToHost();
}

void ClientApplication::writeLine(const QJsonObject& object)
{
    JsonLineWriter::write(object);
}

void ClientApplication::replyOk(const QString& cmd)
{
    writeLine(JsonCommand::okReply(cmd));
}

void ClientApplication::replyError(const QString& text)
{
    writeLine(JsonCommand::errorReply(text));
}

// The first call decides the exit code and later ones do nothing, so callers may report an ending
// twice. It returns to its caller: QCoreApplication::exit() only asks the event loop to end, and
// code that runs after it has to look at m_quitting.
void ClientApplication::quit(int code)
{
    if (m_quitting)
        return;
    m_quitting = true;
    m_exitCode = code;
    // Neither timer may fire during the ending: one would begin the task, the other report a
    // failed connection.
    m_settleTimer.stop();
    m_connectTimer.stop();
    if (!m_queue.isEmpty())
        failQueue(QStringLiteral("quitting"));
    if (m_client.state() != ZqNetClient::Connected) {
        // Still connecting, or waiting to reconnect: nothing was sent that
        // could be lost, and no disconnected() would come.
        m_client.abort();
        QCoreApplication::exit(m_exitCode);
        return;
    }
    // Exits from slotDisconnected, once what was sent has gone out; a server
    // that takes nothing more is given the connect timeout.
    m_quitTimer.start(m_options.connectTimeoutMs);
    m_client.disconnectFromHost();
}

// Drops the bytes that are still unsent. The exit code stays the one quit() was given, even if
// that was ExitOk.
void ClientApplication::slotQuitTimeout()
{
    QMessageLogger().warning() << "zqnet-client: the server did not take the last bytes; closing anyway";
    m_client.abort();
    QCoreApplication::exit(m_exitCode);
}

// SIGINT, SIGTERM; on Windows Ctrl-C, Ctrl-Break, closing the console,
// shutdown: what quit does, without its reply. A one-shot command that had
// not done its work by then says so by its status.
void ClientApplication::slotTerminationRequested()
{
    quit(m_options.mode == SendOnce || m_options.mode == UploadOnce ? ExitTransferFailed : ExitOk);
}

// ---- Events ------------------------------------------------------------

void ClientApplication::slotConnected()
{
    writeLine({{kEvent, QStringLiteral("connected")},
               {QStringLiteral("client_ip"), m_client.localAddress().toString()},
               {QStringLiteral("server_ip"), m_client.peerAddress().toString()}});
    m_everConnected = true;
    m_lostStatus = ExitTurnedAway;
    m_connectionFailed = false;
    m_connectTimer.stop();
    // The server never says that a claim succeeded; it closes the connection
    // of a name that is online elsewhere right after the heartbeat. Give that
    // close the settle time to arrive before anything else goes out.
    if (m_options.settleMs > 0)
        m_settleTimer.start(m_options.settleMs);
    else
        slotSettled();
}

// Reached once per connection that lasts through the settle time, so with reconnecting it can run
// many times.
void ClientApplication::slotSettled()
{
    if (m_client.state() != ZqNetClient::Connected || m_quitting)
        return;
    // Stricter than the client's Connected state, which begins before the settle time. command()
    // and runQueue() go by this flag.
    m_online = true;
    m_queueTimer.stop();
    QMessageLogger().debug().noquote()
        << QStringLiteral("zqnet-client: online as far as can be told (not closed within %1 ms of the claim); "
                          "%2 commands waiting")
               .arg(m_options.settleMs).arg(m_queue.size());
    // Quitting right after the send loses nothing: quit() closes in order and waits for
    // disconnected(), so the message still goes out first.
    if (m_options.mode == SendOnce) {
        if (m_client.sendMessage(m_options.sendBody)) {
            replyOk(QStringLiteral("send"));
            quit(ExitOk);
        } else {
            replyError(QStringLiteral("could not send"));
            // The isUploading() test above keeps a new connection from asking again for an upload
            // that is under way.
            quit(ExitTurnedAway);
        }
    } else if (m_options.mode == UploadOnce && !m_client.isUploading()) {
        // Tells the two failures below apart. uploadFile() fills it whenever it returns false,
        // which ends in ExitTransferFailed; data from memory leaves it empty, which ends in
        // ExitTurnedAway.
        QString error;
        const bool ok = m_options.uploadFile.isEmpty()
            ? m_client.upload(m_options.uploadData)
            : uploadFile(m_options.uploadFile, QJsonObject(), &error);
        if (ok) {
            // Set from the request until the server's answer. slotError() uses it to tell an
            // upload that was never accepted from one that broke off.
            m_uploadPending = true;
            replyOk(QStringLiteral("upload"));
        } else if (!error.isEmpty()) {
            // Refused here, before any request: the file cannot be carried.
            replyError(error);
            quit(ExitTransferFailed);
        } else {
            replyError(QStringLiteral("could not ask for the upload"));
            quit(ExitTurnedAway);
        }
    } else if (m_options.mode == Interactive) {
        runQueue();
    }
}

void ClientApplication::slotDisconnected()
{
    writeLine({{kEvent, QStringLiteral("disconnected")}});
    m_online = false;
    m_settleTimer.stop();
    if (m_quitting) {
        QCoreApplication::exit(m_exitCode);
        return;
    }
    // The probe's end reports the close and ends the program.
    if (m_tlsProbe.isRunning() && !m_options.reconnect)
        return;
    if (!m_options.reconnect) {
        failQueue(QStringLiteral("not connected"));
        quit(m_lostStatus);
    } else if (!m_queue.isEmpty() && !m_queueTimer.isActive()) {
        m_queueTimer.start(m_options.connectTimeoutMs);
    }
}

QString ClientApplication::closedAfterClaimText() const
{
    return QStringLiteral("the server closed the connection right after the claim of %1: the name is "
                          "online through another connection, or not configured there (such a "
                          "connection is closed at the server's claim timeout), or the server takes "
                          "no more connections")
        .arg(m_options.name);
}

void ClientApplication::slotError(ZqNetClient::Error error)
{
    QString text = m_client.errorString();
    // What ends the connection decides its status; a transfer's failure
    // that comes with the end (an upload left unanswered) does not.
    if (error != ZqNetClient::UploadError && error != ZqNetClient::DownloadError) {
        m_lostStatus = ExitTurnedAway;
        m_connectionFailed = true;
    }
    if (error == ZqNetClient::RemoteHostClosedError && m_settleTimer.isActive()) {
        // A server that speaks TLS closes a plain connection just as fast:
        // ask it, on a connection of its own, before saying which it was.
        if (!m_options.tls && !m_tlsProbed) {
            m_tlsProbed = true;
            m_tlsProbe.start(m_options.host, m_options.port, qMin(int(TlsProbeTimeout), m_options.connectTimeoutMs));
            return;
        }
        text = closedAfterClaimText();
    } else if (error == ZqNetClient::UploadError && m_uploadPending
               && m_client.state() == ZqNetClient::Connected && !m_connectionFailed) {
        // The server answers every upload request of a client it knows at
        // once; the one of a connection without a known name it ignores.
        text += QStringLiteral(": the server ignores the upload requests of a name it does not know, "
                               "or of a name that is not online through this connection");
    } else if (error == ZqNetClient::TlsError || error == ZqNetClient::ServerTimeoutError) {
        // No usable connection: TLS on one side only, a refused
        // certificate, or a server that went away without a word.
        m_lostStatus = ExitCannotConnect;
    }
    writeLine({{kEvent, QStringLiteral("error")}, {QStringLiteral("error"), text}});
    if (error == ZqNetClient::UploadError && !m_client.isUploading())
        m_uploadFile.reset();

    if (error == ZqNetClient::UploadError) {
        // An upload request left unanswered by a connection that ended
        // because the server stopped answering: the end says more.
        const int status = m_lostStatus == ExitCannotConnect ? ExitCannotConnect
            : m_uploadPending                                 ? ExitTurnedAway
                                                              : ExitTransferFailed;
        m_uploadPending = false;
        if (m_options.mode == UploadOnce)
            quit(status);
        else
            transferFailed(status);
    } else if (error == ZqNetClient::DownloadError) {
        transferFailed(ExitTransferFailed);
    } else if (m_options.mode == UploadOnce && !m_client.isUploading()) {
        quit(m_everConnected ? m_lostStatus : ExitCannotConnect);
    }
    connectionFailed(m_everConnected ? m_lostStatus : ExitCannotConnect);
}

void ClientApplication::connectionFailed(int status)
{
    // A connection that could not be made reports no disconnected().
    if (!m_options.reconnect && m_client.state() == ZqNetClient::Disconnected) {
        failQueue(QStringLiteral("not connected"));
        quit(status);
    }
}

void ClientApplication::slotTlsProbed(bool speaksTls)
{
    if (m_quitting)
        return;
    QString text = closedAfterClaimText();
    m_lostStatus = ExitTurnedAway;
    if (speaksTls) {
        text = QStringLiteral("the server at %1 port %2 speaks TLS: it closed this plain connection right "
                              "after the claim, and a TLS handshake with it succeeded; connect with --tls")
                   .arg(m_options.host).arg(m_options.port);
        m_lostStatus = ExitCannotConnect;
    }
    writeLine({{kEvent, QStringLiteral("error")}, {QStringLiteral("error"), text}});
    if (m_options.mode == UploadOnce && !m_client.isUploading())
        quit(m_lostStatus);
    connectionFailed(m_lostStatus);
}

// Limits the first connection only, and start() does not arm it when reconnecting is on.
void ClientApplication::slotConnectTimeout()
{
    if (m_everConnected || m_quitting)
        return;
    writeLine({{kEvent, QStringLiteral("error")},
               {QStringLiteral("error"), QStringLiteral("could not connect to %1 port %2 within %3 ms")
                                             .arg(m_options.host).arg(m_options.port)
                                             .arg(m_options.connectTimeoutMs)}});
    failQueue(QStringLiteral("not connected"));
    quit(ExitCannotConnect);
}

// Remembers a failure for the exit at the end of input. The first one is kept: a download that
// fails after a refused upload does not change the status.
void ClientApplication::transferFailed(int status)
{
    if (m_endStatus == ExitOk)
        m_endStatus = status;
    // Queued because the client is still inside its signal here. checkEndOfInput() asks it for its
    // running transfers, and does so once the signal has returned.
    QMetaObject::invokeMethod(this, &ClientApplication::checkEndOfInput, Qt::QueuedConnection);
}

void ClientApplication::slotMessage(const QJsonObject& body)
{
    writeLine({{kEvent, QStringLiteral("message")}, {kBody, body}});
}

void ClientApplication::slotUploadAccepted(quint16 port)
{
    // From here on, an error of this upload counts as a failed transfer.
    m_uploadPending = false;
    // The clock starts at the acceptance, so waiting for the server's answer does not lower the
    // rate.
    m_uploadMeter.begin();
    writeLine({{kEvent, QStringLiteral("upload_accepted")}, {QStringLiteral("port"), int(port)}});
}

void ClientApplication::slotUploadRefused(const QString& reason)
{
    // No byte of a refused upload will be read, so the file is closed at once.
    m_uploadFile.reset();
    m_uploadPending = false;
    writeLine({{kEvent, QStringLiteral("upload_refused")}, {QStringLiteral("reason"), reason}});
    if (m_options.mode == UploadOnce)
        quit(ExitTurnedAway);
    else
        transferFailed(ExitTurnedAway);
}

void ClientApplication::slotUploadProgress(qint64 sent, qint64 total)
{
    // Without updates the meter shows no line, and its finish() then has none to end, which is why
    // only the progress slots look at quiet.
    if (m_options.quiet)
        return;
    m_uploadMeter.update(sent, total);
}

void ClientApplication::slotUploadFinished(qint64 size)
{
    // Ends the progress line before the event is written, so that the two do not run together on a
    // terminal.
    m_uploadMeter.finish();
    m_uploadFile.reset();
    writeLine({{kEvent, QStringLiteral("upload_done")}, {QStringLiteral("size"), size}});
    if (m_options.mode == UploadOnce)
        quit(ExitOk);
    else
        QMetaObject::invokeMethod(this, &ClientApplication::checkEndOfInput, Qt::QueuedConnection);
}

void ClientApplication::slotDownloadStarted()
{
    m_dataMeter.begin();
}

void ClientApplication::slotDownloadProgress(qint64 received, qint64 total)
{
    if (m_options.quiet)
        return;
    m_dataMeter.update(received, total);
}

// Takes an offer that was collected in memory: either nothing is to be saved, or openSaving()
// returned null for it.
void ClientApplication::slotDownloadFinished(const QJsonObject& body, const QByteArray& data)
{
    m_dataMeter.finish();
    QJsonObject event{{kEvent, QStringLiteral("data_received")},
                      {kBody, body},
                      {QStringLiteral("size"), qint64(data.size())},
                      {QStringLiteral("sha256"), Sha256::hex(data)}};
    if (!m_options.saveDir.isEmpty()) {
        QString error;
        // A failed save does not hide the offer: the error event comes first, then data_received
        // without its file field.
        const QString path = saveData(data, &error);
        if (path.isEmpty())
            writeLine({{kEvent, QStringLiteral("error")}, {QStringLiteral("error"), error}});
        else
            event.insert(kFile, path);
    }
    writeLine(event);
    QMetaObject::invokeMethod(this, &ClientApplication::checkEndOfInput, Qt::QueuedConnection);
}

void ClientApplication::slotReconnectScheduled(int delayMs)
{
    writeLine({{kEvent, QStringLiteral("reconnecting")}, {QStringLiteral("delay_ms"), delayMs}});
}

// Gives the client a device to write an offer to. m_sinks owns it, and null makes the client keep
// the bytes in memory, where slotDownloadFinished() picks them up.
QIODevice* ClientApplication::openSaving(const QJsonObject&, qint64)
{
    // A name that cannot be taken now is tried again, and its failure
    // reported, once the bytes are in memory.
    if (!m_saver.prepare())
        return nullptr;
    std::unique_ptr<QSaveFile> file = m_saver.open(m_options.name);
    if (!file)
        return nullptr;
    auto sink = std::make_unique<SavingSink>(std::move(file));
    QIODevice* device = sink.get();
    // The plain pointer is the key by which the slots for the end of a download find their sink,
    // so it is read before the sink is moved into the map.
    m_sinks[device] = std::move(sink);
    return device;
}

// Ends an offer that went straight to a file. A device that is not in m_sinks has no file to
// finish and gets no event.
void ClientApplication::slotDownloadWritten(const QJsonObject& body, qint64 size, QIODevice* device)
{
    m_dataMeter.finish();
    const auto it = m_sinks.find(device);
    if (it == m_sinks.end())
        return;
    // Taken out of the map first, so the sink lives until the end of this call and is then
    // destroyed.
    std::unique_ptr<SavingSink> sink = std::move(it->second);
    m_sinks.erase(it);
    QJsonObject event{{kEvent, QStringLiteral("data_received")},
                      {kBody, body},
                      {QStringLiteral("size"), size},
                      {QStringLiteral("sha256"), sink->hexDigest()}};
    std::unique_ptr<QSaveFile> file = sink->takeFile();
    QString error;
    // A null string means that every write succeeded. After a failed one the file is discarded, as
    // a commit could put an incomplete file under the final name.
    if (!sink->writeError().isNull()) {
        error = QStringLiteral("cannot write %1: %2").arg(file->fileName(), sink->writeError());
        m_saver.discard(std::move(file));
    } else {
        const QString path = m_saver.commit(std::move(file));
        if (path.isEmpty())
            error = saveError();
        else
            event.insert(kFile, path);
    }
    if (!error.isNull())
        writeLine({{kEvent, QStringLiteral("error")}, {QStringLiteral("error"), error}});
    writeLine(event);
}

// Drops the partial file and its sink, and writes no event of its own.
void ClientApplication::slotDownloadFailed(const QJsonObject&, QIODevice* device)
{
    m_dataMeter.finish();
    const auto it = m_sinks.find(device);
    if (it == m_sinks.end())
        return;
    m_saver.discard(it->second->takeFile());
    m_sinks.erase(it);
}

// Describes the saver's latest failure, so it has to be called before the saver is used again.
QString ClientApplication::saveError() const
{
    if (m_saver.error() == FileSaver::NoFreeNameError)
        return QStringLiteral("no free file name in %1").arg(m_saver.errorPath());
    return QStringLiteral("cannot write %1: %2").arg(m_saver.errorPath(), m_saver.errorString());
}

// Returns the path of the new file, or an empty string with *error filled in.
QString ClientApplication::saveData(const QByteArray& data, QString* error)
{
    // The directory is made again for every offer: it may have been removed meanwhile.
    if (!m_saver.prepare()) {
        *error = QStringLiteral("cannot create %1").arg(m_options.saveDir);
        return QString();
    }
    const QString path = m_saver.save(m_options.name, data);
    if (path.isEmpty())
        *error = saveError();
    return path;
}

// ---- Commands -----------------------------------------------------------

void ClientApplication::slotLineTooLong()
{
    replyError(JsonCommand::lineTooLongError());
}

void ClientApplication::slotLine(const QByteArray& line)
{
    QJsonObject cmd;
    QString error;
    // A line that is turned down without an error text gets no reply at all.
    if (JsonCommand::parse(line, &cmd, &error))
        command(cmd);
    else if (!error.isEmpty())
        replyError(error);
}

void ClientApplication::slotEndOfInput()
{
    m_inputEnded = true;
    checkEndOfInput();
}

// Ends the program once the input has ended and nothing is left to do. Commands piped in before
// the connection is up are a common case: the input ends while they wait in m_queue, so the
// program stays, and runQueue() asks again after carrying them out. Without exitOnEof the end of
// input changes nothing.
void ClientApplication::checkEndOfInput()
{
    if (!m_options.exitOnEof || !m_inputEnded || m_quitting || !m_queue.isEmpty()
        || m_client.isUploading() || m_client.downloadsInProgress() > 0)
        return;
    quit(m_endStatus);
}

// Checks a command and either runs it or queues it. What is malformed or unknown is answered at
// once, ahead of commands that are still waiting.
void ClientApplication::command(const QJsonObject& cmd)
{
    if (m_quitting) {
        replyError(QStringLiteral("quitting"));
        return;
    }
    if (!cmd.value(kCmd).isString()) {
        replyError(QStringLiteral("missing field: cmd"));
        return;
    }
    const QString name = cmd.value(kCmd).toString();
    // execute() treats a name it does not compare as identify, so it relies on this list: a new
    // command has to be added in both places.
    if (name != QLatin1String("quit") && name != QLatin1String("send") && name != QLatin1String("upload")
        && name != QLatin1String("heartbeat") && name != QLatin1String("identify")) {
        replyError(QStringLiteral("unknown command: %1").arg(name));
        return;
    }
    // Commands keep their order: while some wait for the connection, the
    // next one waits behind them, quit included.
    if (!m_queue.isEmpty() || (!m_online && name != QLatin1String("quit"))) {
        m_queue.append(cmd);
        // Not restarted for later commands, so the limit counts from the first one that waits.
        if (!m_queueTimer.isActive())
            m_queueTimer.start(m_options.connectTimeoutMs);
        return;
    }
    execute(cmd);
}

// Carries out the waiting commands in order. The conditions are tested each time round, since a
// command may quit or the connection may drop. With send, quit, send waiting, the first is sent,
// the quit is confirmed, and quit() empties the queue and answers the last with "quitting".
void ClientApplication::runQueue()
{
    m_queueTimer.stop();
    while (!m_queue.isEmpty() && m_online && !m_quitting)
        execute(m_queue.takeFirst());
    checkEndOfInput();
}

// Answers the waiting commands without running them. For send, quit, upload the replies are the
// given error, ok and "quitting". True means that a quit was among them: it has been confirmed but
// not carried out, so the caller has to see to that.
bool ClientApplication::failQueue(const QString& error)
{
    m_queueTimer.stop();
    bool quitAsked = false;
    // The queue is emptied before the first reply, so no command can be answered twice.
    const QList<QJsonObject> queue = std::exchange(m_queue, QList<QJsonObject>());
    for (const QJsonObject& cmd : queue) {
        if (quitAsked) {
            replyError(QStringLiteral("quitting"));
        } else if (cmd.value(kCmd).toString() == QLatin1String("quit")) {
            replyOk(QStringLiteral("quit"));
            quitAsked = true;
        } else {
            replyError(error);
        }
    }
    return quitAsked;
}

void ClientApplication::slotQueueTimeout()
{
    if (m_online)
        return;
    // The commands before a quit could not be carried out.
    if (failQueue(QStringLiteral("not connected within %1 ms").arg(m_options.connectTimeoutMs))) {
        quit(ExitCannotConnect);
    } else {
        // No quit was waiting, so the program goes on, and a later ending at the end of input
        // reports that commands were lost. An earlier failure keeps its status.
        if (m_endStatus == ExitOk)
            m_endStatus = ExitCannotConnect;
        checkEndOfInput();
    }
}

void ClientApplication::execute(const QJsonObject& cmd)
{
    if (m_quitting) {
        replyError(QStringLiteral("quitting"));
        return;
    }
    const QString name = cmd.value(kCmd).toString();
    if (name == QLatin1String("quit")) {
        replyOk(name);
        quit(ExitOk);
        return;
    }
    if (m_client.state() != ZqNetClient::Connected) {
        replyError(QStringLiteral("not connected"));
        return;
    }

    QString error;
    bool ok = false;
    if (name == QLatin1String("send")) {
        if (!cmd.value(kBody).isObject())
            error = QStringLiteral("missing field: body (an object)");
        else
            ok = m_client.sendMessage(cmd.value(kBody).toObject());
    } else if (name == QLatin1String("upload")) {
        bool tooLarge = false;
        ok = startUpload(cmd, &error, &tooLarge);
        if (ok)
            m_uploadPending = true;
        // What the one-shot upload of such a file exits with.
        else if (tooLarge)
            transferFailed(ExitTransferFailed);
    } else if (name == QLatin1String("heartbeat")) {
        ok = m_client.sendHeartbeat();
    } else {
        ok = m_client.sendIdentify();
    }
    if (ok)
        replyOk(name);
    else
        replyError(error.isEmpty() ? QStringLiteral("%1 failed: not connected").arg(name) : error);
}

bool ClientApplication::startUpload(const QJsonObject& cmd, QString* error, bool* tooLarge)
{
    if (m_client.isUploading()) {
        *error = QStringLiteral("an upload is already under way");
        return false;
    }
    if (cmd.contains(kBody) && !cmd.value(kBody).isObject()) {
        *error = QStringLiteral("field body is not an object");
        return false;
    }
    QByteArray data;
    if (cmd.value(kFile).isString()) {
        return uploadFile(cmd.value(kFile).toString(), cmd.value(kBody).toObject(), error, tooLarge);
    } else if (cmd.value(kDataBase64).isString()) {
        const auto decoded = QByteArray::fromBase64Encoding(cmd.value(kDataBase64).toString().toLatin1(),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            *error = QStringLiteral("field data_base64 is not valid base64");
            return false;
        }
        data = *decoded;
    } else {
        *error = QStringLiteral("missing field: file or data_base64");
        return false;
    }
    if (!m_client.upload(data, cmd.value(kBody).toObject())) {
        *error = QStringLiteral("upload failed: not connected");
        return false;
    }
    return true;
}

bool ClientApplication::uploadFile(const QString& path, const QJsonObject& body, QString* error, bool* tooLarge)
{
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(file->fileName(), file->errorString());
        return false;
    }
    // A sequential file (a named pipe, a device) has no size to announce
    // before it ends, and a file of the kernel's (/proc) says 0 whatever it
    // holds: both are read whole first, as much as one buffer holds.
    if (file->isSequential() || file->size() == 0) {
        const QByteArray data = file->readAll();
        if (file->error() != QFileDevice::NoError) {
            *error = QStringLiteral("cannot read %1: %2").arg(path, file->errorString());
            return false;
        }
        if (!m_client.upload(data, body)) {
            *error = QStringLiteral("upload failed: not connected");
            return false;
        }
        return true;
    }
    const qint64 size = file->size();
    if (size > ZqNetClient::MaxUploadSize) {
        if (tooLarge)
            *tooLarge = true;
        *error = QStringLiteral("cannot upload %1: it has %2 bytes, and one upload carries at "
                                "most %3")
                     .arg(path).arg(size).arg(ZqNetClient::MaxUploadSize);
        return false;
    }
    if (!m_client.upload(file.get(), size, body)) {
        *error = QStringLiteral("upload failed: not connected");
        return false;
    }
    m_uploadFile = std::move(file);
    return true;
}
