// zqnet-client as a child process against the server in this process.
#include "recordinghost.h"
#include "serverfixture.h"
#include "nativesocket.h"
#include "savedirectory.h"
#include "terminationrequest.h"
#include "testdata.h"
#include "testports.h"
#include "server/qnetserver.h"
#include "servertestaccess.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopeGuard>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <memory>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef Q_OS_WIN
#include <winsock2.h>
#endif

namespace {
}

// One zqnet-client process; every line it prints on stdout must be a JSON object.
class CliProcess : public QObject
{
    Q_OBJECT
public:
    explicit CliProcess(const QStringList& args)
        : CliProcess(QStringLiteral(ZQNET_CLIENT_PATH), args)
    {
    }
    // zqnet-client started through another program, such as a shell.
    CliProcess(const QString& program, const QStringList& args)
    {
        connect(&process, &QProcess::readyReadStandardOutput, this, &CliProcess::onStdout);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        TerminationRequest::prepare(&process);
        process.start(program, args);
    }
    ~CliProcess() override
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    void send(const QByteArray& line) { process.write(line + '\n'); }
    void send(const QJsonObject& cmd) { send(QJsonDocument(cmd).toJson(QJsonDocument::Compact)); }

    // The first line after `from` whose "event" or "reply" is `value`, or an empty object.
    QJsonObject find(const QString& key, const QString& value, int from = 0) const
    {
        // Returns the oldest match, so after two "ok" replies it still gives the first one;
        // count() is the way to wait for a second. A line without the key yields an empty string
        // and so cannot match a non-empty value.
        for (int i = from; i < lines.size(); ++i)
            if (lines.at(i).value(key).toString() == value)
                return lines.at(i);
        // The empty object stands for "not printed yet", which lets tests poll with
        // QTRY_VERIFY(!find(...).isEmpty()).
        return QJsonObject();
    }
    // The replies in order, each as "ok CMD" or "error TEXT".
    QStringList replies() const
    {
        // Lines that are events add nothing, so it does not matter how they interleave with the
        // replies: "connected", an ok for send, "disconnected" gives just "ok send".
        QStringList got;
        for (const QJsonObject& line : lines) {
            if (line.value("reply").toString() == QLatin1String("ok"))
                got << "ok " + line.value("cmd").toString();
            else if (line.value("reply").toString() == QLatin1String("error"))
                got << "error " + line.value("error").toString();
        }
        return got;
    }
    int count(const QString& key, const QString& value) const
    {
        // The comparison yields a bool, which adds 1 for a match and 0 otherwise.
        int n = 0;
        for (const QJsonObject& line : lines)
            n += line.value(key).toString() == value;
        return n;
    }
    // Also true for a program that never started, so tests check the exit code as well. They read
    // `lines` right after this turns true, relying on QProcess to deliver the remaining output
    // before it reports the end.
    bool finished() const { return process.state() == QProcess::NotRunning; }

    // Public because tests write raw bytes, close standard input and read the exit code directly.
    QProcess process;
    // The parsed objects in order of arrival. Only onStdout() adds to it and nothing is removed,
    // so indexes and counts stay valid for the whole test.
    QList<QJsonObject> lines;
    // Lines that were no JSON object, kept as raw bytes so that a failing check can print the
    // first. value(0) gives an empty array when there is none.
    QList<QByteArray> badLines;

private Q_SLOTS:
    // A read can stop in the middle of a line or bring several at once, so bytes are collected and
    // cut at each newline. After {"a":1}, a newline and {"b" the first object is stored and {"b"
    // waits for the next call.
    void onStdout()
    {
        m_pending.append(process.readAllStandardOutput());
        int end;
        while ((end = m_pending.indexOf('\n')) >= 0) {
            // The newline is left out but a carriage return before it stays. That does no harm,
            // since JSON counts it as white space.
            const QByteArray line = m_pending.left(end);
            m_pending.remove(0, end + 1);
            // A parse error gives a null document and an array gives one that is not an object.
            // The single isObject() test sends both to badLines.
            const QJsonDocument doc = QJsonDocument::fromJson(line);
            if (doc.isObject())
                lines.append(doc.object());
            else
                badLines.append(line);
        }
    }

private:
    // The bytes after the last newline. If the client ended in the middle of a line, that piece
    // would stay here and appear in neither list.
    QByteArray m_pending;
};

class tst_ClientCli : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void onlineMessagesAndQuit();
    void uploadCommand_data();
    void uploadCommand();
    void offerSaved();
    void oneShotSend();
    void oneShotUpload();
    void oneShotUploadFromInput_data();
    void oneShotUploadFromInput();
    void badCommands_data();
    void badCommands();
    void duplicateNameExits();
    void commandLineEndings_data();
    void commandLineEndings();
    void noServer_data();
    void noServer();
    void saveDirectory_data();
    void saveDirectory();
    void unreadOutputDoesNotStall();
    void exitStatus_data();
    void exitStatus();
    void terminationQuits_data();
    void terminationQuits();
    void versionAndHelp();
    void pipedCommands_data();
    void pipedCommands();
    void endOfInputWithoutFlagKeepsRunning();
    void waitingCommandsOfATakenName();
    void connectTimeout_data();
    void connectTimeout();
    void verbosity_data();
    void verbosity();

private:
    QStringList args(const QString& name, const QStringList& extra = QStringList()) const
    {
        // `extra` goes last because it may hold a subcommand with its arguments, such as "send"
        // and a JSON text, as well as options. m_port is read at the time of the call, so a test
        // that replaces the fixture has to update m_port before it calls this.
        return QStringList{"--host", "127.0.0.1", "--port", QString::number(m_port), "--name", name,
                           "--heartbeat-ms", "200"} + extra;
    }

    // Owns the server and the host that records its calls. A test that resets it to run a server
    // of its own must not touch m_host or m_server afterwards, since both point into it.
    std::unique_ptr<ServerFixture> m_fixture;
    RecordingHost* m_host = nullptr;
    INetServer* m_server = nullptr;
    quint16 m_port = 0;
};

void tst_ClientCli::init()
{
    // A new server and host for each row make the recorded counts start at zero, so tests can
    // compare exact numbers such as "one Message".
    m_fixture = std::make_unique<ServerFixture>();
    m_host = &m_fixture->host;
    m_server = m_fixture->server;
    m_port = m_fixture->port;
    // Zero means that the server is running. If this fails, Qt Test does not run the test function
    // for the row.
    QCOMPARE(m_server->IIsStopped(), 0);
}

void tst_ClientCli::cleanup()
{
    // Called after failed rows too. It has nothing to free when the test has already reset the
    // fixture, as saveDirectory() and pipedCommands() do.
    m_fixture.reset();
    m_server = nullptr;
    m_host = nullptr;
}

