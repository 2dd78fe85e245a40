// zqnet-host with a "tls" key and zqnet-client with --tls, --cafile and
// --insecure, all real child processes over loopback.
#include "jsonlineprocess.h"
#include "testcertificates.h"
#include "testdata.h"
#include "testports.h"
#include "tls/tlsserverconfig.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <memory>

namespace {
// Succeeds only if every byte was accepted. The QFile is flushed and closed as it goes out of
// scope, so a child process started after the call finds the content in the file.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A file that cannot be opened reads as an empty array, so a hash comparison against a non-empty
// payload fails as an ordinary test failure.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const QString kInsecureWarning = QStringLiteral("zqnet-client: WARNING: --insecure");
}

// Each data row gets its own directory, port and host process from init(), while the certificates
// are made once and shared by the whole run.
class tst_TlsE2e : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void clientAgainstTlsHost_data();
    void clientAgainstTlsHost();
    void hostRefusesUnusableCertificate();

private:
    // Returns true once the host process was launched, which does not mean it accepted its
    // configuration. Callers wait for the "started" event or for the exit.
    bool startHost(const QJsonObject& tls, const QJsonObject& extra = QJsonObject());

    TestCertificates m_certs;
    // Empty when TLS can be tested, otherwise the reason it cannot. Test functions check it before
    // they touch m_certs, which may not have been created.
    QString m_skip;
    std::unique_ptr<QTemporaryDir> m_tempDir;
    quint16 m_port = 0;
    std::unique_ptr<JsonLineProcess> m_host;
};

// A missing TLS backend or a failure to create certificates is recorded rather than failed here,
// and the test functions turn the reason into a skip.
void tst_TlsE2e::initTestCase()
{
    QString why;
    if (!TlsServerConfig::isAvailable(&why)) {
        m_skip = why;
        return;
    }
    if (!m_certs.create(&why))
        m_skip = why;
}

// QtTest calls this before each data row. Replacing the QTemporaryDir removes the files of the row
// before, and a new host process object starts with no events counted.
void tst_TlsE2e::init()
{
    m_tempDir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_tempDir->isValid());
    m_port = TestPorts::freePort();
    m_host.reset(new JsonLineProcess);
}

bool tst_TlsE2e::startHost(const QJsonObject& tls, const QJsonObject& extra)
{
    QJsonObject config{{"users", QJsonArray{"alice", "bob"}},
                       {"ip", "127.0.0.1"},
                       {"port", m_port},
                       {"tls", tls}};
    // Inserted last, so a key in extra replaces the default of the same name.
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
        config.insert(it.key(), it.value());
    // A file, not --config-json: the configuration may hold secrets.
    const QString path = m_tempDir->filePath("host.json");
    if (!writeFile(path, QJsonDocument(config).toJson()))
        return false;
    return m_host->start(QStringLiteral(ZQ_HOST_PATH),
                         {"--library", QStringLiteral(ZQ_LIBRARY_PATH), "--config", path,
                          "--save-dir", m_tempDir->filePath("host")});
}

void tst_TlsE2e::clientAgainstTlsHost_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<bool>("warned");
    QTest::addColumn<int>("exitCode");   // of a client that is not accepted
    QTest::addColumn<QString>("hostLog");
    QTest::addColumn<bool>("secured");   // secrets and data tickets as well
    // The columns exist but no row does. QtTest then still calls the test function once without
    // data, which is why that function checks m_skip before its first QFETCH.
    if (!m_skip.isEmpty())
        return;
    QTest::newRow("--tls --cafile: verified")
        << QStringList{"--tls", "--cafile", m_certs.caFile()} << true << false << 0 << QString() << false;
    QTest::newRow("--tls --cafile, with a secret and data tickets")
        << QStringList{"--tls", "--cafile", m_certs.caFile()} << true << false << 0 << QString() << true;
    // The client gives up before anything is sent: it cannot connect.
    QTest::newRow("--tls --cafile of another CA: refused")
        << QStringList{"--tls", "--cafile", m_certs.otherCaFile()} << false << false << 3 << QString()
        << false;
    // The CA file given here did not issue the host's certificate, so connecting shows that
    // --insecure overrides a check that would fail, as it does in the row above.
    QTest::newRow("--tls --insecure: connects, loudly")
        << QStringList{"--tls", "--insecure", "--cafile", m_certs.otherCaFile()} << true << true << 0
        << QString() << false;
    // TCP connects, the server drops the connection at the handshake.
    QTest::newRow("plain client: turned away")
        << QStringList() << false << false << 1 << QStringLiteral("TLS handshake with \"127.0.0.1\" failed")
        << false;
}

