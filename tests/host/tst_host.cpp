// zqnet-host as a real child process, driven through its standard input and
// watched through its standard output, with raw protocol clients on loopback.
#include "dataclient.h"
#include "frameclient.h"
#include "jsonlineprocess.h"
#include "nativesocket.h"
#include "sanitizers.h"
#include "savedirectory.h"
#include "terminationrequest.h"
#include "testcertificates.h"
#include "testdata.h"
#include "testports.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpServer>
#if QT_CONFIG(ssl)
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslSocket>
#endif
#include <QtTest/QtTest>

#include <csignal>
#include <memory>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif
#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {
// A valid user name that is unfit as a file name: uploadSaved() expects it to become "oddname". It
// sorts before "alice", since a dot comes before letters, and clientsReply() relies on that.
const QString kOddName = QStringLiteral("../odd name");

// Demands exactly three decimals and a time zone: 2026-03-04T05:06:07.089Z passes, the same text
// without the Z or without the milliseconds does not.
bool isIsoWithMs(const QString& text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d\\d:\\d\\d)$"));
    return pattern.match(text).hasMatch();
}

// The same upload without the event loop: the test's own reading of the
// child's output must not run meanwhile.
bool uploadBlocking(quint16 port, const QByteArray& bytes)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return false;
    socket.write(bytes);
    // Each wait may write just a part, hence the loop. The ten seconds apply to each wait, not to
    // the whole upload.
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(10000))
            return false;
    }
    socket.disconnectFromHost();
    // With nothing left to write the socket may be unconnected already, and waitForDisconnected()
    // returns false in that state. So the state is looked at first.
    return socket.state() == QAbstractSocket::UnconnectedState || socket.waitForDisconnected(10000);
}

// Writes everything buffered on a client's socket without the event loop.
bool flushBlocking(QTcpSocket& socket)
{
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(10000))
            return false;
    }
    return true;
}

// A message whose one string holds `count` raw control bytes (0x01), which
// the host writes as \u0001: six bytes of output for each.
QByteArray controlFrame(int count)
{
    const QByteArray body = "{\"t\":\"" + QByteArray(count, '\x01') + "\"}";
    return FrameClient::header(77, 88, 9999, body.size()) + body;
}

#ifdef Q_OS_LINUX
// The largest resident set a process shows until it has ended, sampled
// every 10 ms for at most timeoutMs; -1 when it never showed one.
qint64 peakResidentKb(qint64 pid, int timeoutMs)
{
    qint64 peak = -1;
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        QFile status("/proc/" + QByteArray::number(pid) + "/status");
        if (!status.open(QIODevice::ReadOnly))
            break;
        bool found = false;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:")) {
                peak = qMax(peak, line.mid(6).simplified().split(' ').value(0).toLongLong());
                found = true;
            }
        }
        if (!found)
            break;   // ended: a zombie has no memory left
        QThread::msleep(10);
    }
    return peak;
}

QByteArray linkTarget(const QByteArray& path)
{
    char target[256];
    const ssize_t size = ::readlink(path.constData(), target, sizeof target);
    return size > 0 ? QByteArray(target, int(size)) : QByteArray();
}

// Bytes the child has written to its standard output that this process has
// not read yet; -1 when its pipe is not found.
int unreadStdout(qint64 pid)
{
    // Both ends of a pipe show the same link text, number included. The child's descriptor 1
    // therefore identifies the descriptor in this process that reads from it.
    const QByteArray pipe = linkTarget("/proc/" + QByteArray::number(pid) + "/fd/1");
    if (!pipe.startsWith("pipe:"))
        return -1;
    // QDir::System is needed because pipes and sockets are not regular files; with QDir::Files
    // alone the descriptor looked for would be missing.
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString& fd : fds) {
        if (linkTarget("/proc/self/fd/" + fd.toLatin1()) != pipe)
            continue;
        int unread = 0;
        // FIONREAD tells how many bytes wait in the pipe without taking them out, so the pipe
        // stays as full as it was and the child stays blocked.
        if (::ioctl(fd.toInt(), FIONREAD, &unread) == 0)
            return unread;
    }
    return -1;
}

// Writes to the child's standard input without the event loop.
bool writeToStdin(qint64 pid, const QByteArray& bytes)
{
    // Found in the same way as in unreadStdout(), but for descriptor 0, whose other end this
    // process writes to. QProcess itself is bypassed, because it needs the event loop to pass on
    // what is written to it.
    const QByteArray pipe = linkTarget("/proc/" + QByteArray::number(pid) + "/fd/0");
    if (!pipe.startsWith("pipe:"))
        return false;
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString& fd : fds) {
        // A single write: a short command fits in the pipe as a whole, and a partial write is
        // reported as failure instead of being continued.
        if (linkTarget("/proc/self/fd/" + fd.toLatin1()) == pipe)
            return ::write(fd.toInt(), bytes.constData(), size_t(bytes.size())) == bytes.size();
    }
    return false;
}

// The soft and hard limits of open files of a running process.
QPair<QByteArray, QByteArray> openFileLimits(qint64 pid)
{
    // The line of interest reads like "Max open files 1024 4096 files" with runs of spaces. The
    // values stay text because a limit can also be the word "unlimited".
    QFile limits("/proc/" + QByteArray::number(pid) + "/limits");
    if (!limits.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray& line : limits.readAll().split('\n')) {
        if (!line.startsWith("Max open files"))
            continue;
        // Without the label and with the spaces squeezed, the example becomes "1024 4096 files":
        // field 0 is the soft limit, field 1 the hard one.
        const QList<QByteArray> fields = line.mid(int(qstrlen("Max open files"))).simplified().split(' ');
        if (fields.size() >= 2)
            return {fields.at(0), fields.at(1)};
    }
    // A pair of empty arrays when the file cannot be read or has no such line;
    // descriptorLimitRaised() checks for that.
    return {};
}
#endif
}

class tst_Host : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void started_data();
    void started();
    void libraryFoundBesideTheProgram();
    void unloadableLibrary();
    void configFile();
    void relativeTlsPaths_data();
    void relativeTlsPaths();
    void commandLineErrors_data();
    void commandLineErrors();
    void version();
    void launchFailures_data();
    void launchFailures();
    void exampleHostExitStatus_data();
    void exampleHostExitStatus();
    void configCheck_data();
    void configCheck();
    void uncheckedConfig();
    void unknownKeyWarned();
    void logLevels_data();
    void logLevels();
    void sendToAbsentClient_data();
    void sendToAbsentClient();
    void offerNotMade_data();
    void offerNotMade();
    void offerFailed_data();
    void offerFailed();
    void onlineMessageOffline_data();
    void onlineMessageOffline();
    void clientsReply();
    void stopAndStart();
    void sendData_data();
    void sendData();
    void uploadSaved();
    void saveDirectory_data();
    void saveDirectory();
    void badCommands_data();
    void badCommands();
    void quitReportsOffline();
    void signalReportsOffline_data();
    void signalReportsOffline();
    void endOfInputDoesNotQuit();
    void standardInputKinds_data();
    void standardInputKinds();
    void unreadOutputDoesNotStallServer_data();
    void unreadOutputDoesNotStallServer();
    void descriptorLimitRaised();
    void outputBacklogLimit_data();
    void outputBacklogLimit();
    void readerThatKeepsUpIsNotCut();
    void longMessageUnderAddressLimit_data();
    void longMessageUnderAddressLimit();

private:
    // Starts the host on a free port with the users alice, bob and kOddName
    // and waits for its started event.
    bool startHost(const QStringList& extra = {}, bool withLibrary = true, const QJsonObject& extraConfig = {});
    // A raw client that has come online under `name`.
    std::unique_ptr<FrameClient> online(const QString& name);
    // To be called after the output of interest has arrived, since it judges just the lines read
    // so far.
    void verifyCleanOutput();

    // Replaced by init() and, within a row, by configCheck(), which needs fresh output for each of
    // its two runs.
    std::unique_ptr<JsonLineProcess> m_host;
    // Chosen before the host starts, so that a test can occupy it first and see how the host
    // copes.
    quint16 m_port = 0;
};

// Qt Test calls this before each test function and again before each data row.
void tst_Host::init()
{
    m_host.reset(new JsonLineProcess);
    m_port = TestPorts::freePort();
}

bool tst_Host::startHost(const QStringList& extra, bool withLibrary, const QJsonObject& extraConfig)
{
    // Bound to the loopback address, so the tests do not listen on the machine's network.
    QJsonObject object{{"users", QJsonArray{"alice", "bob", kOddName}}, {"ip", "127.0.0.1"}, {"port", m_port}};
    // insert() replaces a key that is already there, so a test can override the defaults as well
    // as add to them, for example {"max_data_sessions": 1}.
    for (auto it = extraConfig.begin(); it != extraConfig.end(); ++it)
        object.insert(it.key(), it.value());
    const QByteArray config = QJsonDocument(object).toJson(QJsonDocument::Compact);
    QStringList arguments{"--config-json", QString::fromUtf8(config)};
    if (withLibrary)
        arguments << "--library" << ZQ_LIBRARY_PATH;
    // Appended last, after the configuration and the library.
    arguments << extra;
    if (!m_host->start(ZQ_HOST_PATH, arguments))
        return false;
    // The started event comes with --no-start too, so true does not mean that the server listens;
    // its "stopped" field tells. An empty object from next() means that the event did not arrive.
    return !m_host->next(JsonLineProcess::event("started")).isEmpty();
}

std::unique_ptr<FrameClient> tst_Host::online(const QString& name)
{
    return FrameClient::claimed(m_port, name, *m_host);
}

// badLines() collects output that is not a JSON line, as the version text in version() shows. A
// failing QCOMPARE here returns from this helper alone; the test is marked as failed, but its
// function goes on.
void tst_Host::verifyCleanOutput()
{
    QCOMPARE(m_host->badLines(), QList<QByteArray>());
}

// "stopped" follows the host's protocol: 0 while the server listens, 1 while it does not.
void tst_Host::started_data()
{
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<bool>("portTaken");
    QTest::addColumn<int>("stopped");
    QTest::newRow("started") << QStringList() << false << 0;
    QTest::newRow("no-start") << QStringList{"--no-start"} << false << 1;
    // Taken at launch the program exits (launchFailures); told not to start,
    // it reports each start command's outcome and keeps running.
    QTest::newRow("port taken, no-start") << QStringList{"--no-start"} << true << 1;
}

void tst_Host::started()
{
    QFETCH(QStringList, extra);
    QFETCH(bool, portTaken);
    QFETCH(int, stopped);
    // Declared outside the condition so that it holds the port until the test closes it.
    QTcpServer holder;
    if (portTaken)
        QVERIFY(holder.listen(QHostAddress::LocalHost, m_port));
    QVERIFY(startHost(extra));
    // The whole object is compared, so an additional field fails too, and as the first line
    // nothing may precede it.
    QCOMPARE(m_host->lines().first(),
             (QJsonObject{{"event", "started"}, {"stopped", stopped}}));
    QCOMPARE(m_host->count(JsonLineProcess::event("started")), 1);

    // Asked again by command: the reply has to agree with what the event announced.
    m_host->send({{"cmd", "status"}});
    QCOMPARE(m_host->next(JsonLineProcess::reply("status")),
             (QJsonObject{{"reply", "status"}, {"stopped", stopped}}));

    if (portTaken) {
        m_host->send({{"cmd", "start"}});
        // toInt(-1) keeps a missing field apart from the valid values 0 and 1; with a default of 0
        // a reply without "stopped" would look like a running server.
        QCOMPARE(m_host->next(JsonLineProcess::reply("status")).value("stopped").toInt(-1), 1);
        // Retried, because standard error is a pipe of its own and its text may arrive after the
        // reply on standard output.
        QTRY_VERIFY(m_host->errorText().contains("Could not start server"));
        // Once the port is free again a retry succeeds.
        holder.close();
        m_host->send({{"cmd", "start"}});
        QCOMPARE(m_host->next(JsonLineProcess::reply("status")).value("stopped").toInt(-1), 0);
        // The failed start must not have ended the program, unlike a failed start at launch.
        QCOMPARE(m_host->process().state(), QProcess::Running);
        verifyCleanOutput();
        return;
    }
    FrameClient client;
    // The connection has to succeed if the host says it listens and has to fail if it says it does
    // not.
    QCOMPARE(client.connectTo(m_port), stopped == 0);
    if (stopped == 0) {
        // The library's own log line reaches standard error as Qt renders it.
        const QString logLine = QStringLiteral("QNetTcpServer::Begin \n Server started. Listening to port  %1")
                                    .arg(m_port);
        // The log line contains the port, so it also proves that the configured port was used.
        QTRY_VERIFY(m_host->errorText().contains(logLine));
    }
    verifyCleanOutput();
}