// Goes through one whole session with a single client. The expected counts add up along the way:
// the identify message is the host's first and the send its second, while send and heartbeat give
// the two "ok" replies.
void tst_ClientCli::onlineMessagesAndQuit()
{
    CliProcess cli(args("alice", {"--identify"}));
    // The polling runs the event loop, which is what lets onStdout() receive anything. A plain
    // QVERIFY here would look at `lines` before any output could have arrived.
    QTRY_VERIFY(!cli.find("event", "connected").isEmpty());
    const QJsonObject connected = cli.find("event", "connected");
    QCOMPARE(connected.value("client_ip").toString(), QString("127.0.0.1"));
    QCOMPARE(connected.value("server_ip").toString(), QString("127.0.0.1"));
    // The client's "connected" line and the host's Online call reach this process by separate
    // paths, so neither implies that the other has already been seen.
    QTRY_COMPARE(m_host->clients(RecordingHost::Online), QStringList{"alice"});
    // --identify: the identify message reaches the host as a message.
    QTRY_COMPARE(m_host->count(RecordingHost::Message), 1);
    // The parentheses around the braced object are needed: without them the preprocessor would
    // split the macro's arguments at the commas between the braces. The same holds for the other
    // comparisons with a QJsonObject.
    QCOMPARE(m_host->ofKind(RecordingHost::Message).last().message->body, (QJsonObject{{"identify", "alice"}}));

    cli.send(QJsonObject{{"cmd", "send"}, {"body", QJsonObject{{"text", "hello host"}}}});
    QTRY_COMPARE(m_host->count(RecordingHost::Message), 2);
    QCOMPARE(m_host->ofKind(RecordingHost::Message).last().message->body, (QJsonObject{{"text", "hello host"}}));
    // The reply is written after the frame, so it may still be in the pipe.
    QTRY_COMPARE(cli.find("reply", "ok"), (QJsonObject{{"reply", "ok"}, {"cmd", "send"}}));

    ZQ_PROTOCOL_MESSAGE message;
    // One text and one number, so the exact comparison below also shows that a number comes out as
    // a number.
    message.body = QJsonObject{{"text", "hello alice"}, {"n", 3}};
    m_server->ISendMessage("alice", message);
    QTRY_VERIFY(!cli.find("event", "message").isEmpty());
    QCOMPARE(cli.find("event", "message"), (QJsonObject{{"event", "message"}, {"body", message.body}}));

    cli.send(QJsonObject{{"cmd", "heartbeat"}});
    // Counts instead of using find(), which would return the older reply to send at once and wait
    // for nothing.
    QTRY_COMPARE(cli.count("reply", "ok"), 2);
    cli.send(QJsonObject{{"cmd", "quit"}});
    QTRY_VERIFY(cli.finished());
    QCOMPARE(cli.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.process.exitCode(), 0);
    // This is the last line, so the reply to quit must have been printed before it.
    QCOMPARE(cli.lines.last(), (QJsonObject{{"event", "disconnected"}}));
    QCOMPARE(cli.count("reply", "error"), 0);
    QCOMPARE(cli.count("event", "error"), 0);
    QVERIFY2(cli.badLines.isEmpty(), cli.badLines.value(0).constData());
    // The server notices the closed connection in its own time, possibly after the client process
    // has gone, hence another wait.
    QTRY_COMPARE(m_host->clients(RecordingHost::Offline), QStringList{"alice"});
}

void tst_ClientCli::uploadCommand_data()
{
    QTest::addColumn<bool>("fromFile");
    QTest::addColumn<int>("size");
    // That is 3145733 bytes. Cut into power-of-two chunks of anything from 8 bytes to 1 MiB, it
    // leaves a last piece of 5 bytes, so handling of a short final chunk is covered.
    QTest::newRow("file, 3 MiB") << true << 3 * 1024 * 1024 + 5;
    // No bytes at all must still run the whole upload: the host gets a DataReceived with empty
    // data and the client reports size 0.
    QTest::newRow("file, empty") << true << 0;
    // The data travels inside the command line itself: 1000 bytes become 334 groups of 4
    // characters, 1336 in all.
    QTest::newRow("base64") << false << 1000;
}

void tst_ClientCli::uploadCommand()
{
    QFETCH(bool, fromFile);
    QFETCH(int, size);
    const QByteArray data = TestData::pattern(size);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("upload.bin");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(data), qint64(size));
    // Closing flushes QFile's buffer. The client opens the file by its path, so the bytes must be
    // on the file system before the command is sent.
    file.close();

    CliProcess cli(args("bob"));
    // Makes this an upload over a connection that is already in use. Commands given before there
    // is one are the subject of pipedCommands().
    QTRY_COMPARE(m_host->count(RecordingHost::Online), 1);
    QJsonObject cmd{{"cmd", "upload"}, {"body", QJsonObject{{"tag", "x1"}}}};
    if (fromFile)
        cmd.insert("file", path);
    else
        cmd.insert("data_base64", QString::fromLatin1(data.toBase64()));
    cli.send(cmd);
    // The client's report and the host's call come from the two ends of the transfer, so each gets
    // its own wait.
    QTRY_VERIFY(!cli.find("event", "upload_done").isEmpty());
    QTRY_COMPARE(m_host->count(RecordingHost::DataReceived), 1);

    const RecordingHost::Event event = m_host->ofKind(RecordingHost::DataReceived).at(0);
    QCOMPARE(event.client, QString("bob"));
    // Digests are compared instead of the data, so a mismatch prints two short strings and not
    // megabytes.
    QCOMPARE(TestData::sha256(*event.data), TestData::sha256(data));
    QCOMPARE(event.message->body.value("tag").toString(), QString("x1"));
    QCOMPARE(cli.find("reply", "ok"), (QJsonObject{{"reply", "ok"}, {"cmd", "upload"}}));
    // toInt() gives 0 for an empty object or an absent key, so this also proves that the event was
    // printed and names a port.
    QVERIFY(cli.find("event", "upload_accepted").value("port").toInt() > 0);
    // The whole object is compared, so an additional key would fail the test too.
    QCOMPARE(cli.find("event", "upload_done"),
             (QJsonObject{{"event", "upload_done"}, {"size", size}}));
    QCOMPARE(cli.count("event", "error"), 0);
    QVERIFY(cli.badLines.isEmpty());
}

void tst_ClientCli::offerSaved()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // "in" does not exist yet inside the new temporary directory. The client has to create it, or
    // the file opened further down could not be there.
    CliProcess cli(args("alice", {"--save-dir", dir.filePath("in")}));
    QTRY_COMPARE(m_host->count(RecordingHost::Online), 1);
    const QByteArray data = TestData::pattern(2 * 1024 * 1024 + 9);
    ZQ_PROTOCOL_MESSAGE message;
    message.body = QJsonObject{{"name", "big.bin"}};
    m_server->ISendBinaryData("alice", message, data);
    QTRY_VERIFY(!cli.find("event", "data_received").isEmpty());

    const QJsonObject event = cli.find("event", "data_received");
    QCOMPARE(event.value("body").toObject(), message.body);
    QCOMPARE(event.value("size").toInt(), data.size());
    QCOMPARE(event.value("sha256").toString(), TestData::sha256(data));
    // The path is taken from the client's own event, because the client chooses the file name;
    // saveDirectory() checks how that name is built.
    QFile saved(event.value("file").toString());
    QVERIFY(saved.fileName().startsWith(dir.filePath("in")));
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(TestData::sha256(saved.readAll()), TestData::sha256(data));
    QTRY_COMPARE(m_host->count(RecordingHost::DataSendEnd), 1);
    QVERIFY(cli.badLines.isEmpty());
}

void tst_ClientCli::oneShotSend()
{
    // With a subcommand the client does one thing and exits by itself. This test writes nothing to
    // its standard input and sends no quit.
    CliProcess cli(args("bob", {"send", R"({"text":"once","n":1})"}));
    QTRY_VERIFY_WITH_TIMEOUT(cli.finished(), 10000);
    QCOMPARE(cli.process.exitCode(), 0);
    // The client can be gone before the host has recorded the message, so the count is awaited
    // even after the exit.
    QTRY_COMPARE(m_host->count(RecordingHost::Message), 1);
    QCOMPARE(m_host->ofKind(RecordingHost::Message).last().client, QString("bob"));
    QCOMPARE(m_host->ofKind(RecordingHost::Message).last().message->body, (QJsonObject{{"text", "once"}, {"n", 1}}));
    QTRY_COMPARE(m_host->count(RecordingHost::Offline), 1);
    // An exact count with each place checked: nothing else is printed, and the reply comes before
    // the connection is reported closed.
    QCOMPARE(cli.lines.size(), 3);
    QCOMPARE(cli.lines.at(0).value("event").toString(), QString("connected"));
    QCOMPARE(cli.lines.at(1), (QJsonObject{{"reply", "ok"}, {"cmd", "send"}}));
    QCOMPARE(cli.lines.at(2), (QJsonObject{{"event", "disconnected"}}));
}

void tst_ClientCli::oneShotUpload()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("one.bin");
    const QByteArray data = TestData::pattern(300000);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(data);
    file.close();

    CliProcess cli(args("alice", {"upload", path}));
    QTRY_VERIFY_WITH_TIMEOUT(cli.finished(), 10000);
    QCOMPARE(cli.process.exitCode(), 0);
    QTRY_COMPARE(m_host->count(RecordingHost::DataReceived), 1);
    QCOMPARE(TestData::sha256(*m_host->ofKind(RecordingHost::DataReceived).at(0).data), TestData::sha256(data));
    QCOMPARE(cli.find("event", "upload_done").value("size").toInt(), data.size());

    // A file that cannot be read counts as an unusable argument: exit code 2 and an error reply,
    // where a failed connection gives an error event and code 3 in noServer().
    CliProcess missing(args("alice", {"upload", dir.filePath("nothing-here")}));
    QTRY_VERIFY_WITH_TIMEOUT(missing.finished(), 10000);
    QCOMPARE(missing.process.exitCode(), 2);
    QVERIFY(missing.find("reply", "error").value("error").toString().startsWith("cannot read"));
}

