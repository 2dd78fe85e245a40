// zqnet-client's uploads and offers as a child process: files too large for
// the protocol refused before any request, files streamed from disk.
#include "jsonlineprocess.h"
#include "serverfixture.h"
#include "testdata.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <memory>

#ifdef Q_OS_UNIX
#  include <sys/stat.h>
#endif

namespace {
// zqnet-client's documented exit statuses: turned away, and a transfer that failed.
constexpr int ExitTurnedAway = 1;
// A file the client itself refuses ends a one-shot run with 4, while a refusal by the server ends
// it with 1, so the status tells which side said no.
constexpr int ExitTransferFailed = 4;
// The most one upload carries: its size is a signed 32-bit count.
constexpr qint64 ProtocolMaxUpload = 2147483647;

// A file of `size` bytes that takes no room on disk: resize() leaves a hole.
bool makeSparseFile(const QString& path, qint64 size)
{
    // False covers both a failed open and a file system that refuses the size, and callers skip
    // the test on it. The destructor closes the file before the child process opens it.
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.resize(size) && file.size() == size;
}

// Empty data counts as success, since write() then returns 0 and 0 is the size asked for; the
// empty upload row relies on this. Leaving the function flushes and closes the file, so it must
// return before the client is started.
bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}
}

class tst_ClientTransfer : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void oversizeRefusedBeforeRequest_data();
    void oversizeRefusedBeforeRequest();
    void oversizeExitsAlike_data();
    void oversizeExitsAlike();
    void largestSizeIsAnnounced();
    void streamedUpload_data();
    void streamedUpload();
    void uploadFromNamedPipe_data();
    void uploadFromNamedPipe();
    void uploadFromProcFile();
    void offerStreamedToDisk_data();
    void offerStreamedToDisk();

private:
    // The port is read from the running fixture, so this works only after init() has built it. The
    // extra arguments go last: a command such as "upload" with its file follows the options.
    QStringList args(const QString& name, const QStringList& extra = QStringList()) const
    {
        return QStringList{"--host", "127.0.0.1", "--port", QString::number(m_fixture->port),
                           "--name", name, "--heartbeat-ms", "200"} + extra;
    }
    std::unique_ptr<ServerFixture> m_fixture;
    // Unlike the fixture, this directory lives as long as the test object, so files from earlier
    // rows are still there when a later row picks a name.
    QTemporaryDir m_dir;
};

void tst_ClientTransfer::init()
{
    QVERIFY(m_dir.isValid());
    ServerFixture::Options options;
    // The tests count the server's warnings through log(), which needs the capture switched on
    // before the fixture is built.
    options.captureLog = true;
    m_fixture = std::make_unique<ServerFixture>(options);
    QCOMPARE(m_fixture->server->IIsStopped(), 0);
}

void tst_ClientTransfer::cleanup()
{
    // Runs after a failed row too, so the old server is gone before the next init() makes another.
    m_fixture.reset();
}

void tst_ClientTransfer::oversizeRefusedBeforeRequest_data()
{
    QTest::addColumn<bool>("oneShot");
    QTest::addColumn<qint64>("size");
    // 2147483648 is the smallest size that does not fit. The constant is a qint64, so adding 1
    // does not overflow here, whereas a signed 32-bit count would wrap to -2147483648.
    QTest::newRow("one-shot, 2 GiB") << true << ProtocolMaxUpload + 1;
    QTest::newRow("one-shot, 2.15 GB") << true << qint64(2150000000);
    QTest::newRow("command, 2 GiB") << false << ProtocolMaxUpload + 1;
    QTest::newRow("command, 2.15 GB") << false << qint64(2150000000);
    // The cast comes first so that the whole product is computed in 64 bits. Cut to 32 bits,
    // 5368709120 would become 1073741824, a believable positive size, so this row catches a check
    // made after narrowing, which a test for negative values would miss.
    QTest::newRow("command, 5 GiB") << false << qint64(5) * 1024 * 1024 * 1024;
}

