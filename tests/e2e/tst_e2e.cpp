// The system as users run it: zqnet-host with two zqnet-client processes,
// every one of them a real child process talking over loopback TCP.
//
// With ZQ_E2E_OTHER_HOST, ZQ_E2E_OTHER_CLIENT and ZQ_E2E_OTHER_LIBRARY set to
// the programs of another build (the Windows build, run by ZQ_E2E_OTHER_RUNNER,
// Wine), the same run is made with the other build's host and this build's
// clients, and the other way round.
#include "jsonlineprocess.h"
#include "testdata.h"
#include "testports.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <memory>

namespace {
// True only when the whole array was accepted: a failed open, a failed write (-1) and a short
// write all give false. WriteOnly truncates, so an existing file is replaced, and the file closes
// when the QFile goes out of scope.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A path a program of the other build reported. Wine's drive Z: is the Unix
// root, so "Z:\\tmp\\x" is "/tmp/x" here.
QString localPath(QString path)
{
#ifndef Q_OS_WIN
    // Only a path that starts with drive Z is rewritten: mid(2) drops the "Z:" and the backslashes
    // become slashes. A plain Unix path or a path on another drive letter comes back as it was.
    if (path.size() > 2 && path.at(1) == QLatin1Char(':') && path.at(0).toUpper() == QLatin1Char('Z'))
        path = path.mid(2).replace(QLatin1Char('\\'), QLatin1Char('/'));
#endif
    return path;
}

// A file that can't be opened gives an empty array instead of an error. The callers compare hashes
// with non-empty test data, so a missing file still fails the test.
QByteArray readFile(const QString& path)
{
    QFile file(localPath(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
}

// Qt Test runs the private slots: init() before each test function and again before each data row,
// with hostAndTwoClients_data() supplying the rows. The members therefore hold the state of one
// row only; the helpers rely on init() having filled m_port, m_tempDir and m_host.
class tst_E2e : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void hostAndTwoClients_data();
    void hostAndTwoClients();
    void secretsAndTickets();

private:
    std::unique_ptr<JsonLineProcess> startClient(const QString& name);
    static bool startProgram(JsonLineProcess& process, const QStringList& command, const QStringList& arguments);
    QJsonObject clientRecord(const QString& name);

    std::unique_ptr<QTemporaryDir> m_tempDir;   // a fresh one for each row
    quint16 m_port = 0;
    // For example {"wine", "client.exe"} with a runner, or just {client} without. startClient()
    // reads it, so a test must set it before calling that.
    QStringList m_client;   // the client program, after its runner if it has one
    // Declared after m_tempDir, so when the test object is destroyed the host goes before the
    // directory it saves into.
    std::unique_ptr<JsonLineProcess> m_host;
};

// The host object is created here but not started, because each test passes its own arguments. A
// QVERIFY that fails here makes Qt Test skip the test function for that row.
void tst_E2e::init()
{
    m_tempDir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_tempDir->isValid());
    m_port = TestPorts::freePort();
    m_host.reset(new JsonLineProcess);
}

bool tst_E2e::startProgram(JsonLineProcess& process, const QStringList& command, const QStringList& arguments)
{
    // The first entry is the program and the rest go ahead of the arguments: {"wine", "host.exe"}
    // with {"--library", x} runs wine with host.exe --library x. The command must not be empty, as
    // first() needs an entry.
    return process.start(command.first(), command.mid(1) + arguments);
}

// Returns null when the program can't be started, so callers check the pointer before use. A
// non-null result says only that the process runs; whether it reached the host shows in its later
// events.
std::unique_ptr<JsonLineProcess> tst_E2e::startClient(const QString& name)
{
    auto client = std::make_unique<JsonLineProcess>();
    if (!startProgram(*client, m_client, {"--host", "127.0.0.1", "--port", QString::number(m_port), "--name", name,
                                          "--save-dir", m_tempDir->filePath("client-" + name)}))
        return nullptr;
    return client;
}

// Asks the running host for its client list and picks the entry by name. An unknown name gives an
// empty object, so callers that expect a 0 read fields with toInt(-1) to tell "absent" from
// "zero".
QJsonObject tst_E2e::clientRecord(const QString& name)
{
    m_host->send({{"cmd", "clients"}});
    const QJsonArray clients = m_host->next(JsonLineProcess::reply("clients")).value("clients").toArray();
    for (const QJsonValue& client : clients) {
        if (client.toObject().value("name").toString() == name)
            return client.toObject();
    }
    return QJsonObject();
}

void tst_E2e::hostAndTwoClients_data()
{
    // The column names and types must match the QFETCH lines in hostAndTwoClients(). The library
    // is a column of its own because it must come from the same build as the host; the clients
    // take none.
    QTest::addColumn<QStringList>("host");
    QTest::addColumn<QString>("library");
    QTest::addColumn<QStringList>("client");
    const QStringList host{QStringLiteral(ZQ_HOST_PATH)};
    const QStringList client{QStringLiteral(ZQ_CLIENT_PATH)};
    const QString library = QStringLiteral(ZQ_LIBRARY_PATH);
    QTest::newRow("this build") << host << library << client;

    const QString otherHost = qEnvironmentVariable("ZQ_E2E_OTHER_HOST");
    const QString otherClient = qEnvironmentVariable("ZQ_E2E_OTHER_CLIENT");
    const QString otherLibrary = qEnvironmentVariable("ZQ_E2E_OTHER_LIBRARY");
    // All three are needed for the mixed rows, so with one missing only the row for this build
    // runs. The runner is optional, and without it the other programs are started directly.
    if (otherHost.isEmpty() || otherClient.isEmpty() || otherLibrary.isEmpty())
        return;
    const QString runner = qEnvironmentVariable("ZQ_E2E_OTHER_RUNNER");
    const QStringList before = runner.isEmpty() ? QStringList() : QStringList{runner};
    QTest::newRow("other build's host, this build's clients") << before + QStringList{otherHost} << otherLibrary
                                                             << client;
    QTest::newRow("this build's host, other build's clients") << host << library
                                                             << before + QStringList{otherClient};
}

void tst_E2e::hostAndTwoClients()
{
    QFETCH(QStringList, host);
    QFETCH(QString, library);
    QFETCH(QStringList, client);
    m_client = client;
    // The configuration can go on the command line here because it holds no secrets.
    const QByteArray config = QJsonDocument(QJsonObject{
        {"users", QJsonArray{"alice", "bob"}}, {"ip", "127.0.0.1"}, {"port", m_port}})
                                  .toJson(QJsonDocument::Compact);
    QVERIFY(startProgram(*m_host, host, {"--library", library, "--config-json", QString::fromUtf8(config),
                                         "--save-dir", m_tempDir->filePath("host")}));
    // Waiting for this event before starting clients ensures there is a host to connect to. The
    // default of -1 makes a missing event or field fail instead of passing as 0.
    QCOMPARE(m_host->next(JsonLineProcess::event("started")).value("stopped").toInt(-1), 0);

    // Both come online.
    auto alice = startClient("alice");
    auto bob = startClient("bob");
    QVERIFY(alice && bob);
    QVERIFY(!alice->next(JsonLineProcess::event("connected")).isEmpty());
    QVERIFY(!bob->next(JsonLineProcess::event("connected")).isEmpty());
    // A client's "connected" doesn't yet mean the host accepted its name, as the second alice
    // below shows. The host's own "online" event is what makes it sound to read the record and
    // send messages.
    QVERIFY(m_host->waitForCount(JsonLineProcess::event("online", "alice"), 1));
    QVERIFY(m_host->waitForCount(JsonLineProcess::event("online", "bob"), 1));
    const QJsonObject aliceRecord = clientRecord("alice");
    QCOMPARE(aliceRecord.value("status").toInt(), 3);
    QCOMPARE(aliceRecord.value("ip").toString(), QString("127.0.0.1"));

    // A message each way.
    alice->send({{"cmd", "send"}, {"body", QJsonObject{{"text", "hello host"}}}});
    QCOMPARE(alice->next(JsonLineProcess::reply("ok")).value("cmd").toString(), QString("send"));
    const QJsonObject fromAlice = m_host->next(JsonLineProcess::event("message", "alice"));
    QCOMPARE(fromAlice.value("body").toObject(), (QJsonObject{{"text", "hello host"}}));
    m_host->send({{"cmd", "send"}, {"client", "bob"}, {"body", QJsonObject{{"text", "hello bob"}}}});
    QCOMPARE(bob->next(JsonLineProcess::event("message")).value("body").toObject(),
             (QJsonObject{{"text", "hello bob"}}));
    // Checked once bob has his message, to show that a message addressed to bob did not reach
    // alice too.
    QCOMPARE(alice->count(JsonLineProcess::event("message")), 0);

    // An upload of a few MiB from alice, saved by the host.
    const QByteArray up = TestData::pattern(3 * 1024 * 1024 + 333, 1);
    const QString upPath = m_tempDir->filePath("up.bin");
    QVERIFY(writeFile(upPath, up));
    alice->send({{"cmd", "upload"}, {"file", upPath}, {"body", QJsonObject{{"label", "photos"}}}});
    QCOMPARE(alice->next(JsonLineProcess::reply("ok")).value("cmd").toString(), QString("upload"));
    QVERIFY(alice->next(JsonLineProcess::event("upload_accepted")).value("port").toInt() >= 11025);
    const QJsonObject received = m_host->next(JsonLineProcess::event("data_received", "alice"), 30000);
    QCOMPARE(received.value("size").toInt(-1), up.size());
    QCOMPARE(received.value("sha256").toString(), TestData::sha256(up));
    QCOMPARE(received.value("body").toObject().value("label").toString(), QString("photos"));
    // The event's hash is what the host reports; this one is computed from the file on disk.
    // readFile() maps the path first, as the host may be the other build's.
    QCOMPARE(TestData::sha256(readFile(received.value("file").toString())), TestData::sha256(up));
    QCOMPARE(alice->next(JsonLineProcess::event("upload_done")).value("size").toInt(-1), up.size());

    // An offer of a few MiB to bob.
    const QByteArray down = TestData::pattern(4 * 1024 * 1024 + 3, 2);
    const QString downPath = m_tempDir->filePath("down.bin");
    QVERIFY(writeFile(downPath, down));
    m_host->send({{"cmd", "send_data"}, {"client", "bob"}, {"body", QJsonObject{{"label", "update"}}},
                  {"file", downPath}});
    // The reply carries the body as offered, with data_size added to the label given in the
    // command. Here it must be 4 * 1048576 + 3 = 4194307.
    const QJsonObject offer = m_host->next(JsonLineProcess::reply("send_data")).value("body").toObject();
    QCOMPARE(offer.value("data_size").toInt(-1), down.size());
    const QJsonObject fetched = bob->next(JsonLineProcess::event("data_received"), 30000);
    QCOMPARE(fetched.value("size").toInt(-1), down.size());
    QCOMPARE(fetched.value("sha256").toString(), TestData::sha256(down));
    QCOMPARE(fetched.value("body").toObject().value("label").toString(), QString("update"));
    QCOMPARE(TestData::sha256(readFile(fetched.value("file").toString())), TestData::sha256(down));
    // The sending side must also report the end, so the transfer is over on both sides before the
    // next step disturbs the connections.
    QVERIFY(!m_host->next(JsonLineProcess::event("data_send_end"), 30000).isEmpty());

    // A second "alice" is turned away; the first stays online on its connection.
    auto impostor = startClient("alice");
    QVERIFY(impostor);
    QVERIFY(!impostor->next(JsonLineProcess::event("connected")).isEmpty());
    QVERIFY(!impostor->next(JsonLineProcess::event("disconnected")).isEmpty());
    QVERIFY(impostor->waitForFinished());
    // The refused client has to report failure through its exit code, so a script that runs it can
    // notice.
    QVERIFY(impostor->process().exitCode() != 0);
    // Read after the impostor has exited, so its whole visit is covered. The unchanged session_id,
    // the single "online" and the absence of any "offline" together show the first connection was
    // neither replaced nor dropped and renewed.
    const QJsonObject aliceAfter = clientRecord("alice");
    QCOMPARE(aliceAfter.value("status").toInt(), 3);
    QCOMPARE(aliceAfter.value("session_id").toInt(), aliceRecord.value("session_id").toInt());
    QCOMPARE(m_host->count(JsonLineProcess::event("online", "alice")), 1);
    QCOMPARE(m_host->count(JsonLineProcess::event("offline")), 0);
    QCOMPARE(alice->count(JsonLineProcess::event("disconnected")), 0);

    // Killing bob's process takes bob offline.
    bob->process().kill();
    QVERIFY(bob->waitForFinished());
    const QJsonObject bobOffline = m_host->next(JsonLineProcess::event("offline", "bob"));
    QCOMPARE(bobOffline.value("ip").toString(), QString("127.0.0.1"));
    // bob stays in the host's list with status 0. Had his record vanished, the empty object would
    // yield -1 and fail.
    QCOMPARE(clientRecord("bob").value("status").toInt(-1), 0);

    // quit reports the rest offline and ends the host; alice sees her connection end.
    m_host->send({{"cmd", "quit"}});
    QVERIFY(m_host->waitForFinished());
    // Checked before the exit code, because the code means something only when the process did not
    // crash.
    QCOMPARE(m_host->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_host->process().exitCode(), 0);
    QCOMPARE(m_host->count(JsonLineProcess::event("offline", "alice")), 1);
    // The two are bob, killed above, and alice, reported at quit; the impostor adds none. The
    // counts are taken after the host has finished, so no later event can change them.
    QCOMPARE(m_host->count(JsonLineProcess::event("offline")), 2);
    QVERIFY(!alice->next(JsonLineProcess::event("disconnected")).isEmpty());
    QVERIFY(alice->waitForFinished());

    QCOMPARE(m_host->badLines(), QList<QByteArray>());
    QCOMPARE(alice->badLines(), QList<QByteArray>());
    QCOMPARE(bob->badLines(), QList<QByteArray>());
}

// The same tools with client secrets and data tickets: alice reads her
// secret from a file, bob from the environment, both transfer through
// ticketed data ports, and carol with a wrong secret never comes online.
// No secret shows in any program's output.
void tst_E2e::secretsAndTickets()
{
    m_client = QStringList{QStringLiteral(ZQ_CLIENT_PATH)};
    const QString aliceSecret = QStringLiteral("e2e-alice-5d1f9a");
    const QString bobSecret = QStringLiteral("e2e-bob-c02b77");
    const QString carolSecret = QStringLiteral("e2e-carol-91aa03");
    const QByteArray config = QJsonDocument(QJsonObject{
        {"users", QJsonArray{"alice", "bob", "carol"}}, {"ip", "127.0.0.1"}, {"port", m_port},
        {"secrets", QJsonObject{{"alice", aliceSecret}, {"bob", bobSecret}, {"carol", carolSecret}}},
        {"data_tickets", true}}).toJson(QJsonDocument::Compact);
    // A file: the configuration holds the secrets, and a command line is
    // visible to every local user.
    const QString configPath = m_tempDir->filePath("config.json");
    QVERIFY(writeFile(configPath, config));
    QVERIFY(m_host->start(QStringLiteral(ZQ_HOST_PATH),
                          {"--library", QStringLiteral(ZQ_LIBRARY_PATH), "--config", configPath,
                           "--save-dir", m_tempDir->filePath("host")}));
    QCOMPARE(m_host->next(JsonLineProcess::event("started")).value("stopped").toInt(-1), 0);

    const QString secretPath = m_tempDir->filePath("alice.secret");
    // The file ends in a newline that the configured secret doesn't have. alice coming online
    // below therefore also shows that the newline isn't taken as part of the secret.
    QVERIFY(writeFile(secretPath, aliceSecret.toUtf8() + "\n"));
    auto alice = std::make_unique<JsonLineProcess>();
    // Started directly, since startClient() has no way to pass a secret file or --identify. alice
    // needs no save directory because she only uploads here.
    QVERIFY(alice->start(QStringLiteral(ZQ_CLIENT_PATH),
                         {"--host", "127.0.0.1", "--port", QString::number(m_port), "--name", "alice",
                          "--secret-file", secretPath, "--identify"}));
    // setProcessEnvironment() replaces the child's whole environment, so the variable is added to
    // a copy of the current one; otherwise the client would lose settings such as its search
    // paths.
    auto withSecret = [](const QString& secret) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ZQNET_CLIENT_SECRET"), secret);
        return env;
    };
    auto bob = std::make_unique<JsonLineProcess>();
    // Must come before start(), as an environment set later has no effect on a running process.
    bob->process().setProcessEnvironment(withSecret(bobSecret));
    QVERIFY(bob->start(QStringLiteral(ZQ_CLIENT_PATH),
                       {"--host", "127.0.0.1", "--port", QString::number(m_port), "--name", "bob",
                        "--save-dir", m_tempDir->filePath("client-bob")}));
    auto carol = std::make_unique<JsonLineProcess>();
    // carol gets alice's secret, not a random string: a secret that is valid for one user must not
    // let in another name.
    carol->process().setProcessEnvironment(withSecret(aliceSecret));
    QVERIFY(carol->start(QStringLiteral(ZQ_CLIENT_PATH),
                         {"--host", "127.0.0.1", "--port", QString::number(m_port), "--name", "carol"}));