void tst_ClientCli::oneShotUploadFromInput_data()
{
    QTest::addColumn<QString>("input");   // what standard input is
    QTest::addColumn<int>("size");
    QTest::newRow("a pipe") << "pipe" << 300000;
    // The client sees the end of input without a single byte before it, and this must still be an
    // upload, of size 0.
    QTest::newRow("an empty pipe") << "pipe" << 0;
#ifdef Q_OS_UNIX
    // Only for Unix because this row needs /bin/sh for the redirection. The size is one byte past
    // 1 MiB, so reading in round chunks leaves a remainder.
    QTest::newRow("a file") << "file" << 1024 * 1024 + 1;
#endif
}

// "upload -" uploads standard input up to its end, whatever it is.
void tst_ClientCli::oneShotUploadFromInput()
{
    QFETCH(QString, input);
    QFETCH(int, size);
    const QByteArray data = TestData::pattern(size, 7);
    std::unique_ptr<CliProcess> cli;
    QTemporaryDir dir;
    if (input == "pipe") {
        cli = std::make_unique<CliProcess>(args("alice", {"upload", "-"}));
        QVERIFY(cli->process.waitForStarted());
        QCOMPARE(cli->process.write(data), qint64(data.size()));
        // The channel closes once the queued bytes are written. Without this "upload -" would wait
        // for more input and the test would run into its timeout.
        cli->process.closeWriteChannel();
    } else {
        const QString path = dir.filePath("input.bin");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(data), qint64(data.size()));
        file.close();
        // A regular file as standard input: the shell redirects it.
        cli = std::make_unique<CliProcess>(
            "/bin/sh", QStringList{"-c", "exec \"$0\" \"$@\" < '" + path + "'", ZQNET_CLIENT_PATH}
                           + args("alice", {"upload", "-"}));
    }
    QTRY_VERIFY_WITH_TIMEOUT(cli->finished(), 20000);
    QCOMPARE(cli->process.exitCode(), 0);
    QTRY_COMPARE(m_host->count(RecordingHost::DataReceived), 1);
    QCOMPARE(TestData::sha256(*m_host->ofKind(RecordingHost::DataReceived).at(0).data), TestData::sha256(data));
    // The default of -1 matters for the empty pipe: with toInt()'s usual 0, an absent upload_done
    // event would look like a correct size of 0.
    QCOMPARE(cli->find("event", "upload_done").value("size").toInt(-1), data.size());
}

void tst_ClientCli::badCommands_data()
{
    QTest::addColumn<QByteArray>("line");
    // Only the start of the error text is compared, so what follows "not JSON: " is left open.
    QTest::addColumn<QString>("error");
    QTest::newRow("not JSON") << QByteArray("hello there") << "not JSON: ";
    QTest::newRow("array") << QByteArray("[1,2]") << "not a JSON object";
    QTest::newRow("no cmd") << QByteArray(R"({"body":{}})") << "missing field: cmd";
    QTest::newRow("unknown cmd") << QByteArray(R"({"cmd":"dance"})") << "unknown command: dance";
    QTest::newRow("send without body") << QByteArray(R"({"cmd":"send"})") << "missing field: body";
    // A body of the wrong type gets the same answer as no body at all: for send, the field counts
    // only if it is an object.
    QTest::newRow("send with text body") << QByteArray(R"({"cmd":"send","body":"x"})") << "missing field: body";
    QTest::newRow("upload without data") << QByteArray(R"({"cmd":"upload"})") << "missing field: file or data_base64";
    QTest::newRow("upload unreadable file") << QByteArray(R"({"cmd":"upload","file":"/nonexistent/x"})") << "cannot read /nonexistent/x";
    QTest::newRow("upload bad base64") << QByteArray(R"({"cmd":"upload","data_base64":"!!!"})") << "field data_base64 is not valid base64";
}

void tst_ClientCli::badCommands()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, error);
    CliProcess cli(args("alice"));
    QTRY_COMPARE(m_host->count(RecordingHost::Online), 1);
    cli.send(line);
    QTRY_VERIFY(!cli.find("reply", "error").isEmpty());
    const QJsonObject reply = cli.find("reply", "error");
    // Exactly "reply" and "error". Unlike an "ok" reply, this one does not carry the command.
    QCOMPARE(reply.size(), 2);
    QVERIFY2(reply.value("error").toString().startsWith(error), qPrintable(reply.value("error").toString()));

    // Still serving.
    cli.send(QJsonObject{{"cmd", "send"}, {"body", QJsonObject{{"after", "error"}}}});
    QTRY_COMPARE(m_host->count(RecordingHost::Message), 1);
    QCOMPARE(m_host->ofKind(RecordingHost::Message).last().message->body, (QJsonObject{{"after", "error"}}));
    QTRY_COMPARE(cli.count("reply", "ok"), 1);
    // Still one, so the good command after the bad one added no second error.
    QCOMPARE(cli.count("reply", "error"), 1);
    QVERIFY(!cli.finished());
}

void tst_ClientCli::duplicateNameExits()
{
    CliProcess first(args("alice"));
    // The first client must hold the name before the second starts; otherwise either of the two
    // could win it and the checks below could apply to the wrong process.
    QTRY_COMPARE(m_host->count(RecordingHost::Online), 1);
    CliProcess second(args("alice"));
    QTRY_VERIFY_WITH_TIMEOUT(second.finished(), 10000);
    // Exit code 1 is for failures after a connection was made, against 3 when there never was one.
    QCOMPARE(second.process.exitCode(), 1);
    // "connected" means only that the connection stands. The server judges the name afterwards, so
    // the client that is turned away prints this event too.
    QVERIFY(!second.find("event", "connected").isEmpty());
    QVERIFY(!second.find("event", "disconnected").isEmpty());
    QVERIFY(second.find("event", "error").value("error").toString().startsWith("the server closed the connection"));
    // The holder of the name is not disturbed by the attempt: its process runs on and the host has
    // seen nobody go offline.
    QVERIFY(!first.finished());
    QCOMPARE(m_host->count(RecordingHost::Offline), 0);
}

void tst_ClientCli::commandLineEndings_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::newRow("LF") << QByteArray("{\"cmd\":\"send\",\"body\":{\"n\":1}}\n");
    QTest::newRow("CR LF, as Windows writes") << QByteArray("{\"cmd\":\"send\",\"body\":{\"n\":1}}\r\n");
    QTest::newRow("in pieces") << QByteArray("{\"cmd\":\"se");   // the rest follows below
}

void tst_ClientCli::commandLineEndings()
{
    QFETCH(QByteArray, input);
    CliProcess cli(args("alice"));
    QTRY_COMPARE(m_host->clients(RecordingHost::Online), QStringList{"alice"});
    // Written raw, because send() would add a newline of its own and so spoil both the CR LF row
    // and the one in pieces.
    cli.process.write(input);
    // True only for the row in pieces. The cut lies inside the word "send", so the client must
    // keep {"cmd":"se until the rest and the newline have come.
    if (!input.endsWith('\n')) {
        QTest::qWait(50);   // let the first piece arrive on its own
        cli.process.write("nd\",\"body\":{\"n\":1}}\n");
    }
    QTRY_COMPARE(m_host->count(RecordingHost::Message), 1);
    QCOMPARE(m_host->ofKind(RecordingHost::Message).last().message->body, (QJsonObject{{"n", 1}}));
    QTRY_COMPARE(cli.find("reply", "ok"), (QJsonObject{{"reply", "ok"}, {"cmd", "send"}}));
    // No error reply either: the stray carriage return, or the first piece taken alone, must not
    // have been read as a command.
    QCOMPARE(cli.find("reply", "error"), QJsonObject());
}

void tst_ClientCli::noServer_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("error");   // how the error line starts; empty: any text
    QTest::newRow("refused") << "127.0.0.1" << "connection refused";
    // The system refuses this connect at once, so Qt reports the error from
    // inside connectToHost(): the program must still exit.
    QTest::newRow("failing inside connect") << "255.255.255.255" << "";
}

