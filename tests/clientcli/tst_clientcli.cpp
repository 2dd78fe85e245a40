// zqnet-client as a child process against the server in this process.
#include "recordinghost.h"
#include "serverfixture.h"
#include "testdata.h"
#include "testports.h"
#include "server/qnetserver.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <memory>

namespace {
}

// One zqnet-client process; every line it prints on stdout must be a JSON object.
class CliProcess : public QObject
{
    Q_OBJECT
public:
    explicit CliProcess(const QStringList& args)
    {
        connect(&process, &QProcess::readyReadStandardOutput, this, &CliProcess::onStdout);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(QStringLiteral(ZQNET_CLIENT_PATH), args);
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
        for (int i = from; i < lines.size(); ++i)
            if (lines.at(i).value(key).toString() == value)
                return lines.at(i);
        return QJsonObject();
    }
    int count(const QString& key, const QString& value) const
    {
        int n = 0;
        for (const QJsonObject& line : lines)
            n += line.value(key).toString() == value;
        return n;
    }
    bool finished() const { return process.state() == QProcess::NotRunning; }

    QProcess process;
    QList<QJsonObject> lines;
    QList<QByteArray> badLines;

private Q_SLOTS:
    void onStdout()
    {
        m_pending.append(process.readAllStandardOutput());
        int end;
        while ((end = m_pending.indexOf('\n')) >= 0) {
            const QByteArray line = m_pending.left(end);
            m_pending.remove(0, end + 1);
            const QJsonDocument doc = QJsonDocument::fromJson(line);
            if (doc.isObject())
                lines.append(doc.object());
            else
                badLines.append(line);
        }
    }

private:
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
    void badCommands_data();
    void badCommands();
    void duplicateNameExits();
    void commandLineEndings_data();
    void commandLineEndings();
    void noServer_data();
    void noServer();

private:
    QStringList args(const QString& name, const QStringList& extra = QStringList()) const
    {
        return QStringList{"--host", "127.0.0.1", "--port", QString::number(m_port), "--name", name,
                           "--heartbeat-ms", "200"} + extra;
    }

    std::unique_ptr<ServerFixture> m_fixture;
    RecordingHost* m_host = nullptr;
    INetServer* m_server = nullptr;
    quint16 m_port = 0;
};

void tst_ClientCli::init()
{
    m_fixture = std::make_unique<ServerFixture>();
    m_host = &m_fixture->host;
    m_server = m_fixture->server;
    m_port = m_fixture->port;
    QCOMPARE(m_server->IIsStopped(), 0);
}

void tst_ClientCli::cleanup()
{
    m_fixture.reset();
    m_server = nullptr;
    m_host = nullptr;
}

void tst_ClientCli::onlineMessagesAndQuit()
{
    CliProcess cli(args("alice", {"--identify"}));
    QTRY_VERIFY(!cli.find("event", "connected").isEmpty());
    const QJsonObject connected = cli.find("event", "connected");
    QCOMPARE(connected.value("client_ip").toString(), QString("127.0.0.1"));
    QCOMPARE(connected.value("server_ip").toString(), QString("127.0.0.1"));
    QTRY_COMPARE(m_host->clients(RecordingHost::Online), QStringList{"alice"});
    // --identify: the identify message reaches the host as a message.
    QTRY_COMPARE(m_host->count(RecordingHost::Message), 1);
    QCOMPARE(m_host->ofKind(RecordingHost::Message).last().message->body, (QJsonObject{{"identify", "alice"}}));

    cli.send(QJsonObject{{"cmd", "send"}, {"body", QJsonObject{{"text", "hello host"}}}});
    QTRY_COMPARE(m_host->count(RecordingHost::Message), 2);
    QCOMPARE(m_host->ofKind(RecordingHost::Message).last().message->body, (QJsonObject{{"text", "hello host"}}));
    // The reply is written after the frame, so it may still be in the pipe.
    QTRY_COMPARE(cli.find("reply", "ok"), (QJsonObject{{"reply", "ok"}, {"cmd", "send"}}));

    ZQ_PROTOCOL_MESSAGE message;
    message.body = QJsonObject{{"text", "hello alice"}, {"n", 3}};
    m_server->ISendMessage("alice", message);
    QTRY_VERIFY(!cli.find("event", "message").isEmpty());
    QCOMPARE(cli.find("event", "message"), (QJsonObject{{"event", "message"}, {"body", message.body}}));

    cli.send(QJsonObject{{"cmd", "heartbeat"}});
    QTRY_COMPARE(cli.count("reply", "ok"), 2);
    cli.send(QJsonObject{{"cmd", "quit"}});
    QTRY_VERIFY(cli.finished());
    QCOMPARE(cli.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.process.exitCode(), 0);
    QCOMPARE(cli.lines.last(), (QJsonObject{{"event", "disconnected"}}));
    QCOMPARE(cli.count("reply", "error"), 0);
    QCOMPARE(cli.count("event", "error"), 0);
    QVERIFY2(cli.badLines.isEmpty(), cli.badLines.value(0).constData());
    QTRY_COMPARE(m_host->clients(RecordingHost::Offline), QStringList{"alice"});
}