void tst_Host::libraryFoundBesideTheProgram()
{
    // No --library: the program finds the library of its own build.
    QVERIFY(startHost({}, false));
    QCOMPARE(m_host->lines().first().value("stopped").toInt(), 0);
    // The returned client is a temporary and disconnects at the end of this statement. That is
    // enough here: coming online shows that the library which was found works.
    QVERIFY(online("alice"));
    m_host->send({{"cmd", "quit"}});
    QVERIFY(m_host->waitForFinished());
    QCOMPARE(m_host->process().exitCode(), 0);
}

void tst_Host::unloadableLibrary()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString fake = dir.filePath("libfake.so");
    QFile file(fake);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("not a library");
    // Closed so that the text is on disk before the host tries to load the file.
    file.close();

    QVERIFY(m_host->start(ZQ_HOST_PATH, {"--library", fake}));
    QVERIFY(m_host->waitForFinished());
    QCOMPARE(m_host->process().exitStatus(), QProcess::NormalExit);
    // 1 stands for a start that failed; wrong arguments and bad configurations end with 2, see
    // commandLineErrors_data() and configCheck().
    QCOMPARE(m_host->process().exitCode(), 1);
    QVERIFY(m_host->lines().isEmpty());
    // The message has to name the path, so that a user sees which library was tried.
    QVERIFY(m_host->errorText().contains(fake));
}

// The counterpart of startHost(), which passes the configuration on the command line: here it is
// read from a file.
void tst_Host::configFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("config.json");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(QJsonObject{{"users", QJsonArray{"carol"}}, {"ip", "127.0.0.1"}, {"port", m_port}})
                   .toJson());
    // Flushes the configuration; the host opens the file by its path right afterwards.
    file.close();

    QVERIFY(m_host->start(ZQ_HOST_PATH, {"--library", ZQ_LIBRARY_PATH, "--config", path}));
    QCOMPARE(m_host->next(JsonLineProcess::event("started")).value("stopped").toInt(-1), 0);
    QVERIFY(online("carol"));
    m_host->send({{"cmd", "clients"}});
    const QJsonArray clients = m_host->next(JsonLineProcess::reply("clients")).value("clients").toArray();
    // One client, carol, proves that the user list came from the file. She is listed although her
    // connection is gone by now, since the reply covers the configured users, connected or not.
    QCOMPARE(clients.size(), 1);
    QCOMPARE(clients.at(0).toObject().value("name").toString(), QString("carol"));
    verifyCleanOutput();
}

// Relative TLS paths in a configuration file name the file's neighbours,
// wherever the host runs (a service runs in "/"); in a configuration given
// with --config-json they are the working directory's.
void tst_Host::relativeTlsPaths_data()
{
    QTest::addColumn<bool>("inlineConfig"); // --config-json instead of --config
    QTest::addColumn<bool>("runInFolder");  // the working directory is the configuration's folder
    QTest::addColumn<bool>("absolute");     // the paths are written absolute
    QTest::addColumn<bool>("starts");
    QTest::newRow("file, run elsewhere") << false << false << false << true;
    QTest::newRow("file, run in its folder") << false << true << false << true;
    QTest::newRow("file with absolute paths, run elsewhere") << false << false << true << true;
    QTest::newRow("inline, run in the folder") << true << true << false << true;
    QTest::newRow("inline, run elsewhere") << true << false << false << false;
}

void tst_Host::relativeTlsPaths()
{
#if !QT_CONFIG(ssl)
    QSKIP("this build has no TLS");
#else
    QFETCH(bool, inlineConfig);
    QFETCH(bool, runInFolder);
    QFETCH(bool, absolute);
    QFETCH(bool, starts);
    TestCertificates certs;
    QString why;
    QVERIFY2(certs.create(&why), qPrintable(why));

    // folder/config.json beside folder/server.pem and folder/keys/server.key.
    QTemporaryDir folder;
    QTemporaryDir elsewhere;
    QVERIFY(folder.isValid() && elsewhere.isValid());
    QVERIFY(QDir(folder.path()).mkpath("keys"));
    QVERIFY(QFile::copy(certs.certFile(), folder.filePath("server.pem")));
    QVERIFY(QFile::copy(certs.keyFile(), folder.filePath("keys/server.key")));
    const QJsonObject tls = absolute ? QJsonObject{{"cert", folder.filePath("server.pem")},
                                                   {"key", folder.filePath("keys/server.key")}}
                                     : QJsonObject{{"cert", "server.pem"}, {"key", "keys/server.key"}};
    const QByteArray config = QJsonDocument(QJsonObject{{"users", QJsonArray{"carol"}},
                                                        {"ip", "127.0.0.1"},
                                                        {"port", m_port},
                                                        {"tls", tls}})
                                  .toJson();
    // With its drive: on Windows a path from the root names the drive of
    // the working directory, which this test moves.
    QStringList arguments{"--library", QFileInfo(QStringLiteral(ZQ_LIBRARY_PATH)).absoluteFilePath()};
    if (inlineConfig) {
        arguments << "--config-json" << QString::fromUtf8(config);
    } else {
        QFile file(folder.filePath("config.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(config), qint64(config.size()));
        file.close();
        arguments << "--config" << file.fileName();
    }
    m_host->process().setWorkingDirectory(runInFolder ? folder.path() : elsewhere.path());
    QVERIFY(m_host->start(ZQ_HOST_PATH, arguments));
    if (starts) {
        QVERIFY2(m_host->next(JsonLineProcess::event("started")).value("stopped").toInt(-1) == 0,
                 qPrintable(m_host->errorText()));
        // The port speaks TLS with that certificate.
        QSslSocket socket;
        socket.setPeerVerifyMode(QSslSocket::VerifyNone);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_port);
        QVERIFY2(socket.waitForEncrypted(10000), qPrintable(socket.errorString()));
        QList<QSslCertificate> expected = QSslCertificate::fromPath(certs.certFile());
        QVERIFY(!expected.isEmpty());
        QCOMPARE(socket.peerCertificate(), expected.first());
        m_host->send({{"cmd", "quit"}});
        QVERIFY(m_host->waitForFinished());
        QCOMPARE(m_host->process().exitCode(), 0);
    } else {
        // The check looked in the working directory, as the library would,
        // and found nothing there.
        QVERIFY(m_host->waitForFinished());
        QCOMPARE(m_host->process().exitCode(), 2);
        QVERIFY2(m_host->errorText().contains("server.pem"), qPrintable(m_host->errorText()));
    }
    verifyCleanOutput();
#endif
}

void tst_Host::commandLineErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("errorPart");
    QTest::newRow("both configurations")
        << QStringList{"--config", "/nonexistent.json", "--config-json", "{}"} << 2 << "not both";
    QTest::newRow("unreadable configuration") << QStringList{"--config", "/nonexistent/config.json"} << 2
                                              << "cannot read /nonexistent/config.json";
    QTest::newRow("stray argument") << QStringList{"serve"} << 2 << "unexpected argument serve";
    QTest::newRow("unknown option") << QStringList{"--colour"} << 2 << "Unknown option 'colour'";
    QTest::newRow("unknown short option") << QStringList{"-x"} << 2 << "Unknown option 'x'";
    QTest::newRow("missing option value") << QStringList{"--config-json"} << 2 << "config-json";
    QTest::newRow("check and unchecked") << QStringList{"--check-config", "--unchecked-config"} << 2
                                         << "not both";
    QTest::newRow("quiet and verbose") << QStringList{"-q", "-v"} << 2 << "not both";
    QTest::newRow("bad backlog limit") << QStringList{"--output-backlog-warning", "0"} << 2
                                       << "positive number";
    QTest::newRow("negative output limit") << QStringList{"--output-backlog-limit", "-1"} << 2
                                           << "--output-backlog-limit needs a number of bytes";
    QTest::newRow("output limit not a number") << QStringList{"--output-backlog-limit", "1G"} << 2
                                               << "--output-backlog-limit needs a number of bytes";
    QTest::newRow("no stall time") << QStringList{"--output-stall-ms", "0"} << 2
                                   << "--output-stall-ms needs a positive number of milliseconds";
    QTest::newRow("unknown dispatcher") << QStringList{"--dispatcher", "select"} << 2
                                        << "dispatcher \"select\" is not one of";
}

void tst_Host::commandLineErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, errorPart);
    // The library is valid in each row, so it cannot be the cause of the failure.
    QVERIFY(m_host->start(ZQ_HOST_PATH, QStringList{"--library", ZQ_LIBRARY_PATH} + arguments));
    QVERIFY(m_host->waitForFinished());
    QCOMPARE(m_host->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_host->process().exitCode(), exitCode);
    QVERIFY2(m_host->errorText().contains(errorPart), qPrintable(m_host->errorText()));
    // Every usage error ends with the usage line; a configuration that
    // cannot be read is no usage error.
    if (exitCode == 2 && !arguments.contains("/nonexistent/config.json"))
        QVERIFY2(m_host->errorText().contains("usage: zqnet-host"), qPrintable(m_host->errorText()));
    // Errors belong on standard error; a program reading the JSON lines must not see a start that
    // did not happen.
    QVERIFY(m_host->lines().isEmpty());
    verifyCleanOutput();
}

void tst_Host::version()
{
    QVERIFY(m_host->start(ZQ_HOST_PATH, {"--version"}));
    QVERIFY(m_host->waitForFinished());
    QCOMPARE(m_host->process().exitCode(), 0);
    // The version is plain text and not JSON, so the process class files it under bad lines. That
    // is also why verifyCleanOutput() is not called in this test.
    QCOMPARE(m_host->badLines().size(), 1);
    // trimmed: a Windows program's text-mode "\r\n".
    QCOMPARE(m_host->badLines().first().trimmed(), QByteArray("zqnet-host " ZQ_VERSION));

    // --help names the exit statuses and the new flags.
    QVERIFY(m_host->start(ZQ_HOST_PATH, {"--help"}));
    QVERIFY(m_host->waitForFinished());
    QCOMPARE(m_host->process().exitCode(), 0);
    // The help is plain text as well and is put together from the same list.
    const QByteArray help = m_host->badLines().join('\n');
    for (const char* part : {"--check-config", "--unchecked-config", "--version", "--quiet", "--verbose",
                             "Exit status"})
        QVERIFY2(help.contains(part), part);
}

void tst_Host::launchFailures_data()
{
    QTest::addColumn<bool>("portTaken");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("libraryLine");
    QTest::addColumn<bool>("unchecked");   // past the check, which refuses an ip that does not parse
    QTest::newRow("port taken") << true << "127.0.0.1"
                                << "Could not start server:  \"The bound address is already in use\"" << false;
    QTest::newRow("address not an IP") << false << "127.0.0.l"
                                       << "the configured ip 127.0.0.l is neither * nor an IP address" << true;
    QTest::newRow("address not local") << false << "192.0.2.1" << "Could not start server:" << false;
}

void tst_Host::launchFailures()
{
    QFETCH(bool, portTaken);
    QFETCH(QString, ip);
    QFETCH(QString, libraryLine);
    QFETCH(bool, unchecked);
    QTcpServer holder;
    if (portTaken)
        QVERIFY(holder.listen(QHostAddress::LocalHost, m_port));
    const QByteArray config = QJsonDocument(QJsonObject{{"users", QJsonArray{"alice"}}, {"ip", ip}, {"port", m_port}})
                                  .toJson(QJsonDocument::Compact);
    QStringList arguments{"--library", ZQ_LIBRARY_PATH, "--config-json", QString::fromUtf8(config)};
    if (unchecked)
        arguments << "--unchecked-config";
    QVERIFY(m_host->start(ZQ_HOST_PATH, arguments));
    QVERIFY(m_host->waitForFinished());
    QCOMPARE(m_host->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_host->process().exitCode(), 1);
    const QString errors = m_host->errorText();
    // The library's reason first, then the program's own line.
    const int reason = errors.indexOf(libraryLine);
    QVERIFY2(reason >= 0, qPrintable(errors));
    QVERIFY2(errors.indexOf("zqnet-host: the server could not be started") > reason, qPrintable(errors));
    // Nothing claims a start on standard output.
    QCOMPARE(m_host->lines(), QList<QJsonObject>());
    verifyCleanOutput();
}

// The statuses are the same as those of zqnet-host: 1 when the server cannot start, 2 when the
// configuration cannot be read.
void tst_Host::exampleHostExitStatus_data()
{
    QTest::addColumn<bool>("portTaken");
    QTest::addColumn<bool>("configReadable");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("port taken") << true << true << 1;
    QTest::newRow("configuration unreadable") << false << false << 2;
}