void tst_ClientCli::noServer()
{
    QFETCH(QString, host);
    QFETCH(QString, error);
    // A free port has no listener, so the connect is refused. Without --reconnect the client gives
    // up after that one try.
    CliProcess cli({"--host", host, "--port", QString::number(TestPorts::freePort()), "--name", "alice", "listen"});
    QTRY_VERIFY_WITH_TIMEOUT(cli.finished(), 10000);
    QCOMPARE(cli.process.exitCode(), 3);   // cannot connect
    // The error is the only line. There was no connection, so no "disconnected" is printed.
    QCOMPARE(cli.lines.size(), 1);
    QCOMPARE(cli.lines.at(0).value("event").toString(), QString("error"));
    QVERIFY(!cli.lines.at(0).value("error").toString().isEmpty());
    QVERIFY2(cli.lines.at(0).value("error").toString().startsWith(error), qPrintable(cli.lines.at(0).value("error").toString()));
}

void tst_ClientCli::saveDirectory_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("stem");    // how the saved file's name starts
    QTest::addColumn<QString>("setup");   // what the directory holds or how it fails
    QTest::newRow("plain name") << "alice" << "alice" << "";
    // In these names the separators and leading dots are dropped rather than replaced, so ../evil
    // becomes evil and sub/evil becomes subevil, and what is left is a single file name inside the
    // directory.
    QTest::newRow("name with ../") << "../evil" << "evil" << "";
    QTest::newRow("name with /") << "sub/evil" << "subevil" << "";
    QTest::newRow("name with \\") << "..\\evil" << "evil" << "";
    QTest::newRow("existing file") << "alice" << "alice" << "existing";
    QTest::newRow("read-only directory") << "alice" << "alice" << "read-only";
#ifdef Q_OS_UNIX
    QTest::newRow("write fails half way") << "alice" << "alice" << "size limit";
#endif
}