void tst_TlsE2e::clientAgainstTlsHost()
{
    if (!m_skip.isEmpty())
        QSKIP(qPrintable(m_skip));
    QFETCH(QStringList, options);
    QFETCH(bool, accepted);
    QFETCH(bool, warned);
    QFETCH(int, exitCode);
    QFETCH(QString, hostLog);
    QFETCH(bool, secured);
    const QByteArray secret = "tls-and-a-secret-7f3e";
    QJsonObject extra;
    if (secured) {
        // The host gets the bare secret while the client's file ends in a newline, so the two
        // match only if the client leaves the line end out.
        extra = {{"secrets", QJsonObject{{"alice", QString::fromLatin1(secret)}}}, {"data_tickets", true}};
        const QString secretFile = m_tempDir->filePath("alice.secret");
        QVERIFY(writeFile(secretFile, secret + "\n"));
        options << "--secret-file" << secretFile;
    }
    QVERIFY(startHost({{"cert", m_certs.certFile()}, {"key", m_certs.keyFile()}}, extra));
    // Waiting for this event keeps the client from connecting before the host is up. A missing
    // "stopped" field reads as -1 and fails the comparison.
    QCOMPARE(m_host->next(JsonLineProcess::event("started")).value("stopped").toInt(-1), 0);

    JsonLineProcess alice;
    QVERIFY(alice.start(QStringLiteral(ZQ_CLIENT_PATH),
                        QStringList{"--host", "127.0.0.1", "--port", QString::number(m_port), "--name",
                                    "alice", "--save-dir", m_tempDir->filePath("alice")}
                            + options));
    if (!accepted) {
        QVERIFY(alice.waitForFinished(20000));
        // The code tells the two refusals apart: 3 when the client rejects the certificate, 1 when
        // the host drops a client that speaks no TLS.
        QCOMPARE(alice.process().exitCode(), exitCode);
        QVERIFY(alice.count(JsonLineProcess::event("error")) >= 1);
        QCOMPARE(m_host->count(JsonLineProcess::event("online")), 0);
        QCOMPARE(alice.errorText().contains(kInsecureWarning), false);
        // Polled, because the host may log the failed handshake after the client has already
        // exited.
        if (!hostLog.isEmpty())
            QTRY_VERIFY(m_host->errorText().contains(hostLog));
        // The host goes on serving.
        JsonLineProcess bob;
        QVERIFY(bob.start(QStringLiteral(ZQ_CLIENT_PATH),
                          {"--host", "127.0.0.1", "--port", QString::number(m_port), "--name", "bob",
                           "--tls", "--cafile", m_certs.caFile()}));
        QVERIFY(m_host->waitForCount(JsonLineProcess::event("online", "bob"), 1));
        // Bob has no reason to exit by himself once he is online, so he is killed and waited for
        // before his process object is destroyed.
        bob.process().kill();
        QVERIFY(bob.waitForFinished());
        return;
    }
    QVERIFY(!alice.next(JsonLineProcess::event("connected")).isEmpty());
    QVERIFY(m_host->waitForCount(JsonLineProcess::event("online", "alice"), 1));
    QCOMPARE(alice.errorText().count(kInsecureWarning), warned ? 1 : 0);

    alice.send({{"cmd", "send"}, {"body", QJsonObject{{"text", "hello host"}}}});
    QCOMPARE(m_host->next(JsonLineProcess::event("message", "alice")).value("body").toObject(),
             (QJsonObject{{"text", "hello host"}}));
    m_host->send({{"cmd", "send"}, {"client", "alice"}, {"body", QJsonObject{{"text", "hello alice"}}}});
    QCOMPARE(alice.next(JsonLineProcess::event("message")).value("body").toObject(),
             (QJsonObject{{"text", "hello alice"}}));

    // 3 MiB and 333 bytes, 3146061 in all. The size is odd, so it is no multiple of any
    // power-of-two block and the transfer ends in a partial one.
    const QByteArray up = TestData::pattern(3 * 1024 * 1024 + 333, 11);
    const QString upPath = m_tempDir->filePath("up.bin");
    QVERIFY(writeFile(upPath, up));
    alice.send({{"cmd", "upload"}, {"file", upPath}});
    const QJsonObject received = m_host->next(JsonLineProcess::event("data_received", "alice"), 30000);
    QCOMPARE(received.value("sha256").toString(), TestData::sha256(up));
    // Hashes the stored file itself, so the check does not rest on the hash the host reports about
    // it.
    QCOMPARE(TestData::sha256(readFile(received.value("file").toString())), TestData::sha256(up));
    QCOMPARE(alice.next(JsonLineProcess::event("upload_done")).value("size").toInt(-1), up.size());

    const QByteArray down = TestData::pattern(4 * 1024 * 1024 + 3, 12);
    const QString downPath = m_tempDir->filePath("down.bin");
    QVERIFY(writeFile(downPath, down));
    m_host->send({{"cmd", "send_data"}, {"client", "alice"}, {"file", downPath}});
    const QJsonObject fetched = alice.next(JsonLineProcess::event("data_received"), 30000);
    QCOMPARE(fetched.value("sha256").toString(), TestData::sha256(down));
    QCOMPARE(TestData::sha256(readFile(fetched.value("file").toString())), TestData::sha256(down));
    // The host reports the end of its sending separately from alice's receipt. An empty object
    // from next() means the event did not come.
    QVERIFY(!m_host->next(JsonLineProcess::event("data_send_end"), 30000).isEmpty());

    // Only the host is told to quit. Alice has to end on her own when the connection goes.
    m_host->send({{"cmd", "quit"}});
    QVERIFY(m_host->waitForFinished());
    QCOMPARE(m_host->process().exitCode(), 0);
    QVERIFY(alice.waitForFinished());
    // Checked after both processes have ended, so that their last lines of output are covered too.
    QCOMPARE(m_host->badLines(), QList<QByteArray>());
    QCOMPARE(alice.badLines(), QList<QByteArray>());
    // The tickets went out to alice, and no program showed the secret.
    QCOMPARE(m_host->count(JsonLineProcess::event("online", "alice")), 1);
    // Runs for every accepted row, but it can find something only in the secured one, where the
    // secret was handed to both programs.
    for (JsonLineProcess* process : {m_host.get(), &alice})
        QVERIFY(!process->everything().contains(secret));
}

// A key that does not fit the certificate: the host's configuration check
// refuses it (status 2) before the library is loaded, and says why.
void tst_TlsE2e::hostRefusesUnusableCertificate()
{
    if (!m_skip.isEmpty())
        QSKIP(qPrintable(m_skip));
    QVERIFY(startHost({{"cert", m_certs.certFile()}, {"key", m_certs.otherKeyFile()}}));
    QVERIFY(m_host->waitForFinished());
    QCOMPARE(m_host->process().exitCode(), 2);
    QVERIFY2(m_host->errorText().contains("does not belong to the certificate"), qPrintable(m_host->errorText()));
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, m_port);
    QVERIFY(!probe.waitForConnected(1000));
}

// The test needs an event loop for its processes and sockets but no GUI, so it also runs without a
// display.
QTEST_GUILESS_MAIN(tst_TlsE2e)
#include "tst_tlse2e.moc"