    QVERIFY(m_host->waitForCount(JsonLineProcess::event("online", "alice"), 1));
    QVERIFY(m_host->waitForCount(JsonLineProcess::event("online", "bob"), 1));
    // carol's connection itself succeeds; it is the host that then refuses her.
    QVERIFY(!carol->next(JsonLineProcess::event("connected")).isEmpty());
    // Polled, because the host's error text arrives at its own pace. The wait also gives the later
    // check that carol never came online its meaning: by then the host has already dealt with her.
    QTRY_VERIFY(m_host->errorText().contains(QLatin1String("Unknown client with IP:")));
    // alice's identify reaches the host without her secret.
    const QJsonObject identified = m_host->next(JsonLineProcess::event("message", "alice"));
    // The whole object is compared, so any extra field, a secret included, fails the test.
    QCOMPARE(identified.value("body").toObject(), (QJsonObject{{"identify", "alice"}}));

    const QByteArray up = TestData::pattern(2 * 1024 * 1024 + 17, 21);
    const QString upPath = m_tempDir->filePath("up.bin");
    QVERIFY(writeFile(upPath, up));
    alice->send({{"cmd", "upload"}, {"file", upPath}, {"body", QJsonObject{{"label", "photos"}}}});
    const QJsonObject received = m_host->next(JsonLineProcess::event("data_received", "alice"), 30000);
    QCOMPARE(received.value("size").toInt(-1), up.size());
    QCOMPARE(received.value("sha256").toString(), TestData::sha256(up));
    QCOMPARE(alice->next(JsonLineProcess::event("upload_done")).value("size").toInt(-1), up.size());