void tst_ClientCli::uploadCommand_data()
{
    QTest::addColumn<bool>("fromFile");
    QTest::addColumn<int>("size");
    QTest::newRow("file, 3 MiB") << true << 3 * 1024 * 1024 + 5;
    QTest::newRow("file, empty") << true << 0;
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
    file.close();

    CliProcess cli(args("bob"));
    QTRY_COMPARE(m_host->count(RecordingHost::Online), 1);
    QJsonObject cmd{{"cmd", "upload"}, {"body", QJsonObject{{"tag", "x1"}}}};
    if (fromFile)
        cmd.insert("file", path);
    else
        cmd.insert("data_base64", QString::fromLatin1(data.toBase64()));
    cli.send(cmd);
    QTRY_VERIFY(!cli.find("event", "upload_done").isEmpty());
    QTRY_COMPARE(m_host->count(RecordingHost::DataReceived), 1);

    const RecordingHost::Event event = m_host->ofKind(RecordingHost::DataReceived).at(0);
    QCOMPARE(event.client, QString("bob"));
    QCOMPARE(TestData::sha256(*event.data), TestData::sha256(data));
    QCOMPARE(event.message->body.value("tag").toString(), QString("x1"));
    QCOMPARE(cli.find("reply", "ok"), (QJsonObject{{"reply", "ok"}, {"cmd", "upload"}}));
    QVERIFY(cli.find("event", "upload_accepted").value("port").toInt() > 0);
    QCOMPARE(cli.find("event", "upload_done"),
             (QJsonObject{{"event", "upload_done"}, {"size", size}}));
    QCOMPARE(cli.count("event", "error"), 0);
    QVERIFY(cli.badLines.isEmpty());
}

void tst_ClientCli::offerSaved()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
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
    QFile saved(event.value("file").toString());
    QVERIFY(saved.fileName().startsWith(dir.filePath("in")));
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(TestData::sha256(saved.readAll()), TestData::sha256(data));
    QTRY_COMPARE(m_host->count(RecordingHost::DataSendEnd), 1);
    QVERIFY(cli.badLines.isEmpty());
}

void tst_ClientCli::oneShotSend()
{
    CliProcess cli(args("bob", {"send", R"({"text":"once","n":1})"}));
    QTRY_VERIFY_WITH_TIMEOUT(cli.finished(), 10000);
    QCOMPARE(cli.process.exitCode(), 0);
    QTRY_COMPARE(m_host->count(RecordingHost::Message), 1);
    QCOMPARE(m_host->ofKind(RecordingHost::Message).last().client, QString("bob"));
    QCOMPARE(m_host->ofKind(RecordingHost::Message).last().message->body, (QJsonObject{{"text", "once"}, {"n", 1}}));
    QTRY_COMPARE(m_host->count(RecordingHost::Offline), 1);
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

    CliProcess missing(args("alice", {"upload", dir.filePath("nothing-here")}));
    QTRY_VERIFY_WITH_TIMEOUT(missing.finished(), 10000);
    QCOMPARE(missing.process.exitCode(), 2);
    QVERIFY(missing.find("reply", "error").value("error").toString().startsWith("cannot read"));
}

void tst_ClientCli::badCommands_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("error");
    QTest::newRow("not JSON") << QByteArray("hello there") << "not JSON: ";
    QTest::newRow("array") << QByteArray("[1,2]") << "not a JSON object";
    QTest::newRow("no cmd") << QByteArray(R"({"body":{}})") << "missing field: cmd";
    QTest::newRow("unknown cmd") << QByteArray(R"({"cmd":"dance"})") << "unknown command: dance";
    QTest::newRow("send without body") << QByteArray(R"({"cmd":"send"})") << "missing field: body";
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
    QCOMPARE(reply.size(), 2);
    QVERIFY2(reply.value("error").toString().startsWith(error), qPrintable(reply.value("error").toString()));

    // Still serving.
    cli.send(QJsonObject{{"cmd", "send"}, {"body", QJsonObject{{"after", "error"}}}});
    QTRY_COMPARE(m_host->count(RecordingHost::Message), 1);
    QCOMPARE(m_host->ofKind(RecordingHost::Message).last().message->body, (QJsonObject{{"after", "error"}}));
    QTRY_COMPARE(cli.count("reply", "ok"), 1);
    QCOMPARE(cli.count("reply", "error"), 1);
    QVERIFY(!cli.finished());
}

void tst_ClientCli::duplicateNameExits()
{
    CliProcess first(args("alice"));
    QTRY_COMPARE(m_host->count(RecordingHost::Online), 1);
    CliProcess second(args("alice"));
    QTRY_VERIFY_WITH_TIMEOUT(second.finished(), 10000);
    QCOMPARE(second.process.exitCode(), 1);
    QVERIFY(!second.find("event", "connected").isEmpty());
    QVERIFY(!second.find("event", "disconnected").isEmpty());
    QVERIFY(second.find("event", "error").value("error").toString().startsWith("the server closed the connection"));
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
    cli.process.write(input);
    if (!input.endsWith('\n')) {
        QTest::qWait(50);   // let the first piece arrive on its own
        cli.process.write("nd\",\"body\":{\"n\":1}}\n");
    }
    QTRY_COMPARE(m_host->count(RecordingHost::Message), 1);
    QCOMPARE(m_host->ofKind(RecordingHost::Message).last().message->body, (QJsonObject{{"n", 1}}));
    QTRY_COMPARE(cli.find("reply", "ok"), (QJsonObject{{"reply", "ok"}, {"cmd", "send"}}));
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
    CliProcess cli({"--host", host, "--port", QString::number(TestPorts::freePort()), "--name", "alice", "listen"});
    QTRY_VERIFY_WITH_TIMEOUT(cli.finished(), 10000);
    QCOMPARE(cli.process.exitCode(), 1);
    QCOMPARE(cli.lines.size(), 1);
    QCOMPARE(cli.lines.at(0).value("event").toString(), QString("error"));
    QVERIFY(!cli.lines.at(0).value("error").toString().isEmpty());
    QVERIFY2(cli.lines.at(0).value("error").toString().startsWith(error), qPrintable(cli.lines.at(0).value("error").toString()));
}

QTEST_GUILESS_MAIN(tst_ClientCli)
#include "tst_clientcli.moc"