void tst_ClientCli::saveDirectory()
{
    QFETCH(QString, name);
    QFETCH(QString, stem);
    QFETCH(QString, setup);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString dir = QDir(root.filePath("in")).absolutePath();
    QVERIFY(QDir().mkpath(dir));
    using SaveDirectory::entries;

    // A server of its own: its users are this row's name.
    m_fixture.reset();
    RecordingHost host;
    const quint16 port = TestPorts::freePort();
    const QByteArray config = QJsonDocument(QJsonObject{
        {"users", QJsonArray{name}}, {"ip", "127.0.0.1"}, {"port", port}}).toJson();
    NET_SERVER_INIT init{&host, config.constData()};
    INetServer* server = Lib_NetServer_Init(&init);
    const auto freeServer = qScopeGuard([server] { Lib_NetServer_Free(server); });
    QNetTcpServer& tcp = static_cast<QNetServer*>(server)->controlServer();
    ServerTestAccess::setDataPort(tcp, TestPorts::freeDataPortBlock());
    server->IStartServer();
    QCOMPARE(server->IIsStopped(), 0);

    const QStringList clientArgs{"--host", "127.0.0.1", "--port", QString::number(port),
                                 "--name", name, "--save-dir", dir, "listen"};
    std::unique_ptr<CliProcess> cli;
    if (setup == "size limit") {
        // The shell limits the size of the files the client writes (in blocks
        // of 512 or 1024 bytes) and has it ignore SIGXFSZ, so the write fails.
        cli = std::make_unique<CliProcess>(
            "/bin/sh", QStringList{"-c", "trap '' XFSZ; ulimit -f 64 && exec \"$0\" \"$@\"", ZQNET_CLIENT_PATH}
                           + clientArgs);
    } else {
        cli = std::make_unique<CliProcess>(clientArgs);
    }
    QTRY_COMPARE(host.clients(RecordingHost::Online), QStringList{name});

    const QString marker = QStringLiteral("existing");
    int takenNames = 0;
    // The name the client picks holds the time to the millisecond: with
    // "existing", every first name from now until three seconds ahead of the
    // clock is taken.
    ZQ_PREPARE_SAVE_DIRECTORY(setup, dir, stem, marker.toLatin1(), takenNames);

    const QByteArray data = TestData::pattern(1024 * 1024 + 3);
    ZQ_PROTOCOL_MESSAGE message;
    message.body = QJsonObject{{"name", "offer.bin"}};
    server->ISendBinaryData(name, message, data);
    QTRY_VERIFY(!cli->find("event", "data_received").isEmpty());
    SaveDirectory::makeWritable(dir);
    const QJsonObject event = cli->find("event", "data_received");
    QCOMPARE(event.value("size").toInt(), data.size());
    QCOMPARE(event.value("sha256").toString(), TestData::sha256(data));
    // Nothing outside the directory, whatever the name.
    QCOMPARE(entries(root.path()), QStringList{"in"});
    QVERIFY(cli->badLines.isEmpty());

    if (setup == "read-only" || setup == "size limit") {
        QVERIFY(!event.contains("file"));
        const QString error = cli->find("event", "error").value("error").toString();
        const QRegularExpression expected(QStringLiteral("^cannot write %1/%2-\\d{8}-\\d{6}-\\d{3}-1\\.bin: .+$")
                                              .arg(QRegularExpression::escape(dir), stem));
        QVERIFY2(expected.match(error).hasMatch(), qPrintable(error));
        // Neither a partial file under the final name nor a temporary one is left.
        QCOMPARE(entries(dir), QStringList());
        return;
    }

    QCOMPARE(cli->count("event", "error"), 0);
    const QFileInfo saved(event.value("file").toString());
    QCOMPARE(saved.absolutePath(), dir);
    const QRegularExpression fileName(QStringLiteral("^%1-(\\d{8}-\\d{6}-\\d{3})-(\\d+)\\.bin$").arg(stem));
    const QRegularExpressionMatch match = fileName.match(saved.fileName());
    QVERIFY2(match.hasMatch(), qPrintable(saved.fileName()));
    QFile file(saved.filePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(TestData::sha256(file.readAll()), TestData::sha256(data));
    if (setup == "existing") {
        // The taken name of that millisecond kept its bytes; the next one was chosen.
        QCOMPARE(match.captured(2), QString("2"));
        QFile taken(QStringLiteral("%1/%2-%3-1.bin").arg(dir, stem, match.captured(1)));
        QVERIFY2(taken.open(QIODevice::ReadOnly), qPrintable(taken.fileName()));
        QCOMPARE(taken.readAll(), marker.toLatin1());
        QCOMPARE(entries(dir).size(), takenNames + 1);
    } else {
        QCOMPARE(match.captured(2), QString("1"));
        QCOMPARE(entries(dir), QStringList{saved.fileName()});
    }
}

void tst_ClientCli::unreadOutputDoesNotStall()
{
#ifndef Q_OS_UNIX
    QSKIP("standard output goes to a named pipe");
#else
    // Standard output is a pipe that this test leaves unread for a while.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString fifo = dir.filePath("stdout");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // The reading end is opened first and without blocking. O_NONBLOCK lets this open succeed
    // while there is no writer, whereas opening the pipe for writing would block until a reader
    // exists. It also makes read() in drain return when the pipe is empty.
    const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
    QVERIFY(reader >= 0);
    const auto closeReader = qScopeGuard([reader] { ::close(reader); });
    QByteArray pending;
    QList<QJsonObject> lines;
    bool ended = false;
    // read() gives 0 when no process has the pipe open for writing and -1 when a writer exists but
    // has nothing ready, so only 0 sets `ended`. Before the client has opened the pipe the result
    // would be 0 as well, which is why drain must not be called until the client has been at work.
    const auto drain = [&] {
        char chunk[65536];
        for (;;) {
            const ssize_t got = ::read(reader, chunk, sizeof chunk);
            if (got == 0)
                ended = true;
            if (got <= 0)
                break;
            // The cast cannot lose anything: a read returns at most the 65536 bytes of the chunk.
            pending.append(chunk, int(got));
        }
        int end;
        while ((end = pending.indexOf('\n')) >= 0) {
            lines.append(QJsonDocument::fromJson(pending.left(end)).object());
            pending.remove(0, end + 1);
        }
    };

    // A plain QProcess, because CliProcess reads standard output as it arrives and the pipe would
    // never fill up.
    QProcess cli;
    cli.setStandardOutputFile(fifo);
    cli.start(QStringLiteral(ZQNET_CLIENT_PATH), args("alice"));
    QVERIFY(cli.waitForStarted());
    QTRY_COMPARE(m_host->clients(RecordingHost::Online), QStringList{"alice"});

    // Far more events than the pipe holds (64 KiB on Linux).
    const int messages = 200;
    // 200 messages of 16 KiB each make 3276800 bytes, 50 times what a pipe of 64 KiB can hold.
    const QString pad(16 * 1024, QLatin1Char('x'));
    for (int i = 0; i < messages; ++i) {
        ZQ_PROTOCOL_MESSAGE message;
        message.body = QJsonObject{{"seq", i}, {"pad", pad}};
        m_server->ISendMessage("alice", message);
    }
    // The pipe fills up: a client that wrote its events inline would be stuck
    // in a write from here on and never read this command.
    const auto unread = [reader] {
        // FIONREAD asks how many bytes are waiting without taking any out. -1 stands for a failed
        // call and can never satisfy the wait below.
        int bytes = 0;
        return ::ioctl(reader, FIONREAD, &bytes) == 0 ? bytes : -1;
    };
    // 32768 bytes are about two of the padded messages. The wait shows that the client has begun
    // to write and that the output is piling up unread.
    QTRY_VERIFY2_WITH_TIMEOUT(unread() >= 32768, qPrintable(QString::number(unread())), 20000);
    cli.write(QJsonDocument(QJsonObject{{"cmd", "send"}, {"body", QJsonObject{{"after", "flood"}}}})
                  .toJson(QJsonDocument::Compact) + '\n');
    // The host can get this only if the client still reads its standard input while its output is
    // held up.
    QTRY_COMPARE_WITH_TIMEOUT(m_host->count(RecordingHost::Message), 1, 20000);
    QCOMPARE(m_host->ofKind(RecordingHost::Message).last().message->body, (QJsonObject{{"after", "flood"}}));

    // Reading resumes: every event arrives, in order, and quit writes the rest.
    cli.write("{\"cmd\":\"quit\"}\n");
    // The lambda runs at each poll and empties the pipe, which makes room for the next output.
    // `ended` turns true only when the client has closed its end.
    QVERIFY(QTest::qWaitFor([&] { drain(); return ended; }, 30000));
    // The client may already have been reaped while the event loop ran. waitForFinished() returns
    // false for a process that is not running, so the state is asked first.
    QVERIFY(cli.state() == QProcess::NotRunning || cli.waitForFinished(10000));
    QCOMPARE(cli.exitCode(), 0);
    // Bytes left here would be a last line without its newline, cut off at exit.
    QVERIFY2(pending.isEmpty(), pending.left(200).constData());
    QList<int> seqs;
    for (const QJsonObject& line : qAsConst(lines)) {
        if (line.value("event").toString() == QLatin1String("message")) {
            QCOMPARE(line.value("body").toObject().value("pad").toString().size(), pad.size());
            // -1 keeps a message without a number from passing as the first one, which has number
            // 0.
            seqs.append(line.value("body").toObject().value("seq").toInt(-1));
        }
    }
    // Compared before the loop, so that at(i) stays within the list.
    QCOMPARE(seqs.size(), messages);
    for (int i = 0; i < messages; ++i)
        QCOMPARE(seqs.at(i), i);
    QVERIFY(lines.contains(QJsonObject{{"reply", "ok"}, {"cmd", "send"}}));
    QCOMPARE(lines.last(), (QJsonObject{{"event", "disconnected"}}));
    // 3 MiB waited at most: below the backlog warning's 64 MiB.
    QVERIFY(!cli.readAllStandardError().contains("standard output is not being read fast enough"));
#endif
}

void tst_ClientCli::exitStatus_data()
{
    // Arguments after the fixture's own (the last --port wins); %FREEPORT%,
    // %FILE% and %NOTADIR% are put in by the test.
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QJsonObject>("config");   // server keys beside the fixture's
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("nameTaken");       // another connection holds the name first
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("key");          // the failure's line: "event" or "reply"
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("text");         // how its "error" or "reason" starts
    QTest::addColumn<QString>("log");          // a warning the server must have logged; empty: none
    QTest::addColumn<int>("hostMessages");

    const QJsonObject none;
    const QString closed = "the server closed the connection right after the claim of ";
    // The line breaks are part of the server's log text. Only the start is matched, so the address
    // that follows does not matter.
    const QString unknown = "QNetTcpServer::slotMsgReceived \n Unknown client with IP: ";

    // The rows with status 2 are arguments refused before any connection is tried, so the failure
    // comes as a reply and not as an event.
    QTest::newRow("unknown option") << QStringList{"--bogus", "listen"} << none << "alice" << false
                                    << 2 << "reply" << "error" << "Unknown option 'bogus'" << "" << 0;
    QTest::newRow("unknown short option") << QStringList{"-x", "listen"} << none << "alice" << false
                                          << 2 << "reply" << "error" << "Unknown option 'x'" << "" << 0;
    QTest::newRow("both -q and -v") << QStringList{"-q", "-v", "listen"} << none << "alice" << false
                                    << 2 << "reply" << "error" << "give either -q or -v" << "" << 0;
    QTest::newRow("bad connect timeout") << QStringList{"--connect-timeout-ms", "0", "listen"} << none << "alice"
                                         << false << 2 << "reply" << "error" << "--connect-timeout-ms" << "" << 0;
    QTest::newRow("bad settle time") << QStringList{"--settle-ms", "-1", "listen"} << none << "alice"
                                     << false << 2 << "reply" << "error" << "--settle-ms" << "" << 0;
    // %NOTADIR% becomes a path below a regular file. No directory can be created there, whatever
    // the permissions of the user running the test.
    QTest::newRow("save directory cannot be made") << QStringList{"--save-dir", "%NOTADIR%", "listen"} << none
                                                   << "alice" << false << 2 << "reply" << "error"
                                                   << "cannot create directory " << "" << 0;
    QTest::newRow("connection refused") << QStringList{"--port", "%FREEPORT%", "send", R"({"n":1})"} << none
                                        << "alice" << false << 3 << "event" << "error" << "connection refused"
                                        << "" << 0;
    QTest::newRow("send, name taken") << QStringList{"send", R"({"n":1})"} << none << "alice" << true
                                      << 1 << "event" << "error" << closed + "alice" << "" << 0;
    QTest::newRow("listen, name taken") << QStringList{"listen"} << none << "alice" << true
                                        << 1 << "event" << "error" << closed + "alice" << "" << 0;
    QTest::newRow("upload, name taken") << QStringList{"upload", "%FILE%"} << none << "alice" << true
                                        << 1 << "event" << "error" << closed + "alice" << "" << 0;
    // The server closes an unknown name's connection at its claim timeout:
    // a settle time beyond that one makes the send fail instead of claiming
    // success.
    QTest::newRow("send, unknown name, settle beyond the claim timeout")
        << QStringList{"--settle-ms", "3000", "send", R"({"n":1})"} << QJsonObject{{"claim_timeout_ms", 300}}
        << "mallory" << false << 1 << "event" << "error" << closed + "mallory" << unknown << 0;
    // The server does not answer an unknown name's upload request, so only the client's own
    // timeout ends the wait; 300 ms keeps the row short.
    QTest::newRow("upload, unknown name") << QStringList{"--request-timeout-ms", "300", "upload", "%FILE%"} << none
                                          << "mallory" << false << 1 << "event" << "error"
                                          << "upload failed: the server did not answer the upload request within 300 ms: the "
                                             "server ignores the upload requests of a name it does not know"
                                          << unknown << 0;
    // The test's file has 5000 bytes against a limit of 1000. A refusal is an event of its own,
    // whose text is under "reason" and not "error".
    QTest::newRow("upload refused") << QStringList{"upload", "%FILE%"} << QJsonObject{{"max_upload_size", 1000}}
                                    << "alice" << false << 1 << "event" << "upload_refused"
                                    << "data size exceeds the limit of 1000 bytes"
                                    << "QNetTcpServer::slotMsgReceived \n refused upload of " << 0;
    QTest::newRow("send under a known name") << QStringList{"send", R"({"n":1})"} << none << "alice" << false
                                             << 0 << "reply" << "ok" << "" << "" << 1;
    // The secret comes from a file (%SECRET% holds the right one with a
    // Windows line end, %WRONGSECRET% another), never from an argument.
    const QJsonObject secrets{{"secrets", QJsonObject{{"alice", "cli-s3cret"}}}};
    // The server logs this at start whenever secrets are configured without TLS, so the rows with
    // secrets expect it even where the client succeeds.
    const QString clear = "QNetServer::IStartServer \n client secrets are configured without TLS";
    QTest::newRow("secret file missing") << QStringList{"--secret-file", "%NOSUCH%", "listen"} << secrets << "alice"
                                         << false << 2 << "reply" << "error" << "cannot read the secret file" << clear
                                         << 0;
    QTest::newRow("secret file empty") << QStringList{"--secret-file", "%EMPTY%", "listen"} << secrets << "alice"
                                       << false << 2 << "reply" << "error" << "the secret file" << clear << 0;
    QTest::newRow("send with the secret from its file")
        << QStringList{"--secret-file", "%SECRET%", "send", R"({"n":1})"} << secrets << "alice" << false << 0
        << "reply" << "ok" << "" << clear << 1;
    // The server treats a wrong secret like an unknown name: it logs the same warning and gives no
    // answer. The start-up warning is in the log as well, which is fine because the test asks only
    // for at least one line with the given prefix.
    QTest::newRow("upload with a wrong secret")
        << QStringList{"--secret-file", "%WRONGSECRET%", "--request-timeout-ms", "300", "upload", "%FILE%"}
        << secrets << "alice" << false << 1 << "event" << "error"
        << "upload failed: the server did not answer the upload request within 300 ms" << unknown << 0;
}

void tst_ClientCli::exitStatus()
{
    QFETCH(QStringList, extra);
    QFETCH(QJsonObject, config);
    QFETCH(QString, name);
    QFETCH(bool, nameTaken);
    QFETCH(int, status);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, text);
    QFETCH(QString, log);
    QFETCH(int, hostMessages);

    // The row's configuration must be there when the server starts, so the server from init() is
    // torn down first and one with the row's own keys takes its place.
    m_fixture.reset();
    ServerFixture::Options options;
    options.config = config;
    options.captureLog = true;
    m_fixture = std::make_unique<ServerFixture>(options);
    m_host = &m_fixture->host;
    m_server = m_fixture->server;
    // args() reads m_port, so it has to be renewed before a client is started.
    m_port = m_fixture->port;

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath("up.bin");
    {
        // The surrounding block closes all four files at its end and so flushes them before a
        // client reads any. "plain" gets no content and serves twice: as the empty secret file and
        // as the non-directory of %NOTADIR%.
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(TestData::pattern(5000)), qint64(5000));
        QFile plain(dir.filePath("plain"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        QFile secret(dir.filePath("secret"));
        QVERIFY(secret.open(QIODevice::WriteOnly));
        secret.write("cli-s3cret\r\n");
        QFile wrong(dir.filePath("wrong-secret"));
        QVERIFY(wrong.open(QIODevice::WriteOnly));
        // One character shorter than the right secret, so a comparison that accepted a mere
        // beginning would be caught.
        wrong.write("cli-s3cre\n");
    }
    for (QString& arg : extra) {
        arg.replace("%FREEPORT%", QString::number(TestPorts::freePort()));
        arg.replace("%FILE%", file);
        arg.replace("%NOTADIR%", dir.filePath("plain/sub"));
        arg.replace("%EMPTY%", dir.filePath("plain"));
        arg.replace("%NOSUCH%", dir.filePath("no-such-file"));
        // This cannot spoil %WRONGSECRET%, where a G and not a percent sign stands before the S,
        // so the two replacements may come in either order.
        arg.replace("%SECRET%", dir.filePath("secret"));
        arg.replace("%WRONGSECRET%", dir.filePath("wrong-secret"));
    }

    std::unique_ptr<CliProcess> holder;
    if (nameTaken) {
        // Started without a subcommand, so it stays online and keeps the name until the end of the
        // test.
        holder = std::make_unique<CliProcess>(args(name));
        QTRY_COMPARE(m_host->clients(RecordingHost::Online), QStringList{name});
    }
    CliProcess cli(args(name, extra));
    QTRY_VERIFY_WITH_TIMEOUT(cli.finished(), 20000);
    QCOMPARE(cli.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.process.exitCode(), status);
    QVERIFY2(cli.badLines.isEmpty(), cli.badLines.value(0).constData());
    const QJsonObject line = cli.find(key, value);
    // value() is used because it gives an empty object for index -1. With no lines at all, last()
    // would crash while building the message.
    QVERIFY2(!line.isEmpty(), qPrintable(QString::number(cli.lines.size()) + " lines, the last: "
                                          + QJsonDocument(cli.lines.value(cli.lines.size() - 1)).toJson()));
    // An "ok" reply has neither key, which gives an empty detail; those rows expect no text.
    const QString detail = line.value(value == "upload_refused" ? "reason" : "error").toString();
    QVERIFY2(text.isEmpty() || detail.startsWith(text), qPrintable(detail));
    // A send that failed never claims success.
    if (status != 0 && extra.contains("send"))
        QCOMPARE(cli.count("reply", "ok"), 0);
    // No row of this test ends in a completed upload, so this holds for all of them, whatever the
    // status.
    QCOMPARE(cli.count("event", "upload_done"), 0);
    if (status == 2) {
        // A usage line on standard error, and nothing tried.
        QVERIFY(cli.process.readAllStandardError().contains("Usage: zqnet-client"));
        // One line only, the error reply: not even "connected" was printed.
        QCOMPARE(cli.lines.size(), 1);
    }
    // The server may log only after the client has left, so an expected warning is awaited. A row
    // that expects none allows no warning at all, not merely none of a certain kind.
    if (!log.isEmpty())
        QTRY_VERIFY(m_fixture->log().countPrefix(QtWarningMsg, log) >= 1);
    else
        QCOMPARE(m_fixture->log().countType(QtWarningMsg), 0);
    QCOMPARE(m_host->count(RecordingHost::Message), hostMessages);
    QCOMPARE(m_host->count(RecordingHost::DataReceived), 0);
    if (holder) {
        QVERIFY(!holder->finished());
        QCOMPARE(m_host->count(RecordingHost::Offline), 0);
    }
}

void tst_ClientCli::terminationQuits_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");   // how the one error event starts; empty: none
    for (const QString& kind : TerminationRequest::kinds()) {
        QTest::addRow("%s, commands", qPrintable(kind)) << kind << QStringList() << "alice" << 0 << "";
        QTest::addRow("%s, listen", qPrintable(kind)) << kind << QStringList{"listen"} << "alice" << 0 << "";
        // The server never answers the upload request of a name it does not
        // know: the one-shot is cut short, and its status says so.
        QTest::addRow("%s, upload unanswered", qPrintable(kind))
            << kind << QStringList{"--request-timeout-ms", "60000", "upload", "%FILE%"} << "mallory" << 4
            << "upload failed: the connection ended before the upload was answered";
    }
}