    const QByteArray down = TestData::pattern(3 * 1024 * 1024 + 5, 22);
    const QString downPath = m_tempDir->filePath("down.bin");
    QVERIFY(writeFile(downPath, down));
    m_host->send({{"cmd", "send_data"}, {"client", "bob"}, {"body", QJsonObject{{"label", "update"}}},
                  {"file", downPath}});
    const QJsonObject offer = m_host->next(JsonLineProcess::reply("send_data")).value("body").toObject();
    QCOMPARE(offer.value("data_size").toInt(-1), down.size());
    // With data_tickets on, the ticket must not appear in what the host program prints about the
    // offer.
    QVERIFY(!offer.contains("data_ticket"));
    const QJsonObject fetched = bob->next(JsonLineProcess::event("data_received"), 30000);
    QCOMPARE(fetched.value("size").toInt(-1), down.size());
    QCOMPARE(fetched.value("sha256").toString(), TestData::sha256(down));
    QCOMPARE(TestData::sha256(readFile(fetched.value("file").toString())), TestData::sha256(down));
    // The same on the receiving side: bob's client completes the transfer but leaves the ticket
    // out of the body it reports.
    QVERIFY(!fetched.value("body").toObject().contains("data_ticket"));
    QVERIFY(!m_host->next(JsonLineProcess::event("data_send_end"), 30000).isEmpty());