void tst_Host::exampleHostExitStatus()
{
#ifndef ZQ_EXAMPLE_HOST_PATH
    // The path macro is defined when the example was built; otherwise the test is reported as
    // skipped instead of failing to compile.
    QSKIP("the example host is not built");
#else
    QFETCH(bool, portTaken);
    QFETCH(bool, configReadable);
    QFETCH(int, exitCode);
    QTcpServer holder;
    if (portTaken)
        QVERIFY(holder.listen(QHostAddress::LocalHost, m_port));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("config.json");
    // In the other row the file is simply not written, so the path leads nowhere. The QFile closes
    // at the end of this block, before the example starts and reads it.
    if (configReadable) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonObject{{"users", QJsonArray{"alice"}}, {"ip", "127.0.0.1"}, {"port", m_port}})
                       .toJson());
    }
    // A plain QProcess is enough: no commands are sent, and the output is read in one piece after
    // the program has ended.
    QProcess example;
    example.start(ZQ_EXAMPLE_HOST_PATH, {path});
    QVERIFY(example.waitForFinished(10000));
    QCOMPARE(example.exitStatus(), QProcess::NormalExit);
    QCOMPARE(example.exitCode(), exitCode);
    const QByteArray errors = example.readAllStandardError();
    // The row decides which of the two messages is expected; the whole error text is printed if it
    // is absent.
    QVERIFY2(errors.contains(portTaken ? "the server could not be started" : "cannot read"), errors.constData());
    QCOMPARE(example.readAllStandardOutput(), QByteArray());
#endif
}

void tst_Host::configCheck_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QString>("errorPart");   // empty: a good configuration
    QTest::newRow("not JSON") << QByteArray("not json") << "not JSON";
    QTest::newRow("empty text") << QByteArray("") << "not JSON";
    QTest::newRow("truncated") << QByteArray("{\"port\": 9090") << "not JSON";
    QTest::newRow("array") << QByteArray("[1]") << "must be a JSON object";
    QTest::newRow("users not an array") << QByteArray("{\"users\": \"alice\"}") << "\"users\" must be an array";
    QTest::newRow("users an object") << QByteArray("{\"users\": {\"alice\": 1}}") << "\"users\" must be an array";
    QTest::newRow("users entry a number") << QByteArray("{\"users\": [\"alice\", 5]}")
                                          << "\"users\": entry 1 must be a non-empty string, not a number";
    QTest::newRow("users entry empty") << QByteArray("{\"users\": [\"\"]}")
                                       << "\"users\": entry 0 must be a non-empty string, not the empty string";
    QTest::newRow("users entry null") << QByteArray("{\"users\": [\"a\", null]}") << "entry 1";
    QTest::newRow("ip a number") << QByteArray("{\"ip\": 5}") << "\"ip\" must be a string";
    QTest::newRow("port a string") << QByteArray("{\"port\": \"x\"}")
                                   << "\"port\" must be a whole number from 1 to 65535, not a string";
    QTest::newRow("port digits as text") << QByteArray("{\"port\": \"9091\"}") << "\"port\"";
    QTest::newRow("port 0") << QByteArray("{\"port\": 0}") << "\"port\" must be a whole number from 1 to 65535, not 0";
    QTest::newRow("port negative") << QByteArray("{\"port\": -1}") << "\"port\"";
    QTest::newRow("port 65536") << QByteArray("{\"port\": 65536}") << "not 65536";
    QTest::newRow("port 70000") << QByteArray("{\"port\": 70000}") << "not 70000";
    QTest::newRow("port fraction") << QByteArray("{\"port\": 9090.5}") << "not 9090.5";
    QTest::newRow("port boolean") << QByteArray("{\"port\": true}") << "not a boolean";
    // Every limit key the library reads, each with a value it would replace.
    QTest::newRow("max_connections fraction") << QByteArray("{\"max_connections\": 2.5}") << "\"max_connections\"";
    QTest::newRow("max_connections 0") << QByteArray("{\"max_connections\": 0}") << "\"max_connections\"";
    QTest::newRow("max_connections_per_ip text") << QByteArray("{\"max_connections_per_ip\": \"7\"}")
                                                 << "\"max_connections_per_ip\"";
    QTest::newRow("max_data_sessions negative") << QByteArray("{\"max_data_sessions\": -3}") << "\"max_data_sessions\"";
    QTest::newRow("max_data_sessions too large") << QByteArray("{\"max_data_sessions\": 3e9}")
                                                 << "\"max_data_sessions\" must be a whole number from 1 to 2147483647";
    QTest::newRow("max_data_sessions_per_client 0") << QByteArray("{\"max_data_sessions_per_client\": 0}")
                                                    << "\"max_data_sessions_per_client\" must be a whole number from 1 to 2147483647, not 0";
    QTest::newRow("claim_timeout_ms 0") << QByteArray("{\"claim_timeout_ms\": 0}") << "\"claim_timeout_ms\"";
    QTest::newRow("unclaimed_max_frame null") << QByteArray("{\"unclaimed_max_frame\": null}")
                                              << "\"unclaimed_max_frame\" must be a whole number from 1 to 104857600, not null";
    QTest::newRow("unclaimed_max_frame too large") << QByteArray("{\"unclaimed_max_frame\": 104857601}")
                                                   << "\"unclaimed_max_frame\"";
    QTest::newRow("unclaimed_buffer_budget boolean") << QByteArray("{\"unclaimed_buffer_budget\": true}")
                                                     << "\"unclaimed_buffer_budget\"";
    QTest::newRow("max_client_backlog 0") << QByteArray("{\"max_client_backlog\": 0}")
                                          << "\"max_client_backlog\" must be a whole number from 1 to";
    QTest::newRow("max_body_memory 0") << QByteArray("{\"max_body_memory\": 0}")
                                       << "\"max_body_memory\" must be a whole number from 1 to 4611686018427387904, not 0";
    QTest::newRow("max_upload_size above the largest") << QByteArray("{\"max_upload_size\": 2147483623}")
                                                       << "\"max_upload_size\" must be a whole number from 0 to 2147483622";
    QTest::newRow("max_upload_size negative") << QByteArray("{\"max_upload_size\": -1}") << "\"max_upload_size\"";
    QTest::newRow("upload_budget text") << QByteArray("{\"upload_budget\": \"4 GiB\"}") << "\"upload_budget\"";
    QTest::newRow("upload_budget_per_client negative") << QByteArray("{\"upload_budget_per_client\": -1}")
                                                       << "\"upload_budget_per_client\" must be a whole number from 0 to";
    QTest::newRow("min_transfer_rate fraction") << QByteArray("{\"min_transfer_rate\": 0.5}")
                                                << "\"min_transfer_rate\"";
    QTest::newRow("transfer_rate_window_ms 0") << QByteArray("{\"transfer_rate_window_ms\": 0}")
                                               << "\"transfer_rate_window_ms\"";
    QTest::newRow("transfer_deadline_ms array") << QByteArray("{\"transfer_deadline_ms\": [1]}")
                                                << "\"transfer_deadline_ms\" must be a whole number from 0 to 2147483647, not an array";
    QTest::newRow("data_port_min 0") << QByteArray("{\"data_port_min\": 0}")
                                     << "\"data_port_min\" must be a whole number from 1 to 65535, not 0";
    QTest::newRow("data_port_max text") << QByteArray("{\"data_port_max\": \"12000\"}") << "\"data_port_max\"";
    QTest::newRow("data ports min above max") << QByteArray("{\"data_port_min\": 12001, \"data_port_max\": 12000}")
                                              << "must make a range, not 12001 to 12000";
    QTest::newRow("data_port_max below the default first") << QByteArray("{\"data_port_max\": 11000}")
                                                           << "must make a range, not 11025 to 11000";
    QTest::newRow("secrets an array") << QByteArray("{\"secrets\": [\"alice\"]}")
                                      << "\"secrets\" must be an object of client names and their secrets, not an array";
    QTest::newRow("secrets a string") << QByteArray("{\"secrets\": \"pw\"}") << "\"secrets\" must be an object";
    QTest::newRow("secret a number") << QByteArray("{\"secrets\": {\"alice\": \"pw-1\", \"bob\": 7}}")
                                     << "the secret of \"bob\" must be a non-empty string, not a number";
    QTest::newRow("secret empty") << QByteArray("{\"secrets\": {\"alice\": \"\"}}")
                                  << "the secret of \"alice\" must be a non-empty string, not the empty string";
    QTest::newRow("secret null") << QByteArray("{\"secrets\": {\"alice\": null}}") << "not null";
    QTest::newRow("data_tickets a number") << QByteArray("{\"data_tickets\": 1}")
                                           << "\"data_tickets\" must be true or false, not a number";
    QTest::newRow("data_tickets text") << QByteArray("{\"data_tickets\": \"true\"}") << "\"data_tickets\"";
    QTest::newRow("claim_takeover a number") << QByteArray("{\"claim_takeover\": 1}")
                                             << "\"claim_takeover\" must be true or false, not a number";
    QTest::newRow("claim_takeover text") << QByteArray("{\"claim_takeover\": \"true\"}")
                                         << "\"claim_takeover\" must be true or false, not a string";
    QTest::newRow("claim_takeover null") << QByteArray("{\"claim_takeover\": null}")
                                         << "\"claim_takeover\" must be true or false, not null";
    QTest::newRow("max_ticket_candidates 0") << QByteArray("{\"max_ticket_candidates\": 0}")
                                             << "\"max_ticket_candidates\" must be a whole number from 1";
    QTest::newRow("data_ticket_timeout_ms fraction") << QByteArray("{\"data_ticket_timeout_ms\": 2.5}")
                                                     << "\"data_ticket_timeout_ms\"";
    QTest::newRow("max_claim_failures 0") << QByteArray("{\"max_claim_failures\": 0}")
                                          << "\"max_claim_failures\" must be a whole number from 1";
    QTest::newRow("claim_lockout_ms text") << QByteArray("{\"claim_lockout_ms\": \"60000\"}")
                                           << "\"claim_lockout_ms\" must be a whole number from 1 to 2147483647, not a string";
    QTest::newRow("max_claim_failure_sources too large")
        << QByteArray("{\"max_claim_failure_sources\": 2147483648}") << "\"max_claim_failure_sources\"";
    QTest::newRow("tls a string") << QByteArray("{\"tls\": \"cert.pem\"}")
                                  << "\"tls\" must be an object {\"cert\": PATH, \"key\": PATH}, not a string";
    QTest::newRow("tls without key") << QByteArray("{\"tls\": {\"cert\": \"c.pem\"}}")
                                     << "\"tls\": \"key\" must be a non-empty path, not missing";
    QTest::newRow("tls cert a number") << QByteArray("{\"tls\": {\"cert\": 1, \"key\": \"k.pem\"}}")
                                       << "\"tls\": \"cert\" must be a non-empty path, not a number";
    QTest::newRow("tls unknown entry") << QByteArray("{\"tls\": {\"cert\": \"c\", \"key\": \"k\", \"ca\": \"x\"}}")
                                       << "\"tls\": unknown entry \"ca\"";
    QTest::newRow("tls max_handshakes 0")
        << QByteArray("{\"tls\": {\"cert\": \"c\", \"key\": \"k\", \"max_handshakes\": 0}}")
        << "\"max_handshakes\" must be a whole number from 1 to 2147483647, not 0";
    // The files are read too (tst_settings has the good ones).
    QTest::newRow("tls files missing")
        << QByteArray("{\"tls\": {\"cert\": \"c.pem\", \"key\": \"k.pem\", \"max_handshakes\": 1}}")
        << "\"tls\": could not read the TLS certificate c.pem";
    // Good configurations, at the edges of each range.
    QTest::newRow("empty object") << QByteArray("{}") << QString();
    QTest::newRow("secrets and tickets")
        << QByteArray("{\"users\": [\"alice\"], \"secrets\": {\"alice\": \"pw\", \"nobody\": \"x\"}, "
                      "\"data_tickets\": true, \"max_ticket_candidates\": 1, \"data_ticket_timeout_ms\": 1}")
        << QString();
    QTest::newRow("no secrets, tickets off") << QByteArray("{\"secrets\": {}, \"data_tickets\": false}") << QString();
    QTest::newRow("claim takeover on") << QByteArray("{\"claim_takeover\": true}") << QString();
    QTest::newRow("claim takeover off") << QByteArray("{\"claim_takeover\": false, \"secrets\": {\"a\": \"pw\"}}")
                                        << QString();
    QTest::newRow("data ports") << QByteArray("{\"data_port_min\": 12000, \"data_port_max\": 12000}") << QString();
    QTest::newRow("claim lockout") << QByteArray("{\"max_claim_failures\": 1, \"claim_lockout_ms\": 1, "
                                                 "\"max_claim_failure_sources\": 2147483647}")
                                   << QString();
    QTest::newRow("data ports null") << QByteArray("{\"data_port_min\": null, \"data_port_max\": null}") << QString();
    QTest::newRow("edges") << QByteArray("{\"users\": [\"a\", \"b\", \"a\"], \"ip\": \" * \", \"port\": 65535, "
                                         "\"max_connections\": 1, \"max_upload_size\": 2147483622, "
                                         "\"min_transfer_rate\": 0, \"transfer_deadline_ms\": 0, "
                                         "\"unclaimed_max_frame\": 104857600, \"upload_budget\": 2147483622, "
                                         "\"max_data_sessions_per_client\": 1, \"upload_budget_per_client\": 0}")
                           << QString();
    QTest::newRow("no uploads") << QByteArray("{\"upload_budget\": 0, \"max_upload_size\": 0}") << QString();
}