// SIGINT and SIGTERM, on Windows Ctrl-C and Ctrl-Break: what quit does,
// without its reply; the connection is closed in order.
void tst_ClientCli::terminationQuits()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, extra);
    QFETCH(QString, name);
    QFETCH(int, status);
    QFETCH(QString, error);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath("up.bin");
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.write(TestData::pattern(1000)) == 1000);
    }
    extra.replaceInStrings("%FILE%", file);

    CliProcess cli(args(name, extra));
    QTRY_VERIFY_WITH_TIMEOUT(!cli.find("event", "connected").isEmpty(), 10000);
    if (status == 0)
        QTRY_COMPARE(m_host->clients(RecordingHost::Online), QStringList{name});
    else
        QTRY_COMPARE(cli.find("reply", "ok").value("cmd").toString(), QString("upload"));

    QString why;
    if (!TerminationRequest::send(cli.process, kind, &why)) {
        if (NativeSocket::underWine() && kind == QLatin1String("Ctrl-Break"))
            QSKIP(qPrintable("Wine generates no Ctrl-Break event: " + why));
        QFAIL(qPrintable(why));
    }
    QTRY_VERIFY_WITH_TIMEOUT(cli.finished(), 10000);
    QCOMPARE(cli.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.process.exitCode(), status);
    QCOMPARE(cli.lines.last(), (QJsonObject{{"event", "disconnected"}}));
    const QString reported = cli.find("event", "error").value("error").toString();
    QCOMPARE(cli.count("event", "error"), error.isEmpty() ? 0 : 1);
    QVERIFY2(error.isEmpty() || reported.startsWith(error), qPrintable(reported));
    QVERIFY2(cli.badLines.isEmpty(), cli.badLines.value(0).constData());
    if (status == 0)
        QTRY_COMPARE(m_host->clients(RecordingHost::Offline), QStringList{name});
}