    m_host->send({{"cmd", "quit"}});
    QVERIFY(m_host->waitForFinished());
    QCOMPARE(m_host->process().exitCode(), 0);
    QCOMPARE(m_host->count(JsonLineProcess::event("online", "carol")), 0);
    // alice and bob once each. Taken after the host has ended, so both counts are final.
    QCOMPARE(m_host->count(JsonLineProcess::event("online")), 2);
    // The pointers are borrowed for the loop; the unique_ptrs keep ownership.
    for (JsonLineProcess* process : {m_host.get(), alice.get(), bob.get(), carol.get()}) {
        // Output is collected after this wait, so that what a client writes while shutting down is
        // searched as well.
        process->waitForFinished();
        const QByteArray everything = process->everything();
        // Each program is searched for all three secrets, its own included: four programs by three
        // secrets makes twelve checks. The failure message names the secret that was found.
        for (const QString& secret : {aliceSecret, bobSecret, carolSecret})
            QVERIFY2(!everything.contains(secret.toUtf8()), qPrintable(secret));
        QCOMPARE(process->badLines(), QList<QByteArray>());
    }
}

// Guiless gives a QCoreApplication, so the test needs no display but still has the event handling
// that child processes use. The moc file is included below because the Q_OBJECT class is defined
// in this .cpp.
QTEST_GUILESS_MAIN(tst_E2e)
#include "tst_e2e.moc"