void tst_Host::configCheck()
{
    QFETCH(QByteArray, config);
    QFETCH(QString, errorPart);
    // Both ways: checked before a start, and checked alone. Neither loads the
    // library when the configuration is bad, so nothing listens anywhere.
    for (const QStringList& extra : {QStringList{"--check-config"}, QStringList{}}) {
        // Without --check-config a good configuration would start the server, and
        // waitForFinished() below would wait for a program that keeps running.
        if (errorPart.isEmpty() && extra.isEmpty())
            continue;
        // A new object for each run, so the second does not see the error text of the first.
        m_host.reset(new JsonLineProcess);
        QVERIFY(m_host->start(ZQ_HOST_PATH, QStringList{"--library", ZQ_LIBRARY_PATH, "--config-json",
                                                        QString::fromUtf8(config)} + extra));
        QVERIFY(m_host->waitForFinished());
        QCOMPARE(m_host->process().exitStatus(), QProcess::NormalExit);
        const QString errors = m_host->errorText();
        if (errorPart.isEmpty()) {
            QCOMPARE(m_host->process().exitCode(), 0);
            // A good configuration must be silent: no line of the program itself on standard
            // error.
            QVERIFY2(!errors.contains("zqnet-host:"), qPrintable(errors));
        } else {
            // The same status with and without --check-config, so scripts can treat both alike.
            QCOMPARE(m_host->process().exitCode(), 2);
            QVERIFY2(errors.contains("zqnet-host: " ) && errors.contains(errorPart), qPrintable(errors));
            // The host logs its descriptor limit in a normal start, see descriptorLimitRaised().
            // The line's absence shows that the program ended before it got that far.
            QVERIFY2(!errors.contains("descriptor limit"), qPrintable(errors));
        }
        QCOMPARE(m_host->lines(), QList<QJsonObject>());
        verifyCleanOutput();
    }
}

void tst_Host::unknownKeyWarned()
{
    // A key the library does not read (a typo, say) does not stop the
    // program, but it is named.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("config.json");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The misspelt key is intended: it differs from max_connections by one letter, and the warning
    // must quote it as written.
    file.write("{\"users\": [\"alice\"], \"max_conections\": 5}");
    file.close();
    // --check-config makes the program end by itself. Status 0 then shows that the unknown key
    // counts as a warning and not as an error.
    QVERIFY(m_host->start(ZQ_HOST_PATH, {"--config", path, "--check-config"}));
    QVERIFY(m_host->waitForFinished());
    QCOMPARE(m_host->process().exitCode(), 0);
    QVERIFY2(m_host->errorText().contains(
                 "zqnet-host: configuration key \"max_conections\" is not read by the server; ignored"),
             qPrintable(m_host->errorText()));
    QCOMPARE(m_host->lines(), QList<QJsonObject>());
    verifyCleanOutput();
}

void tst_Host::uncheckedConfig()
{
    // The library reads "users" that is not an array as no users, and a port
    // that is text as 9090; told not to start, the host shows that reading.
    const QByteArray config = "{\"users\": \"alice\", \"port\": \"x\", \"ip\": \"127.0.0.1\"}";
    // Without --no-start the server would try to listen on port 9090, which another program on the
    // machine may hold. --unchecked-config skips the checks that configCheck() shows to refuse
    // both values.
    QVERIFY(m_host->start(ZQ_HOST_PATH, {"--library", ZQ_LIBRARY_PATH, "--config-json", QString::fromUtf8(config),
                                         "--unchecked-config", "--no-start"}));
    QCOMPARE(m_host->next(JsonLineProcess::event("started")), (QJsonObject{{"event", "started"}, {"stopped", 1}}));
    m_host->send({{"cmd", "clients"}});
    // The empty list is the visible effect of "users" not being an array.
    QCOMPARE(m_host->next(JsonLineProcess::reply("clients")).value("clients").toArray(), QJsonArray());
    QVERIFY(!m_host->errorText().contains("zqnet-host: configuration"));
    m_host->send({{"cmd", "quit"}});
    QVERIFY(m_host->waitForFinished());
    QCOMPARE(m_host->process().exitCode(), 0);
    verifyCleanOutput();
}

// Quiet drops the debug lines, verbose adds a time and level to each message, and the default
// shows debug lines without a stamp.
void tst_Host::logLevels_data()
{
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<bool>("debugShown");
    QTest::addColumn<bool>("stamped");
    QTest::newRow("default") << QStringList() << true << false;
    QTest::newRow("-q") << QStringList{"-q"} << false << false;
    QTest::newRow("--quiet") << QStringList{"--quiet"} << false << false;
    QTest::newRow("-v") << QStringList{"-v"} << true << true;
}

void tst_Host::logLevels()
{
    QFETCH(QStringList, extra);
    QFETCH(bool, debugShown);
    QFETCH(bool, stamped);
    QVERIFY(startHost(extra));
    // A heartbeat under a name the server does not know gives a warning line,
    // which every level shows.
    FrameClient stranger;
    QVERIFY(stranger.connectTo(m_port));
    // The address is made up and serves as a marker: it is easy to find in the log and appears
    // nowhere else in this test.
    stranger.heartbeat("mallory", "10.9.8.7");
    QTRY_VERIFY2(m_host->errorText().contains("10.9.8.7"), qPrintable(m_host->errorText()));
    QVERIFY(online("alice"));
    // The program is ended before the log is examined. Two of the checks below expect something to
    // be absent, which can be judged once the text is complete.
    m_host->send({{"cmd", "quit"}});
    QVERIFY(m_host->waitForFinished());
    QCOMPARE(m_host->process().exitCode(), 0);

    const QString errors = m_host->errorText();
    QCOMPARE(errors.contains("Server started. Listening to port"), debugShown);
    // With MultilineOption the ^ matches at the start of each line and not just at the start of
    // the text. The pattern looks for the stamp on the warning, because that line is present at
    // each level.
    static const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3} warning "),
                                          QRegularExpression::MultilineOption);
    QCOMPARE(stamp.match(errors).hasMatch(), stamped);
    verifyCleanOutput();
}

// "mallory" is not configured and so unknown; "bob" is configured but has not connected; "alice"
// connects and leaves first.
void tst_Host::sendToAbsentClient_data()
{
    QTest::addColumn<QString>("cmd");
    QTest::addColumn<QString>("client");
    QTest::addColumn<QString>("state");
    QTest::newRow("send, unknown") << "send" << "mallory" << "unknown";
    QTest::newRow("send, offline") << "send" << "bob" << "offline";
    QTest::newRow("send_data, unknown") << "send_data" << "mallory" << "unknown";
    QTest::newRow("send_data, offline") << "send_data" << "bob" << "offline";
    QTest::newRow("send_data, went offline") << "send_data" << "alice" << "offline";
}

void tst_Host::sendToAbsentClient()
{
    QFETCH(QString, cmd);
    QFETCH(QString, client);
    QFETCH(QString, state);
    QVERIFY(startHost());
    auto alice = online("alice");
    QVERIFY(alice);
    if (client == QLatin1String("alice")) {
        alice->close();
        // Waits until the host has noticed the disconnect. Without this the command could be
        // handled while alice still counts as online.
        QVERIFY(!m_host->next(JsonLineProcess::event("offline", "alice")).isEmpty());
    }

    QJsonObject command{{"cmd", cmd}, {"client", client}, {"body", QJsonObject{{"text", "anyone?"}}}};
    // Data is supplied so that the command is complete; a missing field would give a different
    // error, as in badCommands_data().
    if (cmd == QLatin1String("send_data"))
        command.insert("data_base64", QString::fromLatin1(QByteArray("some bytes").toBase64()));
    m_host->send(command);
    // The reply repeats the command and the client and gives the state as a field of its own, so a
    // caller need not parse the text.
    QCOMPARE(m_host->next(JsonLineProcess::reply("error")),
             (QJsonObject{{"reply", "error"}, {"cmd", cmd}, {"client", client}, {"state", state},
                          {"error", QStringLiteral("client %1 is %2").arg(client, state)}}));
    QCOMPARE(m_host->count(JsonLineProcess::reply("ok")), 0);
    QCOMPARE(m_host->count(JsonLineProcess::reply("send_data")), 0);

    // Still serving, and an online client is still reached.
    if (client != QLatin1String("alice")) {
        // The same object serves both commands: data_base64 is what send_data needs, and send
        // answers "ok" with the field present.
        m_host->send({{"cmd", cmd}, {"client", "alice"}, {"body", QJsonObject{{"text", "you"}}},
                      {"data_base64", "AAAA"}});
        // The two commands are confirmed under different names: send with "ok", send_data with a
        // reply called "send_data".
        QVERIFY(!m_host->next(JsonLineProcess::reply(cmd == QLatin1String("send") ? "ok" : "send_data")).isEmpty());
        QVERIFY(alice->waitForMessages(1));
        QCOMPARE(alice->messages.first().value("text").toString(), QString("you"));
    }
    // Still the one from the first command; the second added none.
    QCOMPARE(m_host->count(JsonLineProcess::reply("error")), 1);
    verifyCleanOutput();
}

void tst_Host::onlineMessageOffline_data()
{
    // The event dispatcher the host's main thread runs; "" is the default.
    QTest::addColumn<QString>("dispatcher");
    QTest::newRow("default dispatcher") << QString();
    QTest::newRow("glib") << QStringLiteral("glib");
#ifdef Q_OS_UNIX
    QTest::newRow("unix") << QStringLiteral("unix");
#endif
#ifdef Q_OS_LINUX
    QTest::newRow("epoll") << QStringLiteral("epoll");
#endif
}

// The same conversation is run on each dispatcher: two clients come online, one message goes each
// way, and one client leaves.
void tst_Host::onlineMessageOffline()
{
    QFETCH(QString, dispatcher);
    QVERIFY(startHost(dispatcher.isEmpty() ? QStringList() : QStringList{"--dispatcher", dispatcher}));
#ifdef Q_OS_LINUX
    // The name asked for, and the class Qt's main thread really runs.
    static const QHash<QString, QString> classes{{"epoll", "EpollEventDispatcher"},
                                                 {"unix", "QEventDispatcherUNIX"},
                                                 {"glib", "QEventDispatcherGlib"}};
    // Without the option the host on Linux is expected to choose epoll, so the default row checks
    // the same line as the epoll row.
    const QString expected = dispatcher.isEmpty() ? QStringLiteral("epoll") : dispatcher;
    // The line names the dispatcher twice, as in "epoll EpollEventDispatcher". The class name
    // shows what is in use, so falling back to another dispatcher would not go unnoticed.
    QTRY_VERIFY2(m_host->errorText().contains("zqnet-host: event dispatcher " + expected + " "
                                              + classes.value(expected)),
                 qPrintable(m_host->errorText()));
#endif
    // One second earlier, and one later at the end, leaves room for small differences between the
    // clocks and roundings of the two processes.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    auto alice = online("alice");
    QVERIFY(alice);
    auto bob = std::make_unique<FrameClient>();
    QVERIFY(bob->connectTo(m_port));
    // bob reports addresses that differ from the loopback address he really connects from. The
    // offline event below must give back the reported ones.
    bob->heartbeat("bob", "10.0.0.7", "10.0.0.1");
    QVERIFY(!m_host->next(JsonLineProcess::event("online", "bob")).isEmpty());

    alice->send({{"text", "hello"}, {"n", 1}});
    QCOMPARE(m_host->next(JsonLineProcess::event("message")),
             (QJsonObject{{"event", "message"}, {"client", "alice"},
                          {"body", QJsonObject{{"text", "hello"}, {"n", 1}}}}));

    m_host->send({{"cmd", "send"}, {"client", "bob"}, {"body", QJsonObject{{"text", "hi bob"}}}});
    QCOMPARE(m_host->next(JsonLineProcess::reply("ok")), (QJsonObject{{"reply", "ok"}, {"cmd", "send"}}));
    QVERIFY(bob->waitForMessages(1));
    QCOMPARE(bob->messages.first(), (QJsonObject{{"text", "hi bob"}}));
    // The message was meant for bob alone. alice's list is looked at after bob's copy has arrived.
    QCOMPARE(alice->messages.size(), 0);

    bob->close();
    const QJsonObject offline = m_host->next(JsonLineProcess::event("offline"));
    QCOMPARE(offline.value("client").toString(), QString("bob"));
    QCOMPARE(offline.value("ip").toString(), QString("10.0.0.7"));
    QCOMPARE(offline.value("server_ip").toString(), QString("10.0.0.1"));
    const QString lastActive = offline.value("last_active").toString();
    QVERIFY2(isIsoWithMs(lastActive), qPrintable(lastActive));
    const QDateTime when = QDateTime::fromString(lastActive, Qt::ISODateWithMs);
    QVERIFY(when >= before);
    QVERIFY(when <= QDateTime::currentDateTime().addSecs(1));
    // QJsonObject returns its keys sorted, so the expected list is alphabetical. An added or
    // missing field fails here.
    QCOMPARE(offline.keys(), (QStringList{"client", "event", "ip", "last_active", "server_ip"}));

    // Totals over the whole run: each event was reported once and not repeated.
    QCOMPARE(m_host->count(JsonLineProcess::event("online")), 2);
    QCOMPARE(m_host->count(JsonLineProcess::event("offline")), 1);
    QCOMPARE(m_host->count(JsonLineProcess::event("message")), 1);
    verifyCleanOutput();
}