void tst_ClientCli::versionAndHelp()
{
    for (const QString& option : {QStringLiteral("--version"), QStringLiteral("--help")}) {
        // Started with the option alone: both must work without a host, a port or a name.
        QProcess cli;
        cli.start(QStringLiteral(ZQNET_CLIENT_PATH), {option});
        QVERIFY(cli.waitForFinished(10000));
        QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
        QCOMPARE(cli.exitCode(), 0);
        // Without a Windows program's text-mode "\r\n".
        const QByteArray out = cli.readAllStandardOutput().replace("\r\n", "\n");
        if (option == QLatin1String("--version")) {
            // The pattern is anchored at both ends, so the version line must be the whole output.
            QVERIFY2(QRegularExpression(QStringLiteral("^zqnet-client \\d+\\.\\d+\\.\\d+\\n$"))
                         .match(QString::fromLatin1(out)).hasMatch(), out.constData());
        } else {
            for (const char* listed : {"--exit-on-eof", "--connect-timeout-ms", "--settle-ms", "--quiet",
                                       "--verbose", "--version", "--request-timeout-ms"})
                QVERIFY2(out.contains(listed), listed);
        }
    }
}

void tst_ClientCli::pipedCommands_data()
{
    QTest::addColumn<QByteArray>("input");      // written at once, then standard input is closed
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<bool>("serverLate");       // the server starts only after the input is written
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("replies");   // every reply, in order: "ok CMD" or "error TEXT"
    QTest::addColumn<QStringList>("messages");  // the "n" of every message the host receives, in order
    QTest::addColumn<int>("uploads");

    // "n" is a string here because pipedCommands() collects it with toString(), which would turn a
    // number into an empty string.
    const QByteArray send1 = "{\"cmd\":\"send\",\"body\":{\"n\":\"1\"}}\n";
    const QByteArray send2 = "{\"cmd\":\"send\",\"body\":{\"n\":\"2\"}}\n";
    const QByteArray quit = "{\"cmd\":\"quit\"}\n";
    // 2 MiB become 2796204 base64 characters on a single line, much more than a pipe holds, so the
    // client has to put the command together from many reads.
    const QByteArray upload = "{\"cmd\":\"upload\",\"data_base64\":\""
                              + TestData::pattern(2 * 1024 * 1024).toBase64() + "\"}\n";
    const QStringList none;

    QTest::newRow("quit alone") << quit << none << false << 0 << QStringList{"ok quit"} << none << 0;
    QTest::newRow("commands before the connection, then quit")
        << send1 + send2 + quit << none << false << 0 << QStringList{"ok send", "ok send", "ok quit"}
        << QStringList{"1", "2"} << 0;
    // quit ends the taking of commands at once. The send after it is answered with an error and
    // does not reach the host, although its bytes came in the same write.
    QTest::newRow("after quit, nothing") << send1 + quit + send2 << none << false << 0
                                         << QStringList{"ok send", "ok quit", "error quitting"}
                                         << QStringList{"1"} << 0;
    QTest::newRow("quit while no server is up") << quit << QStringList{"--reconnect"} << true << 0
                                                << QStringList{"ok quit"} << none << 0;
    QTest::newRow("commands wait for a server that comes up late")
        << send1 + quit << QStringList{"--reconnect"} << true << 0 << QStringList{"ok send", "ok quit"}
        << QStringList{"1"} << 0;
    // The command that ran out of time decides the exit status: 3, even though the quit after it
    // is answered with "ok".
    QTest::newRow("commands give up after the connect timeout")
        << send1 + quit << QStringList{"--reconnect", "--connect-timeout-ms", "300"} << true << 3
        << QStringList{"error not connected within 300 ms", "ok quit"} << none << 0;
    // The end of input acts like quit but is not a command, so there is no "ok quit" among the
    // replies.
    QTest::newRow("end of input with --exit-on-eof")
        << send1 + send2 << QStringList{"--exit-on-eof"} << false << 0 << QStringList{"ok send", "ok send"}
        << QStringList{"1", "2"} << 0;
    QTest::newRow("empty input with --exit-on-eof") << QByteArray() << QStringList{"--exit-on-eof"} << false << 0
                                                    << none << none << 0;
    // Input ends right behind the upload command. Leaving at that point would cut the transfer
    // short, so one DataReceived and one upload_done are required.
    QTest::newRow("end of input with --exit-on-eof waits for the upload")
        << send1 + upload << QStringList{"--exit-on-eof"} << false << 0 << QStringList{"ok send", "ok upload"}
        << QStringList{"1"} << 1;
    QTest::newRow("end of input with --exit-on-eof, the server comes up late")
        << send1 << QStringList{"--exit-on-eof", "--reconnect"} << true << 0 << QStringList{"ok send"}
        << QStringList{"1"} << 0;
    QTest::newRow("end of input with --exit-on-eof, no server in time")
        << send1 << QStringList{"--exit-on-eof", "--reconnect", "--connect-timeout-ms", "300"} << true << 3
        << QStringList{"error not connected within 300 ms"} << none << 0;
}

void tst_ClientCli::pipedCommands()
{
    QFETCH(QByteArray, input);
    QFETCH(QStringList, extra);
    QFETCH(bool, serverLate);
    QFETCH(int, status);
    QFETCH(QStringList, replies);
    QFETCH(QStringList, messages);
    QFETCH(int, uploads);

    // A server of its own on a port known in advance, so that it can come up
    // after the client has started.
    m_fixture.reset();
    const quint16 port = TestPorts::freePort();
    RecordingHost host;
    const QByteArray config = QJsonDocument(QJsonObject{
        {"users", QJsonArray{"alice"}}, {"ip", "127.0.0.1"}, {"port", port}}).toJson();
    NET_SERVER_INIT init{&host, config.constData()};
    INetServer* server = Lib_NetServer_Init(&init);
    const auto freeServer = qScopeGuard([server] { Lib_NetServer_Free(server); });
    ServerTestAccess::setDataPort(static_cast<QNetServer*>(server)->controlServer(), TestPorts::freeDataPortBlock());
    if (!serverLate) {
        server->IStartServer();
        QCOMPARE(server->IIsStopped(), 0);
    }

    CliProcess cli(QStringList{"--host", "127.0.0.1", "--port", QString::number(port), "--name", "alice"} + extra);
    QVERIFY(cli.process.waitForStarted());
    cli.process.write(input);
    cli.process.closeWriteChannel();
    const bool givesUp = extra.contains("--connect-timeout-ms");
    if (serverLate) {
        // Connection refused at least once: the commands arrived before any connection.
        QTRY_VERIFY(cli.count("event", "reconnecting") >= 1 || cli.finished());
        if (!givesUp && !cli.finished()) {
            server->IStartServer();
            QCOMPARE(server->IIsStopped(), 0);
        }
    }
    QTRY_VERIFY_WITH_TIMEOUT(cli.finished(), 20000);
    QCOMPARE(cli.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.process.exitCode(), status);
    QVERIFY2(cli.badLines.isEmpty(), cli.badLines.value(0).constData());

    QCOMPARE(cli.replies(), replies);
    QTRY_COMPARE(host.count(RecordingHost::Message), messages.size());
    QStringList received;
    for (const RecordingHost::Event& event : host.ofKind(RecordingHost::Message))
        received << event.message->body.value("n").toString();
    QCOMPARE(received, messages);
    QTRY_COMPARE(host.count(RecordingHost::DataReceived), uploads);
    QCOMPARE(cli.count("event", "upload_done"), uploads);
    // The only errors: the refused tries before the server was up.
    for (const QJsonObject& line : qAsConst(cli.lines))
        if (line.value("event").toString() == QLatin1String("error"))
            QVERIFY2(serverLate && line.value("error").toString().startsWith("connection refused"),
                     qPrintable(line.value("error").toString()));
    if (cli.count("event", "connected") > 0)
        QCOMPARE(cli.lines.last(), (QJsonObject{{"event", "disconnected"}}));
}