void tst_ClientTransfer::oversizeRefusedBeforeRequest()
{
    QFETCH(bool, oneShot);
    QFETCH(qint64, size);
    const QString path = m_dir.filePath(QStringLiteral("big-%1.bin").arg(size));
    if (!makeSparseFile(path, size))
        QSKIP("this file system cannot hold a sparse file of that size");
    RecordingHost& host = m_fixture->host;
    // The identifier goes up by one for each data session opened, so comparing it before and after
    // shows whether a request got as far as a session.
    const qint64 sessionsBefore = m_fixture->tcp().dataSessionId();
    const QString sizeText = QStringLiteral("%1 bytes").arg(size);

    JsonLineProcess cli;
    if (oneShot) {
        QVERIFY(cli.start(QStringLiteral(ZQNET_CLIENT_PATH), args("alice", {"upload", path})));
        QVERIFY(cli.waitForFinished());
        QCOMPARE(cli.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(cli.process().exitCode(), ExitTransferFailed);
        // The error is the whole output. This check also guards the at(0) calls below, because a
        // failed QCOMPARE leaves the function.
        QCOMPARE(cli.lines().size(), 1);
        const QString error = cli.lines().at(0).value("error").toString();
        QCOMPARE(cli.lines().at(0).value("reply").toString(), QString("error"));
        QVERIFY2(error.contains(path) && error.contains(sizeText), qPrintable(error));
        // It never connected.
        QCOMPARE(host.count(RecordingHost::Online), 0);
    } else {
        QVERIFY(cli.start(QStringLiteral(ZQNET_CLIENT_PATH), args("alice")));
        // In command mode the client is logged in before the upload is asked for, so the refusal
        // is tested on a live connection that has to survive it.
        QTRY_COMPARE(host.count(RecordingHost::Online), 1);
        cli.send(QJsonObject{{"cmd", "upload"}, {"file", path}});
        const QJsonObject reply = cli.next(JsonLineProcess::reply("error"));
        const QString error = reply.value("error").toString();
        QVERIFY2(error.contains(path) && error.contains(sizeText), qPrintable(error));
        QVERIFY2(error.contains(QString::number(ProtocolMaxUpload)), qPrintable(error));
        // A message sent after it arrives, and nothing came before it.
        cli.send(QJsonObject{{"cmd", "send"}, {"body", QJsonObject{{"after", 1}}}});
        QTRY_COMPARE(host.count(RecordingHost::Message), 1);
        QCOMPARE(host.ofKind(RecordingHost::Message).at(0).message->body, (QJsonObject{{"after", 1}}));
        // And the client is free for the next upload.
        const QByteArray small = TestData::pattern(1000, 3);
        // The refused upload must not leave the client believing a transfer is still running; a
        // 1000-byte file going through shows that it does not.
        QVERIFY(writeFile(m_dir.filePath("small.bin"), small));
        cli.send(QJsonObject{{"cmd", "upload"}, {"file", m_dir.filePath("small.bin")}});
        QVERIFY(!cli.next(JsonLineProcess::event("upload_done")).isEmpty());
        QTRY_COMPARE(host.count(RecordingHost::DataReceived), 1);
        QCOMPARE(TestData::sha256(*host.ofKind(RecordingHost::DataReceived).at(0).data),
                 TestData::sha256(small));
        // One session more than before belongs to the small file, which leaves none for the
        // refused one.
        QCOMPARE(m_fixture->tcp().dataSessionId(), sessionsBefore + 1);
        QCOMPARE(cli.count(JsonLineProcess::event("upload_refused")), 0);
        cli.send(QJsonObject{{"cmd", "quit"}});
        QVERIFY(cli.waitForFinished());
        QCOMPARE(cli.process().exitCode(), 0);
        // Counted after the process has ended, so a late second error would show up as well.
        QCOMPARE(cli.count(JsonLineProcess::reply("error")), 1);
    }
    // No request reached the server: it neither refused one (with a warning)
    // nor opened a data session for one.
    QCOMPARE(m_fixture->log().countType(QtWarningMsg), 0);
    // The expected 1 in command mode is the small follow-up upload; a one-shot run has no such
    // upload and must leave the counter where it was.
    QCOMPARE(m_fixture->tcp().dataSessionId(), sessionsBefore + (oneShot ? 0 : 1));
    QCOMPARE(host.count(RecordingHost::DataReceived), oneShot ? 0 : 1);
    QVERIFY(cli.badLines().isEmpty());
}

void tst_ClientTransfer::oversizeExitsAlike_data()
{
    QTest::addColumn<bool>("oneShot");
    QTest::newRow("upload FILE") << true;
    QTest::newRow("upload command, --exit-on-eof") << false;
}

// A file too large to carry ends the program with the same status whether it
// came on the command line or as the command before the end of input.
void tst_ClientTransfer::oversizeExitsAlike()
{
    QFETCH(bool, oneShot);
    const QString path = m_dir.filePath("big.bin");
    if (!makeSparseFile(path, ProtocolMaxUpload + 1))
        QSKIP("this file system cannot hold a sparse file of that size");
    JsonLineProcess cli;
    QVERIFY(cli.start(QStringLiteral(ZQNET_CLIENT_PATH),
                      args("alice", oneShot ? QStringList{"upload", path} : QStringList{"--exit-on-eof"})));
    if (!oneShot) {
        QTRY_COMPARE(m_fixture->host.count(RecordingHost::Online), 1);
        cli.send(QJsonObject{{"cmd", "upload"}, {"file", path}});
        cli.closeInput();
    }
    QVERIFY(cli.waitForFinished());
    QCOMPARE(cli.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.process().exitCode(), ExitTransferFailed);
    const QJsonObject reply = cli.next(JsonLineProcess::reply("error"));
    QVERIFY2(reply.value("error").toString().startsWith("cannot upload " + path), qPrintable(reply.value("error").toString()));
    QCOMPARE(cli.count(JsonLineProcess::reply("error")), 1);
    QCOMPARE(m_fixture->host.count(RecordingHost::DataReceived), 0);
    QCOMPARE(m_fixture->log().countType(QtWarningMsg), 0);
}

void tst_ClientTransfer::largestSizeIsAnnounced()
{
    // The largest size the protocol carries goes out as it is; a server with
    // the default limit refuses it, and the program says so.
    const QString path = m_dir.filePath("largest.bin");
    // At exactly 2147483647 the client's own check lets the file pass, so the refusal below has to
    // come from the server. The server's default limit is slightly lower: what one QByteArray can
    // hold, which is this number less the array header and one byte.
    if (!makeSparseFile(path, ProtocolMaxUpload))
        QSKIP("this file system cannot hold a sparse file of that size");
    JsonLineProcess cli;
    QVERIFY(cli.start(QStringLiteral(ZQNET_CLIENT_PATH), args("bob", {"upload", path})));
    const QJsonObject refused = cli.next(JsonLineProcess::event("upload_refused"));
    // Just the start is compared, because the limit that follows depends on the size of Qt's array
    // header and so on the platform.
    QVERIFY(refused.value("reason").toString().startsWith("data size exceeds the limit of"));
    QVERIFY(cli.waitForFinished());
    // The server turned the request away.
    QCOMPARE(cli.process().exitCode(), ExitTurnedAway);
    QCOMPARE(cli.count(JsonLineProcess::event("upload_accepted")), 0);
    QCOMPARE(cli.count(JsonLineProcess::event("upload_done")), 0);
    QCOMPARE(m_fixture->host.count(RecordingHost::DataReceived), 0);
    // The warning is waited for and its count fixed at one, so the loop below finds that single
    // line and no other.
    QTRY_COMPARE(m_fixture->log().countType(QtWarningMsg), 1);
    QString warning;
    for (const LogCapture::Line& line : m_fixture->log().lines())
        if (line.type == QtWarningMsg)
            warning = line.text;
    QVERIFY2(warning.contains(QString::number(ProtocolMaxUpload)), qPrintable(warning));
}

void tst_ClientTransfer::streamedUpload_data()
{
    QTest::addColumn<bool>("oneShot");
    QTest::addColumn<int>("size");
    // 40 MiB is 640 chunks of 65536 bytes, and the 13 bytes more make the last chunk a short one.
    QTest::newRow("one-shot, 40 MiB and a bit") << true << 40 * 1024 * 1024 + 13;
    QTest::newRow("command, 40 MiB and a bit") << false << 40 * 1024 * 1024 + 13;
    // 65537 bytes need a second chunk that holds a single byte, the smallest case where reading
    // has to continue after a full chunk.
    QTest::newRow("command, one chunk and one byte") << false << 65536 + 1;
    // With no bytes to send, the upload must still complete and be delivered once, as an empty
    // array.
    QTest::newRow("one-shot, empty") << true << 0;
}

void tst_ClientTransfer::streamedUpload()
{
    QFETCH(bool, oneShot);
    QFETCH(int, size);
    const QByteArray data = TestData::pattern(size, 11);
    const QString path = m_dir.filePath("stream.bin");
    QVERIFY(writeFile(path, data));
    RecordingHost& host = m_fixture->host;

    JsonLineProcess cli;
    if (oneShot) {
        QVERIFY(cli.start(QStringLiteral(ZQNET_CLIENT_PATH), args("alice", {"upload", path})));
    } else {
        QVERIFY(cli.start(QStringLiteral(ZQNET_CLIENT_PATH), args("alice")));
        QTRY_COMPARE(host.count(RecordingHost::Online), 1);
        cli.send(QJsonObject{{"cmd", "upload"}, {"file", path}, {"body", QJsonObject{{"tag", "s"}}}});
    }
    const QJsonObject done = cli.next(JsonLineProcess::event("upload_done"), 30000);
    // JSON numbers are doubles, which hold integers of this size exactly, so comparing for
    // equality is sound.
    QCOMPARE(done.value("size").toDouble(), double(size));
    // The client's report and the server's event come from different processes. The server runs in
    // this one and needs the event loop, which QTRY_COMPARE keeps turning while it waits.
    QTRY_COMPARE(host.count(RecordingHost::DataReceived), 1);
    // Taken by value, so the event outlives the list that ofKind() returns.
    const RecordingHost::Event event = host.ofKind(RecordingHost::DataReceived).at(0);
    QCOMPARE(event.data->size(), size);
    QCOMPARE(TestData::sha256(*event.data), TestData::sha256(data));
    QCOMPARE(event.message->body.value("data_size").toDouble(), double(size));
    if (!oneShot) {
        // The caller's own body fields must arrive next to the data_size checked above, not be
        // replaced by it.
        QCOMPARE(event.message->body.value("tag").toString(), QString("s"));
        cli.send(QJsonObject{{"cmd", "quit"}});
    }
    QVERIFY(cli.waitForFinished(30000));
    QCOMPARE(cli.process().exitCode(), 0);
    QCOMPARE(cli.count(JsonLineProcess::event("error")), 0);
    QVERIFY(cli.badLines().isEmpty());
}

void tst_ClientTransfer::uploadFromNamedPipe_data()
{
    QTest::addColumn<bool>("oneShot");
    QTest::newRow("one-shot") << true;
    QTest::newRow("command") << false;
}

void tst_ClientTransfer::uploadFromNamedPipe()
{
#ifdef Q_OS_UNIX
    QFETCH(bool, oneShot);
    // A pipe has no size to announce before it ends: it is read whole first.
    const QByteArray data = TestData::pattern(200000, 17);
    const QString source = m_dir.filePath("pipe-source.bin");
    QVERIFY(writeFile(source, data));
    // mkfifo() fails if the path exists, and the directory is shared by both rows, so each row
    // needs its own name.
    const QString fifo = m_dir.filePath(oneShot ? "pipe-1" : "pipe-2");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QProcess writer;
    // Opening a pipe for writing blocks until someone opens it for reading, so a separate process
    // does it and this one stays free to run the server. The paths are passed as $0 and $1 and
    // need no escaping in the script.
    writer.start("/bin/sh", {"-c", "cat \"$0\" > \"$1\"", source, fifo});
    QVERIFY(writer.waitForStarted());

    JsonLineProcess cli;
    if (oneShot) {
        QVERIFY(cli.start(QStringLiteral(ZQNET_CLIENT_PATH), args("alice", {"upload", fifo})));
    } else {
        QVERIFY(cli.start(QStringLiteral(ZQNET_CLIENT_PATH), args("alice")));
        QTRY_COMPARE(m_fixture->host.count(RecordingHost::Online), 1);
        cli.send(QJsonObject{{"cmd", "upload"}, {"file", fifo}});
    }
    // The client can know this number only after cat has closed its end, as the pipe itself
    // reports no length.
    QCOMPARE(cli.next(JsonLineProcess::event("upload_done")).value("size").toInt(), data.size());
    if (!oneShot)
        cli.send(QJsonObject{{"cmd", "quit"}});
    QVERIFY(cli.waitForFinished());
    QCOMPARE(cli.process().exitCode(), 0);
    // Finished already, as a rule: waitForFinished() would say false then.
    QTRY_COMPARE(writer.state(), QProcess::NotRunning);
    // Zero means cat wrote everything; a reader that closed the pipe early would have made it
    // fail.
    QCOMPARE(writer.exitCode(), 0);
    QTRY_COMPARE(m_fixture->host.count(RecordingHost::DataReceived), 1);
    QCOMPARE(TestData::sha256(*m_fixture->host.ofKind(RecordingHost::DataReceived).at(0).data),
             TestData::sha256(data));
#else
    QSKIP("named pipes are a Unix thing");
#endif
}

void tst_ClientTransfer::uploadFromProcFile()
{
#ifdef Q_OS_LINUX
    // /proc files report a size of 0 but have content: they are read whole.
    JsonLineProcess cli;
    // The client resolves "self", so the content describes the client process and not this test,
    // which the Name line below confirms.
    QVERIFY(cli.start(QStringLiteral(ZQNET_CLIENT_PATH), args("alice", {"upload", "/proc/self/status"})));
    const QJsonObject done = cli.next(JsonLineProcess::event("upload_done"));
    QVERIFY(cli.waitForFinished());
    QCOMPARE(cli.process().exitCode(), 0);
    QTRY_COMPARE(m_fixture->host.count(RecordingHost::DataReceived), 1);
    const QByteArray got = *m_fixture->host.ofKind(RecordingHost::DataReceived).at(0).data;
    QVERIFY(got.startsWith("Name:\tzqnet-client"));
    // The content cannot be known beforehand, so the reported size is held against the bytes that
    // arrived and not against a fixed number.
    QCOMPARE(done.value("size").toInt(), got.size());
#else
    QSKIP("a Linux file system");
#endif
}

void tst_ClientTransfer::offerStreamedToDisk_data()
{
    QTest::addColumn<int>("size");
    // The server in this process sends a chunk per turn of the test's wait
    // loop, so offers here stay a few MiB; bench_clientxfer sends large ones.
    QTest::newRow("6 MiB and a bit") << 6 * 1024 * 1024 + 5;
    QTest::newRow("one byte") << 1;
    QTest::newRow("empty") << 0;
}

void tst_ClientTransfer::offerStreamedToDisk()
{
    QFETCH(int, size);
    const QByteArray data = TestData::pattern(size, 13);
    // A new directory for each row, apart from m_dir, so that the listing at the end sees just
    // what this offer left.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // The test does not create this directory; the client has to do so before it can save.
    const QString dir = root.filePath("offers");
    JsonLineProcess cli;
    QVERIFY(cli.start(QStringLiteral(ZQNET_CLIENT_PATH), args("bob", {"--save-dir", dir, "listen"})));
    // The offer is addressed to "bob" by name, so he must be online before it is sent.
    QTRY_COMPARE(m_fixture->host.count(RecordingHost::Online), 1);
    ZQ_PROTOCOL_MESSAGE message;
    message.body = QJsonObject{{"name", "offer.bin"}};
    m_fixture->server->ISendBinaryData("bob", message, data);
    const QJsonObject event = cli.next(JsonLineProcess::event("data_received"), 30000);
    QCOMPARE(event.value("size").toDouble(), double(size));
    QCOMPARE(event.value("sha256").toString(), TestData::sha256(data));
    QCOMPARE(event.value("body").toObject().value("name").toString(), QString("offer.bin"));
    // The path comes from the client's event, so the test does not depend on how the file is
    // named.
    QFile saved(event.value("file").toString());
    QVERIFY2(saved.open(QIODevice::ReadOnly), qPrintable(saved.fileName()));
    QCOMPARE(saved.size(), qint64(size));
    QCOMPARE(TestData::sha256(saved.readAll()), TestData::sha256(data));
    // Only the file itself: no temporary file is left beside it.
    QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{QFileInfo(saved).fileName()});
    // The end of sending is checked for offers with content; for an empty one the test expects
    // nothing either way.
    if (size > 0)
        QTRY_COMPARE(m_fixture->host.count(RecordingHost::DataSendEnd), 1);
    QCOMPARE(cli.count(JsonLineProcess::event("error")), 0);
    QVERIFY(cli.badLines().isEmpty());
}

// No window system is needed, but an application object is: its event loop drives the server, the
// child processes and the QTRY waits.
QTEST_GUILESS_MAIN(tst_ClientTransfer)
#include "tst_clienttransfer.moc"