void tst_Host::clientsReply()
{
    QVERIFY(startHost());
    auto bob = online("bob");
    QVERIFY(bob);
    m_host->send({{"cmd", "clients"}});
    const QJsonObject reply = m_host->next(JsonLineProcess::reply("clients"));
    const QJsonArray clients = reply.value("clients").toArray();
    // All three configured users are listed although just bob is connected.
    QCOMPARE(clients.size(), 3);
    // Registry order: by name.
    QCOMPARE(clients.at(0).toObject().value("name").toString(), kOddName);
    QCOMPARE(clients.at(1).toObject().value("name").toString(), QString("alice"));
    QCOMPARE(clients.at(2).toObject().value("name").toString(), QString("bob"));

    const QJsonObject alice = clients.at(1).toObject();
    // A client that has not connected yet has the same fields as one that has, filled with neutral
    // values, so a reader needs no special case.
    QCOMPARE(alice.keys(), (QStringList{"ip", "last_active", "name", "server_ip", "session_id", "status"}));
    QCOMPARE(alice.value("status").toInt(-1), 0);
    QCOMPARE(alice.value("session_id").toInt(-1), 0);
    // The default "x" would show up if the field were missing or not a string; with the usual
    // default it could not be told from an empty address.
    QCOMPARE(alice.value("ip").toString("x"), QString());
    // The time of last activity is the start of the Unix epoch as long as there has been none.
    QCOMPARE(QDateTime::fromString(alice.value("last_active").toString(), Qt::ISODateWithMs).toMSecsSinceEpoch(),
             qint64(0));

    const QJsonObject online = clients.at(2).toObject();
    // 3 is the status of a client that is online; 0, checked above for alice, that of one who has
    // not been seen.
    QCOMPARE(online.value("status").toInt(), 3);
    QVERIFY(online.value("session_id").toInt() > 0);
    // online() sends the heartbeat with the helper's default addresses, which have to come back
    // here.
    QCOMPARE(online.value("ip").toString(), QString("127.0.0.1"));
    QCOMPARE(online.value("server_ip").toString(), QString("127.0.0.1"));
    QVERIFY(isIsoWithMs(online.value("last_active").toString()));
    QVERIFY(QDateTime::fromString(online.value("last_active").toString(), Qt::ISODateWithMs).toMSecsSinceEpoch()
            > 0);
    verifyCleanOutput();
}

void tst_Host::stopAndStart()
{
    QVERIFY(startHost());
    auto alice = online("alice");
    QVERIFY(alice);

    m_host->send({{"cmd", "stop"}});
    QCOMPARE(m_host->next(JsonLineProcess::reply("status")), (QJsonObject{{"reply", "status"}, {"stopped", 1}}));
    // The stop took alice offline before the reply.
    QCOMPARE(m_host->count(JsonLineProcess::event("offline", "alice")), 1);
    // The reply alone is not enough: the client's own connection must be closed as well.
    QVERIFY(alice->waitForDisconnected());
    FrameClient refused;
    // The listening port has to be closed too, not just the existing connections.
    QVERIFY(!refused.connectTo(m_port));

    m_host->send({{"cmd", "start"}});
    QCOMPARE(m_host->next(JsonLineProcess::reply("status")), (QJsonObject{{"reply", "status"}, {"stopped", 0}}));
    // A client can return under the same name on the same port, so the stop left no trace of
    // alice's old session.
    QVERIFY(online("alice"));
    verifyCleanOutput();
}

void tst_Host::sendData_data()
{
    QTest::addColumn<bool>("fromFile");
    QTest::addColumn<int>("size");
    QTest::newRow("base64") << false << 100000;
    // 3 MiB and 17 bytes: many socket writes, and no multiple of a round block size, so a lost
    // last part would change the length.
    QTest::newRow("file") << true << 3 * 1024 * 1024 + 17;
    // Zero bytes is an offer like any other: it gets a port and can be fetched, but ends without
    // data_send_end.
    QTest::newRow("empty file") << true << 0;
}

void tst_Host::sendData()
{
    QFETCH(bool, fromFile);
    QFETCH(int, size);
    const QByteArray bytes = TestData::pattern(size, size);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    QVERIFY(startHost());
    auto alice = online("alice");
    QVERIFY(alice);

    QJsonObject command{{"cmd", "send_data"}, {"client", "alice"}, {"body", QJsonObject{{"kind", "report"}}}};
    if (fromFile) {
        QFile file(dir.filePath("offer.bin"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), qint64(size));
        file.close();
        command.insert("file", file.fileName());
    } else {
        command.insert("data_base64", QString::fromLatin1(bytes.toBase64()));
    }
    m_host->send(command);
    const QJsonObject reply = m_host->next(JsonLineProcess::reply("send_data"));
    const QJsonObject body = reply.value("body").toObject();
    QCOMPARE(body.value("kind").toString(), QString("report"));
    QCOMPARE(body.value("request_data_sending").toInt(), 1);
    QCOMPARE(body.value("data_size").toInt(-1), size);
    const int port = body.value("server_port").toInt();
    QVERIFY(port >= 11025);

    // The client hears the same body the host was shown.
    QVERIFY(alice->waitForMessages(1));
    QCOMPARE(alice->messages.first(), body);

    const QByteArray received = DataClient::fetch(quint16(port), size);
    QCOMPARE(received.size(), size);
    QCOMPARE(TestData::sha256(received), TestData::sha256(bytes));
    if (size > 0)
        QCOMPARE(m_host->next(JsonLineProcess::event("data_send_end")), (QJsonObject{{"event", "data_send_end"}}));
    // An empty offer ends without the event; a round trip shows none came.
    m_host->send({{"cmd", "status"}});
    QVERIFY(!m_host->next(JsonLineProcess::reply("status")).isEmpty());
    QCOMPARE(m_host->count(JsonLineProcess::event("data_send_end")), size > 0 ? 1 : 0);
    // Fetched, even when empty: no failure.
    QCOMPARE(m_host->count(JsonLineProcess::event("data_send_failed")), 0);
    verifyCleanOutput();
}

void tst_Host::offerNotMade_data()
{
    QTest::addColumn<QJsonObject>("config");
    QTest::addColumn<bool>("portsTaken");
    QTest::addColumn<QString>("reason");
    // One offer, never fetched, holds the only data session.
    QTest::newRow("too many data sessions") << QJsonObject{{"max_data_sessions", 1}} << false
                                            << "too many data transfers at once";
    // A fresh server tries the first six data ports from 11025.
    QTest::newRow("no free data port") << QJsonObject() << true << "could not get valid TCP port";
}

void tst_Host::offerNotMade()
{
    QFETCH(QJsonObject, config);
    QFETCH(bool, portsTaken);
    QFETCH(QString, reason);
    // QTcpServer can be neither copied nor moved, so the vector holds pointers. They live to the
    // end of the test and keep the ports occupied.
    std::vector<std::unique_ptr<QTcpServer>> holders;
    if (portsTaken) {
        // A port that cannot be held here is held by someone else: taken either way.
        for (quint16 port = 11025; port < 11025 + 6; ++port) {
            holders.push_back(std::make_unique<QTcpServer>());
            holders.back()->listen(QHostAddress::LocalHost, port);
        }
    }
    // The ports are taken before the host starts, so it does not get one of them first.
    QVERIFY(startHost({}, true, config));
    auto alice = online("alice");
    QVERIFY(alice);
    const QJsonObject offer{{"cmd", "send_data"}, {"client", "alice"}, {"body", QJsonObject{{"n", 1}}},
                            {"data_base64", "AAAA"}};
    int made = 0;
    // In the session row the first offer succeeds and uses up the single session; since nobody
    // fetches it, the second offer is refused. With the ports taken the very first offer is
    // refused, and made stays 0.
    if (!portsTaken) {
        m_host->send(offer);
        QVERIFY(!m_host->next(JsonLineProcess::reply("send_data")).isEmpty());
        made = 1;
        QVERIFY(alice->waitForMessages(1));
    }
    m_host->send(offer);
    QCOMPARE(m_host->next(JsonLineProcess::reply("error")),
             (QJsonObject{{"reply", "error"}, {"cmd", "send_data"}, {"client", "alice"}, {"reason", reason},
                          {"error", QStringLiteral("offer to alice not made: %1").arg(reason)}}));
    // The refusal is the reply, not an event as well; the client heard of
    // the offers made only.
    m_host->send({{"cmd", "status"}});
    QVERIFY(!m_host->next(JsonLineProcess::reply("status")).isEmpty());
    // A refusal is answered directly, while data_send_failed is meant for offers that were made
    // and came to nothing, see offerFailed().
    QCOMPARE(m_host->count(JsonLineProcess::event("data_send_failed")), 0);
    QCOMPARE(m_host->count(JsonLineProcess::reply("send_data")), made);
    // Waits 200 ms for one message more than was offered and expects to wait in vain.
    QVERIFY(!alice->waitForMessages(made + 1, 200));
    QCOMPARE(alice->messages.size(), made);
    verifyCleanOutput();
}

// Each way for an offer to end: nobody comes, the deadline passes first, the reader breaks off, or
// the data is fetched completely.
void tst_Host::offerFailed_data()
{
    QTest::addColumn<QJsonObject>("config");
    QTest::addColumn<QString>("reader");    // "none", "abort" or "all"
    QTest::addColumn<QString>("reason");   // empty: no failure
    QTest::newRow("not fetched in time") << QJsonObject() << "none" << "not fetched in time";
    // 300 ms is short enough for the deadline to pass before the limit for fetching, so the reason
    // differs from the row above although the reader does the same.
    QTest::newRow("deadline") << QJsonObject{{"transfer_deadline_ms", 300}} << "none" << "transfer deadline reached";
    QTest::newRow("reader aborts") << QJsonObject() << "abort" << "data connection failed";
    QTest::newRow("fetched") << QJsonObject() << "all" << QString();
}

void tst_Host::offerFailed()
{
    QFETCH(QJsonObject, config);
    QFETCH(QString, reader);
    QFETCH(QString, reason);
    // Large enough that the sender is still writing when the reader aborts.
    const int size = 32 * 1024 * 1024;
    const QByteArray bytes = TestData::pattern(size, 7);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath("offer.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), qint64(size));
    file.close();

    QVERIFY(startHost({}, true, config));
    auto alice = online("alice");
    QVERIFY(alice);
    m_host->send({{"cmd", "send_data"}, {"client", "alice"}, {"body", QJsonObject{{"n", 1}}},
                  {"file", file.fileName()}});
    const int port = m_host->next(JsonLineProcess::reply("send_data")).value("body").toObject()
                         .value("server_port").toInt();
    QVERIFY(port >= 11025);

    if (reader == QLatin1String("all")) {
        QCOMPARE(TestData::sha256(DataClient::fetch(quint16(port), size)), TestData::sha256(bytes));
        QVERIFY(!m_host->next(JsonLineProcess::event("data_send_end")).isEmpty());
    } else if (reader == QLatin1String("abort")) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(port));
        QVERIFY(socket.waitForConnected(5000));
        // The server is writing once the first bytes are here.
        QVERIFY(socket.waitForReadyRead(5000));
        socket.abort();
    }
    if (reason.isEmpty()) {
        m_host->send({{"cmd", "status"}});
        QVERIFY(!m_host->next(JsonLineProcess::reply("status")).isEmpty());
        QCOMPARE(m_host->count(JsonLineProcess::event("data_send_failed")), 0);
    } else {
        QJsonObject failed = m_host->next(JsonLineProcess::event("data_send_failed"), 15000);
#ifdef Q_OS_WIN
        // Wine does not always fail the server's writes after the reader's
        // reset: the session then ends at the idle limit instead.
        if (reader == QLatin1String("abort") && failed.value("reason") == QLatin1String("data connection idle"))
            failed.insert("reason", reason);
#endif
        QCOMPARE(failed, (QJsonObject{{"event", "data_send_failed"}, {"client", "alice"}, {"port", port},
                                      {"reason", reason}}));
        QCOMPARE(m_host->count(JsonLineProcess::event("data_send_end")), 0);
    }
    QCOMPARE(m_host->count(JsonLineProcess::event("data_send_failed")), reason.isEmpty() ? 0 : 1);
    verifyCleanOutput();
}