void tst_ClientCli::endOfInputWithoutFlagKeepsRunning()
{
    CliProcess cli(args("alice"));
    cli.send(QJsonObject{{"cmd", "send"}, {"body", QJsonObject{{"n", "1"}}}});
    // The channel closes only after the queued command has been written, so the send still reaches
    // the client.
    cli.process.closeWriteChannel();
    QTRY_COMPARE(m_host->count(RecordingHost::Message), 1);
    QTRY_COMPARE(cli.count("reply", "ok"), 1);
    // Past the end of input the client still serves the host.
    ZQ_PROTOCOL_MESSAGE message;
    message.body = QJsonObject{{"after", "eof"}};
    m_server->ISendMessage("alice", message);
    QTRY_COMPARE(cli.find("event", "message"), (QJsonObject{{"event", "message"}, {"body", message.body}}));
    // Checked after the event above has arrived, so the client has had its chance to react to the
    // end of input and is still running.
    QVERIFY(!cli.finished());
    QCOMPARE(m_host->count(RecordingHost::Offline), 0);
}

void tst_ClientCli::waitingCommandsOfATakenName()
{
    CliProcess holder(args("alice"));
    QTRY_COMPARE(m_host->clients(RecordingHost::Online), QStringList{"alice"});
    // The commands are sent without waiting for a connection, so they can reach the client before
    // it learns that its name is taken. It must not answer "ok" as long as the claim can still
    // fail.
    CliProcess cli(args("alice"));
    QVERIFY(cli.process.waitForStarted());
    cli.send(QJsonObject{{"cmd", "send"}, {"body", QJsonObject{{"n", "lost"}}}});
    cli.send(QJsonObject{{"cmd", "upload"}, {"data_base64", "AAAA"}});
    QTRY_VERIFY_WITH_TIMEOUT(cli.finished(), 20000);
    QCOMPARE(cli.process.exitCode(), 1);
    QVERIFY2(cli.badLines.isEmpty(), cli.badLines.value(0).constData());
    // Neither command claims success, and neither reached the server.
    QCOMPARE(cli.count("reply", "ok"), 0);
    // Each waiting command gets an error reply of its own, beside the single error event that
    // tells why the connection ended.
    QCOMPARE(cli.count("reply", "error"), 2);
    QCOMPARE(cli.find("reply", "error").value("error").toString(), QString("not connected"));
    QVERIFY(cli.find("event", "error").value("error").toString().startsWith(
        "the server closed the connection right after the claim of alice"));
    QCOMPARE(m_host->count(RecordingHost::Message), 0);
    QCOMPARE(m_host->count(RecordingHost::DataReceived), 0);
    QVERIFY(!holder.finished());
    QCOMPARE(m_host->count(RecordingHost::Offline), 0);
}

void tst_ClientCli::connectTimeout_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<QString>("error");   // the error event; empty: none
    const QByteArray send = "{\"cmd\":\"send\",\"body\":{\"n\":1}}\n";
    const QByteArray quit = "{\"cmd\":\"quit\"}\n";
    // %1 is the port, which is known only once the test has opened its listener, so the test fills
    // it in.
    const QString timedOut = "could not connect to 127.0.0.1 port %1 within 400 ms";
    QTest::newRow("listen") << QByteArray() << QStringList{"listen"} << 3 << QStringList() << timedOut;
    // The command's reply says only "not connected"; the time limit is in the error event beside
    // it. With --reconnect, two rows down, it is the other way round: the reply names the limit
    // and there is no event.
    QTest::newRow("commands waiting") << send << QStringList() << 3 << QStringList{"error not connected"}
                                      << timedOut;
    // quit must not wait for the pending connect to run out. The client leaves with status 0 and
    // reports no error.
    QTest::newRow("quit while connecting") << quit << QStringList() << 0 << QStringList{"ok quit"} << "";
    QTest::newRow("quit while connecting, with --reconnect") << quit << QStringList{"--reconnect"} << 0
                                                             << QStringList{"ok quit"} << "";
    QTest::newRow("commands waiting, with --reconnect") << send + quit << QStringList{"--reconnect"} << 3
                                                        << QStringList{"error not connected within 400 ms", "ok quit"}
                                                        << "";
}

void tst_ClientCli::connectTimeout()
{
    QFETCH(QByteArray, input);
    QFETCH(QStringList, extra);
    QFETCH(int, status);
    QFETCH(QStringList, replies);
    QFETCH(QString, error);

    // A listener nobody accepts on, its backlog filled by one connection: the
    // system drops the client's SYNs, so its connect stays pending.
#ifdef Q_OS_WIN
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(listener != INVALID_SOCKET);
    const auto closeListener = qScopeGuard([listener] { ::closesocket(listener); });
    int length = sizeof(sockaddr_in);
#else
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(listener >= 0);
    const auto closeListener = qScopeGuard([listener] { ::close(listener); });
    socklen_t length = sizeof(sockaddr_in);
#endif
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    QCOMPARE(::listen(listener, 0), 0);
    QCOMPARE(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const quint16 port = ntohs(address.sin_port);
    QTcpSocket filler;
    filler.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(filler.waitForConnected(5000));
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    if (probe.waitForConnected(300))
        QSKIP("this system takes connections past a full backlog");
    // Windows refuses them (Wine leaves it to Linux, which drops them).
    if (probe.error() == QAbstractSocket::ConnectionRefusedError)
        QSKIP("this system refuses connections past a full backlog at once");
    probe.abort();

    CliProcess cli(QStringList{"--host", "127.0.0.1", "--port", QString::number(port), "--name", "alice",
                               "--connect-timeout-ms", "400"} + extra);
    QVERIFY(cli.process.waitForStarted());
    cli.process.write(input);
    QTRY_VERIFY_WITH_TIMEOUT(cli.finished(), 20000);
    QCOMPARE(cli.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.process.exitCode(), status);
    QVERIFY2(cli.badLines.isEmpty(), cli.badLines.value(0).constData());
    QCOMPARE(cli.replies(), replies);
    QCOMPARE(cli.count("event", "connected"), 0);
    if (error.isEmpty())
        QCOMPARE(cli.count("event", "error"), 0);
    else
        QCOMPARE(cli.find("event", "error").value("error").toString(), error.arg(port));
}

void tst_ClientCli::verbosity_data()
{
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QString>("rules");   // QT_LOGGING_RULES; empty: unset
    QTest::addColumn<bool>("debug");      // the client's debug lines reach standard error
    QTest::newRow("default") << QStringList() << "" << false;
    QTest::newRow("-v") << QStringList{"-v"} << "" << true;
    QTest::newRow("--verbose") << QStringList{"--verbose"} << "" << true;
    QTest::newRow("-q") << QStringList{"-q"} << "" << false;
    // The environment variable outranks the option, so the debug lines appear in spite of -q.
    QTest::newRow("-q, QT_LOGGING_RULES decides") << QStringList{"-q"} << "*.debug=true" << true;
}

void tst_ClientCli::verbosity()
{
    QFETCH(QStringList, extra);
    QFETCH(QString, rules);
    QFETCH(bool, debug);
    QProcess cli;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The environment that runs the tests may set this variable itself, which would change the
    // result of the rows that expect it to be unset.
    env.remove("QT_LOGGING_RULES");
    if (!rules.isEmpty())
        env.insert("QT_LOGGING_RULES", rules);
    cli.setProcessEnvironment(env);
    // The options come before the subcommand, whose arguments follow it. A one-shot send makes the
    // client connect and then exit by itself.
    cli.start(QStringLiteral(ZQNET_CLIENT_PATH), args("alice", extra + QStringList{"send", R"({"n":1})"}));
    QVERIFY(cli.waitForFinished(20000));
    QCOMPARE(cli.exitCode(), 0);
    QTRY_COMPARE(m_host->count(RecordingHost::Message), 1);
    const QByteArray err = cli.readAllStandardError();
    // Both lines must appear or both must be absent, one from before the connection and one from
    // after it.
    QCOMPARE(err.contains("zqnet-client: connecting to 127.0.0.1 port "), debug);
    QCOMPARE(err.contains("zqnet-client: online as far as can be told"), debug);
    // Stricter than the two checks above: a quiet run that succeeds writes nothing at all to
    // standard error, not just no debug lines.
    if (!debug)
        QVERIFY2(err.isEmpty(), err.constData());
}

// Supplies a main() with a QCoreApplication, which gives the event loop that QProcess and the
// sockets need without requiring a display. The moc file is included below because the Q_OBJECT
// classes are defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_ClientCli)
#include "tst_clientcli.moc"