void tst_Host::uploadSaved()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString saveDir = dir.filePath("uploads/nested");
    QVERIFY(startHost({"--save-dir", saveDir}));

    auto odd = online(kOddName);
    QVERIFY(odd);
    const QList<QByteArray> uploads{TestData::pattern(2 * 1024 * 1024 + 5, 1), TestData::pattern(1000, 2)};
    QStringList files;
    for (const QByteArray& bytes : uploads) {
        const int before = odd->messages.size();
        odd->send({{"request_data_sending", 1}, {"client_name", kOddName}, {"data_size", bytes.size()},
                   {"label", "upload"}});
        QVERIFY(odd->waitForMessages(before + 1));
        const QJsonObject accept = odd->messages.last();
        QCOMPARE(accept.value("accept_data_sending").toInt(), 1);
        QVERIFY(DataClient::upload(quint16(accept.value("server_port").toInt()), bytes));

        const QJsonObject event = m_host->next(JsonLineProcess::event("data_received"));
        QCOMPARE(event.value("client").toString(), kOddName);
        QCOMPARE(event.value("size").toInt(-1), bytes.size());
        QCOMPARE(event.value("sha256").toString(), TestData::sha256(bytes));
        QCOMPARE(event.value("body").toObject().value("label").toString(), QString("upload"));
        QCOMPARE(event.value("body").toObject().value("data_size").toInt(), bytes.size());

        const QString path = event.value("file").toString();
        const QFileInfo info(path);
        QVERIFY2(info.isAbsolute(), qPrintable(path));
        // The client's name is reduced to safe characters and cannot leave the directory.
        QCOMPARE(info.absolutePath(), QDir(saveDir).absolutePath());
        QVERIFY2(QRegularExpression("^oddname-\\d{8}-\\d{6}-\\d{3}-\\d+\\.bin$").match(info.fileName()).hasMatch(),
                 qPrintable(info.fileName()));
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(TestData::sha256(saved.readAll()), TestData::sha256(bytes));
        files.append(path);
    }
    QCOMPARE(files.size(), 2);
    QVERIFY(files.at(0) != files.at(1));
    QCOMPARE(QDir(saveDir).entryList(QDir::Files).size(), 2);
    verifyCleanOutput();
}

void tst_Host::saveDirectory_data()
{
    QTest::addColumn<QString>("setup");   // what the directory holds or how it fails
    QTest::newRow("existing file") << "existing";
    QTest::newRow("read-only directory") << "read-only";
#ifdef Q_OS_UNIX
    QTest::newRow("write fails half way") << "size limit";
#endif
}

void tst_Host::saveDirectory()
{
    QFETCH(QString, setup);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString dir = QDir(root.filePath("uploads")).absolutePath();
    using SaveDirectory::entries;
    if (setup == "size limit") {
        // The shell limits the size of the files the host writes (in blocks
        // of 512 or 1024 bytes) and has it ignore SIGXFSZ, so the write fails.
        const QByteArray config = QJsonDocument(QJsonObject{
            {"users", QJsonArray{"alice"}}, {"ip", "127.0.0.1"}, {"port", m_port}}).toJson(QJsonDocument::Compact);
        QVERIFY(m_host->start("/bin/sh", {"-c", "trap '' XFSZ; ulimit -f 64 && exec \"$0\" \"$@\"", ZQ_HOST_PATH,
                                          "--library", ZQ_LIBRARY_PATH, "--config-json", QString::fromUtf8(config),
                                          "--save-dir", dir}));
        QVERIFY(!m_host->next(JsonLineProcess::event("started")).isEmpty());
    } else {
        QVERIFY(startHost({"--save-dir", dir}));
    }
    auto alice = online("alice");
    QVERIFY(alice);

    const QString marker = QStringLiteral("existing");
    int takenNames = 0;
    // The name the host picks holds the time to the millisecond: with
    // "existing", every first name from now until three seconds ahead of the
    // clock is taken.
    ZQ_PREPARE_SAVE_DIRECTORY(setup, dir, QStringLiteral("alice"), marker.toLatin1(), takenNames);

    const QByteArray bytes = TestData::pattern(1024 * 1024 + 7, 4);
    alice->send({{"request_data_sending", 1}, {"client_name", "alice"}, {"data_size", bytes.size()}});
    QVERIFY(alice->waitForMessages(1));
    const QJsonObject accept = alice->messages.last();
    QCOMPARE(accept.value("accept_data_sending").toInt(), 1);
    QVERIFY(DataClient::upload(quint16(accept.value("server_port").toInt()), bytes));
    const QJsonObject event = m_host->next(JsonLineProcess::event("data_received"));
    SaveDirectory::makeWritable(dir);
    QCOMPARE(event.value("size").toInt(-1), bytes.size());
    QCOMPARE(event.value("sha256").toString(), TestData::sha256(bytes));
    QCOMPARE(entries(root.path()), QStringList{"uploads"});

    if (setup != "existing") {
        QVERIFY(!event.contains("file"));
        const QString verb = setup == "read-only" ? QStringLiteral("create") : QStringLiteral("write");
        const QRegularExpression expected(
            QStringLiteral("zqnet-host: \"cannot %1 %2/alice-\\d{8}-\\d{6}-\\d{3}-1\\.bin: [^\"]+\"\n")
                .arg(verb, QRegularExpression::escape(dir)));
        QTRY_VERIFY2(expected.match(m_host->errorText()).hasMatch(), qPrintable(m_host->errorText().right(2000)));
        // Neither a partial file under the final name nor a temporary one is left.
        QCOMPARE(entries(dir), QStringList());
        // The host serves on.
        m_host->send({{"cmd", "status"}});
        QVERIFY(!m_host->next(JsonLineProcess::reply("status")).isEmpty());
        verifyCleanOutput();
        return;
    }

    const QFileInfo saved(event.value("file").toString());
    QCOMPARE(saved.absolutePath(), dir);
    const QRegularExpressionMatch match
        = QRegularExpression("^alice-(\\d{8}-\\d{6}-\\d{3})-(\\d+)\\.bin$").match(saved.fileName());
    QVERIFY2(match.hasMatch(), qPrintable(saved.fileName()));
    QFile file(saved.filePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(TestData::sha256(file.readAll()), TestData::sha256(bytes));
    // The taken name of that millisecond kept its bytes; the next one was chosen.
    QCOMPARE(match.captured(2), QString("2"));
    QFile taken(QStringLiteral("%1/alice-%2-1.bin").arg(dir, match.captured(1)));
    QVERIFY2(taken.open(QIODevice::ReadOnly), qPrintable(taken.fileName()));
    QCOMPARE(taken.readAll(), marker.toLatin1());
    QCOMPARE(entries(dir).size(), takenNames + 1);
    verifyCleanOutput();
}

void tst_Host::badCommands_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("errorPart");
    QTest::newRow("not JSON") << QByteArray("hello there") << "not JSON";
    QTest::newRow("truncated JSON") << QByteArray("{\"cmd\":\"status\"") << "not JSON";
    QTest::newRow("array") << QByteArray("[1,2]") << "not a JSON object";
    // A bare JSON string. The expected part is short, so it fits a complaint about the JSON as
    // well as one about the missing object.
    QTest::newRow("string") << QByteArray("\"status\"") << "not";
    QTest::newRow("no cmd") << QByteArray("{\"client\":\"alice\"}") << "missing field: cmd";
    QTest::newRow("cmd not text") << QByteArray("{\"cmd\":5}") << "cmd";
    QTest::newRow("unknown cmd") << QByteArray("{\"cmd\":\"reboot\"}") << "unknown command: reboot";
    QTest::newRow("send without client") << QByteArray("{\"cmd\":\"send\",\"body\":{}}") << "missing field: client";
    QTest::newRow("send without body") << QByteArray("{\"cmd\":\"send\",\"client\":\"alice\"}")
                                       << "missing field: body";
    QTest::newRow("send body not object") << QByteArray("{\"cmd\":\"send\",\"client\":\"alice\",\"body\":3}")
                                          << "body";
    // Data may come as "file" or as "data_base64"; with neither, the message asks for "file".
    QTest::newRow("send_data without data")
        << QByteArray("{\"cmd\":\"send_data\",\"client\":\"alice\",\"body\":{}}") << "missing field: file";
    // A complete command whose file cannot be opened: the host must answer with an error and make
    // no offer.
    QTest::newRow("send_data unreadable file")
        << QByteArray("{\"cmd\":\"send_data\",\"client\":\"alice\",\"body\":{},\"file\":\"/nonexistent/x.bin\"}")
        << "cannot read /nonexistent/x.bin";
    // The character @ is not in the base64 alphabet. A lenient decoder would skip it and offer
    // empty data.
    QTest::newRow("send_data bad base64")
        << QByteArray("{\"cmd\":\"send_data\",\"client\":\"alice\",\"body\":{},\"data_base64\":\"@@@\"}")
        << "base64";
}

void tst_Host::badCommands()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, errorPart);
    QVERIFY(startHost());
    auto alice = online("alice");
    QVERIFY(alice);

    // Sent as raw bytes with its own line end, because several rows are not JSON objects and could
    // not go through send().
    m_host->sendRaw(line + '\n');
    const QJsonObject reply = m_host->next(JsonLineProcess::reply("error"));
    // These replies carry no client or state, unlike those in sendToAbsentClient(), where the
    // command itself was understood.
    QCOMPARE(reply.keys(), (QStringList{"error", "reply"}));
    QVERIFY2(reply.value("error").toString().contains(errorPart), qPrintable(reply.value("error").toString()));

    // Still serving: commands are answered and messages flow.
    m_host->send({{"cmd", "send"}, {"client", "alice"}, {"body", QJsonObject{{"after", 1}}}});
    // The reply to the next command shows that the bad line was consumed completely and did not
    // spoil the one after it.
    QCOMPARE(m_host->next(JsonLineProcess::reply("ok")).value("cmd").toString(), QString("send"));
    QVERIFY(alice->waitForMessages(1));
    QCOMPARE(alice->messages.first(), (QJsonObject{{"after", 1}}));
    QCOMPARE(m_host->count(JsonLineProcess::reply("error")), 1);
    // The send_data rows must fail as a whole: no offer may be announced beside the error.
    QCOMPARE(m_host->count(JsonLineProcess::reply("send_data")), 0);
    QCOMPARE(m_host->process().state(), QProcess::Running);
    verifyCleanOutput();
}

void tst_Host::quitReportsOffline()
{
    QVERIFY(startHost());
    auto alice = online("alice");
    auto bob = online("bob");
    QVERIFY(alice && bob);
    m_host->send({{"cmd", "quit"}});
    QVERIFY(m_host->waitForFinished());
    // The program has to leave through its normal end; a crash after the last line would otherwise
    // go unnoticed.
    QCOMPARE(m_host->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_host->process().exitCode(), 0);

    const QList<QJsonObject> offline = m_host->matching(JsonLineProcess::event("offline"));
    QCOMPARE(offline.size(), 2);
    // Sorted because the test does not depend on which client is taken offline first.
    QStringList names{offline.at(0).value("client").toString(), offline.at(1).value("client").toString()};
    names.sort();
    QCOMPARE(names, (QStringList{"alice", "bob"}));
    // The quit is answered after the offline events.
    QCOMPARE(m_host->lines().last(), (QJsonObject{{"reply", "ok"}, {"cmd", "quit"}}));
    // The clients see their connections closed, so the shutdown reached the sockets and not just
    // the log.
    QVERIFY(alice->waitForDisconnected());
    QVERIFY(bob->waitForDisconnected());
    verifyCleanOutput();
}

void tst_Host::signalReportsOffline_data()
{
    QTest::addColumn<QString>("kind");
    for (const QString& kind : TerminationRequest::kinds())
        QTest::newRow(qPrintable(kind)) << kind;
}

// SIGINT and SIGTERM on Unix, Ctrl-C and Ctrl-Break on Windows: what quit
// does, without its reply.
void tst_Host::signalReportsOffline()
{
    QFETCH(QString, kind);
    QVERIFY(startHost());
    auto alice = online("alice");
    auto bob = online("bob");
    QVERIFY(alice && bob);
    QString error;
    if (!m_host->requestTermination(kind, &error)) {
        if (NativeSocket::underWine() && kind == QLatin1String("Ctrl-Break"))
            QSKIP(qPrintable("Wine generates no Ctrl-Break event: " + error));
        QFAIL(qPrintable(error));
    }
    QVERIFY(m_host->waitForFinished());
    QCOMPARE(m_host->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_host->process().exitCode(), 0);
    QCOMPARE(m_host->count(JsonLineProcess::event("offline", "alice")), 1);
    QCOMPARE(m_host->count(JsonLineProcess::event("offline", "bob")), 1);
    QCOMPARE(m_host->count(JsonLineProcess::event("offline")), 2);
    QCOMPARE(m_host->lines().last().value("event").toString(), QString("offline"));
    QVERIFY(alice->waitForDisconnected());
    verifyCleanOutput();
}

void tst_Host::endOfInputDoesNotQuit()
{
    QVERIFY(startHost());
    m_host->send({{"cmd", "status"}});
    // A last line without a newline is still a command.
    m_host->sendRaw("{\"cmd\":\"clients\"}");
    m_host->closeInput();
    QVERIFY(!m_host->next(JsonLineProcess::reply("status")).isEmpty());
    QVERIFY(!m_host->next(JsonLineProcess::reply("clients")).isEmpty());

    // Still serving after the end of input.
    auto alice = online("alice");
    QVERIFY(alice);
    alice->send({{"text", "still there"}});
    QCOMPARE(m_host->next(JsonLineProcess::event("message")).value("body").toObject().value("text").toString(),
             QString("still there"));
    QCOMPARE(m_host->process().state(), QProcess::Running);

    QString error;
    QVERIFY2(m_host->requestTermination(TerminationRequest::kinds().first(), &error), qPrintable(error));
    QVERIFY(m_host->waitForFinished());
    QCOMPARE(m_host->process().exitCode(), 0);
    QCOMPARE(m_host->count(JsonLineProcess::event("offline", "alice")), 1);
    verifyCleanOutput();
}

// Commands come from standard input of every kind with every event
// dispatcher: a regular file and /dev/null, which epoll cannot watch, as
// well as a pipe. The commands are read to the end of input; without a quit
// among them the host keeps serving until a signal ends it.
void tst_Host::standardInputKinds_data()
{
    QTest::addColumn<QString>("dispatcher");
    QTest::addColumn<QString>("input");   // "file", "null", "pipe" or "terminal"
    QTest::addColumn<bool>("quit");       // the commands end with quit
    QStringList dispatchers{QStringLiteral("glib")};
#ifdef Q_OS_UNIX
    dispatchers << QStringLiteral("unix");
#endif
#ifdef Q_OS_LINUX
    dispatchers << QStringLiteral("epoll");
#endif
    for (const QString& dispatcher : dispatchers) {
        const QByteArray name = dispatcher.toUtf8();
        QTest::newRow(name + ", file with quit") << dispatcher << "file" << true;
        QTest::newRow(name + ", file without quit") << dispatcher << "file" << false;
        QTest::newRow(name + ", /dev/null") << dispatcher << "null" << false;
        QTest::newRow(name + ", pipe with quit") << dispatcher << "pipe" << true;
#ifdef Q_OS_LINUX
        QTest::newRow(name + ", terminal with quit") << dispatcher << "terminal" << true;
#endif
    }
}

void tst_Host::standardInputKinds()
{
    QFETCH(QString, dispatcher);
    QFETCH(QString, input);
    QFETCH(bool, quit);
    // A last line without a newline is still a command.
    QByteArray commands;
    if (input != "null")
        commands = "{\"cmd\":\"status\"}\n{\"cmd\":\"clients\"}";
    if (quit)
        commands += "\n{\"cmd\":\"quit\"}";
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (input == "file") {
        QFile file(dir.filePath("commands.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(commands), qint64(commands.size()));
        file.close();
        m_host->process().setStandardInputFile(file.fileName());
    } else if (input == "null") {
        m_host->process().setStandardInputFile(QProcess::nullDevice());
    }
#ifdef Q_OS_LINUX
    // A pseudo-terminal: the host reads its far side, the test types on this one.
    int terminal = -1;
    if (input == "terminal") {
        terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
        QVERIFY(terminal >= 0);
        QVERIFY(::grantpt(terminal) == 0 && ::unlockpt(terminal) == 0);
        m_host->process().setStandardInputFile(QString::fromLocal8Bit(::ptsname(terminal)));
    }
    const auto closeTerminal = qScopeGuard([terminal] {
        if (terminal >= 0)
            ::close(terminal);
    });
#endif
    QVERIFY(startHost({"--dispatcher", dispatcher}));
    if (input == "pipe") {
        m_host->sendRaw(commands);
        m_host->closeInput();
    }
#ifdef Q_OS_LINUX
    if (input == "terminal") {
        // A terminal hands over whole lines only.
        const QByteArray typed = commands + "\n";
        QCOMPARE(::write(terminal, typed.constData(), size_t(typed.size())), ssize_t(typed.size()));
    }
#endif
    if (input != "null") {
        QVERIFY(!m_host->next(JsonLineProcess::reply("status")).isEmpty());
        QVERIFY(!m_host->next(JsonLineProcess::reply("clients")).isEmpty());
    }
    if (quit) {
        QVERIFY(m_host->waitForFinished());
    } else {
        auto alice = online("alice");
        QVERIFY(alice);
        QCOMPARE(m_host->process().state(), QProcess::Running);
        QString error;
        QVERIFY2(m_host->requestTermination(TerminationRequest::kinds().first(), &error), qPrintable(error));
        QVERIFY(m_host->waitForFinished());
        QCOMPARE(m_host->count(JsonLineProcess::event("offline", "alice")), 1);
    }
    QCOMPARE(m_host->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_host->process().exitCode(), 0);
    // Nothing complained about the input it was given.
    QVERIFY2(!m_host->errorText().contains(QStringLiteral("cannot watch")), qPrintable(m_host->errorText()));
    verifyCleanOutput();
}

void tst_Host::unreadOutputDoesNotStallServer_data()
{
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<bool>("warns");
    QTest::newRow("default backlog warning") << QStringList() << false;
    // 100000 bytes are about six of the 16 KiB lines sent below, so 200 of them go far beyond the
    // limit. The default has to be larger than the whole backlog of about 3.3 MB, as the other row
    // expects no warning.
    QTest::newRow("small backlog warning") << QStringList{"--output-backlog-warning", "100000"} << true;
}

// Checks that the host's server goes on working while its output pipe is full. Until the output is
// read again, the test must use blocking socket calls: anything that runs the event loop would let
// QProcess empty the pipe and end the situation under test.
void tst_Host::unreadOutputDoesNotStallServer()
{
    QFETCH(QStringList, extra);
    QFETCH(bool, warns);
    const QString warning = QStringLiteral("standard output is not being read fast enough");
    QVERIFY(startHost(extra));
    auto alice = online("alice");
    QVERIFY(alice);

    // From here on the event loop does not run, so nobody reads the host's
    // standard output: these messages give it far more events than its pipe holds.
    const int messages = 200;
    // Makes each message, and so each event line, a little over 16 KiB: four of them do not quite
    // fit in a pipe of 64 KiB.
    const QString pad(16 * 1024, QLatin1Char('x'));
    for (int i = 0; i < messages; ++i)
        alice->send({{"seq", i}, {"pad", pad}});
    // send() leaves data in the socket's buffer; without the event loop it has to be pushed out
    // here.
    QVERIFY(flushBlocking(alice->socket()));
#ifdef Q_OS_LINUX
    // The pipe (64 KiB) is as full as lines of 16 KiB fill it: a host writing
    // its events inline would now be stuck.
    const qint64 pid = m_host->process().processId();
    bool full = false;
    // Polls with plain sleeps for at most ten seconds. QTRY_VERIFY would run the event loop and
    // thereby read the pipe.
    for (int waited = 0; waited < 10000 && !full; waited += 10) {
        // Half the pipe is enough as a sign: whole lines may not fill it to the last byte, and -1
        // for a pipe that was not found does not pass.
        full = unreadStdout(pid) >= 32768;
        if (!full)
            QThread::msleep(10);
    }
    QVERIFY2(full, qPrintable(QString::number(unreadStdout(pid))));
#endif

    const QByteArray bytes = TestData::pattern(100000, 3);
    alice->send({{"request_data_sending", 1}, {"client_name", "alice"}, {"data_size", bytes.size()}});
    QVERIFY(flushBlocking(alice->socket()));
    // waitForReadyRead() serves this socket alone; its readyRead feeds the client's messages.
    while (alice->messages.isEmpty() && alice->socket().waitForReadyRead(10000)) {
    }
    // The server answered the request although its 200 events are stuck behind a full pipe.
    QCOMPARE(alice->messages.size(), 1);
    const QJsonObject accept = alice->messages.first();
    QCOMPARE(accept.value("accept_data_sending").toInt(), 1);
    // The entire transfer also takes place while the output is blocked.
    QVERIFY(uploadBlocking(quint16(accept.value("server_port").toInt()), bytes));
#ifdef Q_OS_LINUX
    // Checks the premise again: had somebody read the pipe in between, the upload would have
    // proved nothing.
    QVERIFY(unreadStdout(pid) >= 32768);
#endif

    // Reading resumes: every event arrives, in order.
    QVERIFY(!m_host->next(JsonLineProcess::event("data_received"), 20000).isEmpty());
    const QList<QJsonObject> received = m_host->matching(JsonLineProcess::event("message"));
    // None lost while the output was blocked; the sequence number in each body then proves the
    // order.
    QCOMPARE(received.size(), messages);
    for (int i = 0; i < messages; ++i) {
        QCOMPARE(received.at(i).value("body").toObject().value("seq").toInt(-1), i);
        // The length shows that long lines were put together again completely from several reads.
        QCOMPARE(received.at(i).value("body").toObject().value("pad").toString().size(), pad.size());
    }
    const QJsonObject event = m_host->matching(JsonLineProcess::event("data_received")).first();
    QCOMPARE(event.value("sha256").toString(), TestData::sha256(bytes));
    // The upload was made after the messages, so its event has to be the line directly after the
    // last of them.
    QCOMPARE(m_host->lines().indexOf(event), m_host->lines().indexOf(received.last()) + 1);
    // A warning for the backlog, not one per line past the limit, and the
    // all-clear once the reader has caught up. A host that is still turning
    // the messages into lines while this reader drains them (slow machines,
    // Wine) may fall behind once more after an all-clear: then it warns
    // again, and again gives the all-clear.
    const QString caughtUp = QStringLiteral("zqnet-host: standard output has caught up");
    if (warns) {
        QTRY_VERIFY(m_host->errorText().contains(caughtUp));
        // Equal counts mean that each warning has been followed by its all-clear; retried because
        // the last one may still be on its way.
        QTRY_COMPARE(m_host->errorText().count(caughtUp), m_host->errorText().count(warning));
        // With 200 messages fewer than 20 warnings are allowed, so a warning per line would fail.
        QVERIFY2(m_host->errorText().count(warning) < messages / 10, qPrintable(m_host->errorText().right(2000)));
    } else {
        QCOMPARE(m_host->errorText().count(warning), 0);
        QCOMPARE(m_host->errorText().count(caughtUp), 0);
    }

    // Quit writes everything before the program ends, however much is queued.
    for (int i = 0; i < messages; ++i)
        alice->send({{"seq", messages + i}, {"pad", pad}});
    // The second batch carries the numbers 200 to 399, which continues the first, so all messages
    // can be checked as one sequence at the end.
    QVERIFY(flushBlocking(alice->socket()));
#ifdef Q_OS_LINUX
    // Waits for a full pipe once more, so that the quit command meets a queue that cannot be
    // emptied yet.
    full = false;
    for (int waited = 0; waited < 10000 && !full; waited += 10) {
        full = unreadStdout(pid) >= 32768;
        if (!full)
            QThread::msleep(10);
    }
    QVERIFY(full);
    // Straight into the child's input, with the event loop still not running;
    // the host has quit when it drops alice.
    QVERIFY(writeToStdin(pid, "{\"cmd\":\"quit\"}\n"));
    // The closed connection is the sign, visible without reading any output, that the quit was
    // carried out. The state is tested first because waiting fails on a socket that is already
    // closed.
    QVERIFY(alice->socket().state() == QAbstractSocket::UnconnectedState
            || alice->socket().waitForDisconnected(10000));
#else
    // Elsewhere the pipe cannot be inspected, so the test waits for message 201, the first of the
    // second batch, and then quits in the usual way.
    QVERIFY(m_host->waitForCount(JsonLineProcess::event("message"), messages + 1, 20000));
    m_host->send({{"cmd", "quit"}});
#endif
    // A long limit: the host first has to write its whole queue, and this process has to read it.
    QVERIFY(m_host->waitForFinished(20000));
    QCOMPARE(m_host->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_host->process().exitCode(), 0);
    // The quit reply comes at the very end, behind all queued events, so nothing after it can have
    // been lost.
    QCOMPARE(m_host->lines().last(), (QJsonObject{{"reply", "ok"}, {"cmd", "quit"}}));
    // Messages the server had not read when it was freed are not reported;
    // every one it did report arrives, in order.
    const QList<QJsonObject> all = m_host->matching(JsonLineProcess::event("message"));
    // The number equals the position, so what was reported is an unbroken run from 0 on; a message
    // missing in the middle would shift the rest.
    for (int i = 0; i < all.size(); ++i)
        QCOMPARE(all.at(i).value("body").toObject().value("seq").toInt(-1), i);
#ifdef Q_OS_LINUX
    // More than the pipe holds (four of these lines): the rest waited in the host's queue.
    QVERIFY2(all.size() > messages + 8, qPrintable(QString::number(all.size())));
#endif
    QCOMPARE(m_host->count(JsonLineProcess::event("offline", "alice")), 1);

    if (!warns)
        QCOMPARE(m_host->errorText().count(warning), 0);
    verifyCleanOutput();
}

void tst_Host::descriptorLimitRaised()
{
#ifndef Q_OS_LINUX
    QSKIP("the limits of a running process are read from /proc");
#else
    // A child inherits the limits of its parent, so the hard limit of this process is the one the
    // host can reach.
    const QPair<QByteArray, QByteArray> own = openFileLimits(QCoreApplication::applicationPid());
    QVERIFY(!own.second.isEmpty());
    // The word "unlimited" is tested first, since it would turn into 0 as a number. With a hard
    // limit of 256 or less, the soft limit set below would leave nothing to raise.
    if (own.second != "unlimited" && own.second.toLongLong() <= 256)
        QSKIP("the hard limit of open files is too low to show a raise");

    const QByteArray config = QJsonDocument(QJsonObject{
        {"users", QJsonArray{"alice"}}, {"ip", "127.0.0.1"}, {"port", m_port}}).toJson(QJsonDocument::Compact);
    // -S lowers the soft limit alone. exec keeps the process, so processId() is that of the host
    // and /proc shows its limits, not those of a shell.
    QVERIFY(m_host->start("/bin/sh", {"-c", "ulimit -Sn 256 && exec \"$0\" \"$@\"", ZQ_HOST_PATH,
                                      "--library", ZQ_LIBRARY_PATH, "--config-json", QString::fromUtf8(config)}));
    QVERIFY(!m_host->next(JsonLineProcess::event("started")).isEmpty());
    const QPair<QByteArray, QByteArray> limits = openFileLimits(m_host->process().processId());
    // The hard limit must be as inherited; the soft limit, set to 256 by the shell, must have been
    // raised to it.
    QCOMPARE(limits.second, own.second);
    QCOMPARE(limits.first, limits.second);
    // The log states the value reached, in the same form as /proc gives it.
    QTRY_VERIFY2(m_host->errorText().contains("zqnet-host: descriptor limit " + limits.first),
                 qPrintable(m_host->errorText()));
    // A client coming online shows that the server works with the raised limit.
    QVERIFY(online("alice"));
    verifyCleanOutput();
#endif
}

// A driver that stops reading: past --output-backlog-limit the host says so
// and waits for it instead of growing, and when nothing is taken for
// --output-stall-ms it ends with status 3, whether the bytes come as many
// lines or as one line far longer than the limit.
void tst_Host::outputBacklogLimit_data()
{
    QTest::addColumn<int>("messageBytes");
    QTest::addColumn<int>("messages");
    QTest::newRow("many messages") << 256 * 1024 << 64;
    QTest::newRow("one long message") << 16 * 1024 * 1024 << 1;
}

void tst_Host::outputBacklogLimit()
{
    QFETCH(int, messageBytes);
    QFETCH(int, messages);
    const qint64 limit = 4 * 1024 * 1024;
    QVERIFY(startHost({"--output-backlog-limit", QString::number(limit), "--output-stall-ms", "1000"}));
    auto alice = online("alice");
    QVERIFY(alice);

    // From here on the event loop does not run, so nobody reads the host's
    // standard output: six times 16 MiB of output wait for it.
    const QByteArray frame = controlFrame(messageBytes);
    for (int i = 0; i < messages; ++i)
        alice->sendRaw(frame);
    // The host may end before it has read all of it.
    flushBlocking(alice->socket());
#ifdef Q_OS_LINUX
    // Sampled, still without the event loop, until the host has ended.
    const qint64 peakKb = peakResidentKb(m_host->process().processId(), 20000);
#if !defined(ZQ_ASAN) && !defined(ZQ_TSAN)
    // The program itself, the limit and one message being decoded (about
    // three bytes per byte); a host that kept every line would hold 96 MiB
    // of them on top.
    const qint64 boundKb = 48 * 1024 + 4 * qint64(messageBytes) / 1024;
    QVERIFY2(peakKb > 0 && peakKb < boundKb, qPrintable(QStringLiteral("%1 KiB").arg(peakKb)));
#else
    Q_UNUSED(peakKb);
#endif
#elif defined(Q_OS_WIN)
    // Its end, waited for without reading its output as waitForFinished()
    // does: the host must find its reader stalled however slowly it gets
    // through the messages.
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, DWORD(m_host->process().processId()));
    QVERIFY(process);
    const DWORD waited = ::WaitForSingleObject(process, 20000);
    ::CloseHandle(process);
    QCOMPARE(waited, DWORD(WAIT_OBJECT_0));
#else
    // Longer than the stall time without reading.
    QThread::msleep(3000);
#endif
    QVERIFY(m_host->waitForFinished(20000));
    QCOMPARE(m_host->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_host->process().exitCode(), 3);
    const QString said = m_host->errorText();
    QVERIFY2(said.contains(QStringLiteral("zqnet-host: more than %1 bytes of events wait for standard output; the "
                                          "program waits for its reader").arg(limit)),
             qPrintable(said));
    QVERIFY2(said.contains(QStringLiteral("zqnet-host: standard output is not being read: nothing taken for "
                                          "1000 ms with ")),
             qPrintable(said));
    QVERIFY2(said.contains(QStringLiteral("more than the limit of %1; every further event is discarded and the "
                                          "program exits with status 3").arg(limit)),
             qPrintable(said));
    QCOMPARE(said.count(QStringLiteral("standard output is not being read: ")), 1);
    // What the driver still finds is whole events, in order; not all of them.
    const QList<QJsonObject> received = m_host->matching(JsonLineProcess::event("message"));
    QVERIFY(received.size() < messages);
    for (const QJsonObject& event : received)
        QCOMPARE(event.value("body").toObject().value("t").toString(), QString(messageBytes, QChar(1)));
}

// A driver that reads as the lines come is never cut off, however many
// bytes pass in all, nor by a line far longer than the limit, which goes out
// at its pace: the limit counts only what waits.
void tst_Host::readerThatKeepsUpIsNotCut()
{
    const qint64 limit = 1024 * 1024;
    QVERIFY(startHost({"--output-backlog-limit", QString::number(limit), "--output-stall-ms", "2000"}));
    auto alice = online("alice");
    QVERIFY(alice);
    // Rounds of four lines of 192 KiB, 12 MiB in all: twelve times the limit.
    const int bytes = 32 * 1024;
    const QByteArray frame = controlFrame(bytes);
    const QString expected(bytes, QChar(1));
    const int rounds = 16;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < 4; ++i)
            alice->sendRaw(frame);
        for (int i = 0; i < 4; ++i) {
            const QJsonObject event = m_host->next(JsonLineProcess::event("message", "alice"));
            QCOMPARE(event.value("body").toObject().value("t").toString(), expected);
        }
    }
    // 24 MiB in one line, 24 times the limit.
    const int longBytes = 4 * 1024 * 1024;
    alice->sendRaw(controlFrame(longBytes));
    const QJsonObject event = m_host->next(JsonLineProcess::event("message", "alice"), 30000);
    QVERIFY(event.value("body").toObject().value("t").toString() == QString(longBytes, QChar(1)));
    alice->sendRaw(frame);
    QCOMPARE(m_host->next(JsonLineProcess::event("message", "alice")).value("body").toObject().value("t").toString(),
             expected);
    QCOMPARE(m_host->process().state(), QProcess::Running);
    m_host->send({{"cmd", "quit"}});
    QVERIFY(m_host->waitForFinished());
    QCOMPARE(m_host->process().exitCode(), 0);
    QVERIFY2(!m_host->errorText().contains(QStringLiteral("not being read")), qPrintable(m_host->errorText()));
    QVERIFY2(!m_host->errorText().contains(QStringLiteral("exits with status")), qPrintable(m_host->errorText()));
    // The long line waits for its reader again and again, a chunk at a time:
    // one warning says so, not one per chunk.
    QVERIFY2(m_host->errorText().count(QStringLiteral("the program waits for its reader")) <= 1,
             qPrintable(QStringLiteral("%1 warnings").arg(
                 m_host->errorText().count(QStringLiteral("the program waits for its reader")))));
    verifyCleanOutput();
}

// One long message (40 MiB of control bytes: a 240 MiB line) in an address
// space of 900,000 KiB. Written a chunk at a time it fits: a reader that
// reads gets the whole line, and one that does not meets the limit and the
// stall time, with status 3. Formatted whole, as one array grown by doubling, the line needs
// about 15 bytes per byte received and ends in std::bad_alloc.
void tst_Host::longMessageUnderAddressLimit_data()
{
    QTest::addColumn<bool>("read");
    QTest::newRow("read") << true;
    QTest::newRow("not read") << false;
}

void tst_Host::longMessageUnderAddressLimit()
{
#if !defined(Q_OS_LINUX)
    QSKIP("ulimit -v is a Linux shell's");
#elif defined(ZQ_ASAN) || defined(ZQ_TSAN)
    QSKIP("a sanitizer's shadow memory does not fit an address-space limit");
#else
    QFETCH(bool, read);
    const int bytes = 40 * 1024 * 1024;
    const qint64 limit = 32 * 1024 * 1024;
    const QByteArray config = QJsonDocument(QJsonObject{
        {"users", QJsonArray{"alice"}}, {"ip", "127.0.0.1"}, {"port", m_port}}).toJson(QJsonDocument::Compact);
    QStringList arguments{"-c", "ulimit -v 900000 && exec \"$0\" \"$@\"", ZQ_HOST_PATH,
                          "--library", ZQ_LIBRARY_PATH, "--config-json", QString::fromUtf8(config)};
    if (!read)
        arguments << "--output-backlog-limit" << QString::number(limit) << "--output-stall-ms" << "1000";
    QVERIFY(m_host->start("/bin/sh", arguments));
    QVERIFY(!m_host->next(JsonLineProcess::event("started")).isEmpty());
    auto alice = online("alice");
    QVERIFY(alice);
    alice->sendRaw(controlFrame(bytes));
    if (read) {
        const QJsonObject event = m_host->next(JsonLineProcess::event("message", "alice"), 60000);
        QCOMPARE(event.value("body").toObject().value("t").toString().size(), bytes);
        QVERIFY(event.value("body").toObject().value("t").toString() == QString(bytes, QChar(1)));
        QCOMPARE(m_host->process().state(), QProcess::Running);
        m_host->send({{"cmd", "quit"}});
        QVERIFY(m_host->waitForFinished(20000));
        QCOMPARE(m_host->process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_host->process().exitCode(), 0);
    } else {
        flushBlocking(alice->socket());
        // Still without the event loop: nothing is read until the host has ended.
        peakResidentKb(m_host->process().processId(), 30000);
        QVERIFY(m_host->waitForFinished(60000));
        QCOMPARE(m_host->process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_host->process().exitCode(), 3);
        QVERIFY2(m_host->errorText().contains(QStringLiteral("more than the limit of %1").arg(limit)),
                 qPrintable(m_host->errorText().right(2000)));
    }
    QVERIFY2(!m_host->errorText().contains(QStringLiteral("bad_alloc")), qPrintable(m_host->errorText().right(2000)));
#endif
}

// No display is needed: the generated main() creates a QCoreApplication, whose event loop serves
// the sockets and the child process.
QTEST_GUILESS_MAIN(tst_Host)
#include "tst_host.moc"
