// Faults of the network between the host and its clients, on machines of a
// NetLab: clients whose machine vanishes without a word, partitions in the
// middle of a transfer, a host that goes on sending to a dead client, slow
// and lossy links, and a NAT box that forgets an idle connection.
//
// The server's and the client's keep-alive run with short settings here
// (1 s idle, 1 s between probes, 3 probes, 4 s for unacknowledged data), so
// a dead peer is found within ShortBound; the defaults' own bound is shown
// in bench/slowlink.
#include "jsonlineprocess.h"
#include "netlab.h"
#include "sanitizers.h"
#include "testdata.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <memory>
#include <unistd.h>

namespace {
constexpr int ShortIdleMs = 1000;
constexpr int ShortIntervalMs = 1000;
constexpr int ShortCount = 3;
// 1 s + 3 × 1 s of probes, or 4 s of unacknowledged data.
constexpr int ShortBound = 4000;
// What the kernel's timers and a loaded machine may add to it.
constexpr int Slack = 8000;
constexpr int ControlPort = 9090;

QString hostPath() { return QStringLiteral(ZQ_HOST_PATH); }
QString clientPath() { return QStringLiteral(ZQNET_CLIENT_PATH); }

// Kilobytes of a /proc/PID/status field.
qint64 statusKb(qint64 pid, const char* field)
{
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.startsWith(field)) {
            const QList<QByteArray> parts = line.simplified().split(' ');
            return parts.value(1).toLongLong();
        }
    }
    return -1;
}
}

class tst_Faults : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void vanishedClient_data();
    void vanishedClient();
    void returnBeforeDetection_data();
    void returnBeforeDetection();
    void idleDropFoundDead();
    void partitionMidTransfer_data();
    void partitionMidTransfer();
    void sendingToDeadClient_data();
    void sendingToDeadClient();
    void slowNetwork_data();
    void slowNetwork();
    void serverVanishes_data();
    void serverVanishes();

private:
    std::unique_ptr<JsonLineProcess> startHost(const QJsonObject& extra = QJsonObject());
    std::unique_ptr<JsonLineProcess> startClient(const QString& machine, const QString& name,
                                                 const QStringList& options = QStringList());
    QStringList listeningPorts(const QString& machine);
    QString writeFile(const QString& name, int size, quint32 seed);

    std::unique_ptr<NetLab> m_lab;
    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_Faults::initTestCase()
{
    // The lab needs its programs and root; without either this fails.
    const QStringList missing = NetLab::missingTools();
    QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("missing programs: %1 (scripts/deps.sh installs them)")
                                               .arg(missing.join(QLatin1String(", ")))));
    QVERIFY2(::geteuid() == 0, "network namespaces need root");
    QVERIFY(QFile::exists(hostPath()));
    QVERIFY(QFile::exists(clientPath()));
}

void tst_Faults::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_lab.reset(new NetLab);
    QVERIFY2(m_lab->up(), qPrintable(m_lab->lastError()));
    QVERIFY2(m_lab->addHost(QStringLiteral("srv"), 1), qPrintable(m_lab->lastError()));
    QVERIFY2(m_lab->addHost(QStringLiteral("alice"), 2), qPrintable(m_lab->lastError()));
}

void tst_Faults::cleanup()
{
    // Whatever failed, the machines, the switches and the nft table go.
    m_lab.reset();
    m_dir.reset();
}

std::unique_ptr<JsonLineProcess> tst_Faults::startHost(const QJsonObject& extra)
{
    QJsonObject config{{QStringLiteral("users"), QJsonArray{QStringLiteral("alice"), QStringLiteral("bob")}},
                       {QStringLiteral("ip"), QStringLiteral("*")},
                       {QStringLiteral("port"), ControlPort},
                       {QStringLiteral("keepalive_idle_ms"), ShortIdleMs},
                       {QStringLiteral("keepalive_interval_ms"), ShortIntervalMs},
                       {QStringLiteral("keepalive_count"), ShortCount}};
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
        config.insert(it.key(), it.value());
    auto host = std::make_unique<JsonLineProcess>();
    const QString text = QString::fromUtf8(QJsonDocument(config).toJson(QJsonDocument::Compact));
    if (!host->start(QStringLiteral("ip"),
                     m_lab->inHost(QStringLiteral("srv"), hostPath(), {QStringLiteral("--config-json"), text})))
        return nullptr;
    if (host->next(JsonLineProcess::event(QStringLiteral("started")), 15000).isEmpty()) {
        qWarning().noquote() << "host did not start:" << host->errorText();
        return nullptr;
    }
    return host;
}

std::unique_ptr<JsonLineProcess> tst_Faults::startClient(const QString& machine, const QString& name,
                                                         const QStringList& options)
{
    auto client = std::make_unique<JsonLineProcess>();
    QStringList arguments{QStringLiteral("--host"), m_lab->address(QStringLiteral("srv")), QStringLiteral("--port"),
                          QString::number(ControlPort), QStringLiteral("--name"), name, QStringLiteral("--quiet"),
                          QStringLiteral("--keepalive-idle-ms"), QString::number(ShortIdleMs),
                          QStringLiteral("--keepalive-interval-ms"), QString::number(ShortIntervalMs),
                          QStringLiteral("--keepalive-count"), QString::number(ShortCount),
                          QStringLiteral("--user-timeout-ms"),
                          QString::number(ShortIdleMs + ShortIntervalMs * ShortCount)};
    if (!client->start(QStringLiteral("ip"), m_lab->inHost(machine, clientPath(), arguments + options)))
        return nullptr;
    return client;
}

QStringList tst_Faults::listeningPorts(const QString& machine)
{
    bool ok = false;
    const QByteArray text = m_lab->run(machine, QStringLiteral("ss"), {QStringLiteral("-Htln")}, &ok);
    QStringList ports;
    for (const QByteArray& line : text.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 4)
            ports.append(QString::fromLatin1(fields.at(3).mid(fields.at(3).lastIndexOf(':') + 1)));
    }
    if (!ok)
        ports.append(QStringLiteral("(ss failed: %1)").arg(m_lab->lastError()));
    return ports;
}

QString tst_Faults::writeFile(const QString& name, int size, quint32 seed)
{
    const QString path = m_dir->filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(TestData::pattern(size, seed)) != size)
        return QString();
    return path;
}

// An online client's machine loses power: its packets stop, then the
// machine is gone with its socket (nothing is left on its side to answer or
// to reset), then the network heals. The host must hear the client go
// offline within the bound and let the same client claim its name again.
// "back before it is found": the machine returns before the probes have
// given up; the first probe that reaches it is answered with a reset.
void tst_Faults::vanishedClient_data()
{
    QTest::addColumn<bool>("healFirst");
    QTest::newRow("found while the drop lasts") << false;
    QTest::newRow("back before it is found") << true;
}

void tst_Faults::vanishedClient()
{
    QFETCH(bool, healFirst);
    const QString alice = QStringLiteral("alice");
    auto host = startHost();
    QVERIFY(host);
    auto client = startClient(alice, alice);
    QVERIFY(client);
    QVERIFY2(!host->next(JsonLineProcess::event(QStringLiteral("online"), alice), 15000).isEmpty(),
             qPrintable(host->errorText()));

    QVERIFY2(m_lab->drop(alice), qPrintable(m_lab->lastError()));
    QElapsedTimer since;
    since.start();
    client->process().kill();
    QVERIFY(client->waitForFinished(5000));
    QVERIFY2(m_lab->remove(alice), qPrintable(m_lab->lastError()));
    std::unique_ptr<JsonLineProcess> back;
    if (healFirst) {
        QVERIFY2(m_lab->addHost(alice, 2), qPrintable(m_lab->lastError()));
        QVERIFY2(m_lab->heal(), qPrintable(m_lab->lastError()));
        // A client that retries on its own, as a returning machine's does.
        back = startClient(alice, alice, {QStringLiteral("--reconnect")});
        QVERIFY(back);
    }

    const QJsonObject offline = host->next(JsonLineProcess::event(QStringLiteral("offline"), alice),
                                           ShortBound + Slack);
    const qint64 found = since.elapsed();
    QVERIFY2(!offline.isEmpty(), qPrintable(QStringLiteral("alice still online after %1 ms; host said: %2")
                                                .arg(found).arg(host->errorText())));
    qInfo("offline %lld ms after the machine vanished (bound %d ms)", found, ShortBound);
    if (!healFirst) {
        QVERIFY2(host->errorText().contains(QLatin1String("stopped answering")), qPrintable(host->errorText()));
        QVERIFY2(m_lab->addHost(alice, 2), qPrintable(m_lab->lastError()));
        QVERIFY2(m_lab->heal(), qPrintable(m_lab->lastError()));
        back = startClient(alice, alice);
        QVERIFY(back);
    }
    QVERIFY2(!host->next(JsonLineProcess::event(QStringLiteral("online"), alice), 15000).isEmpty(),
             qPrintable(host->errorText()));
    QCOMPARE(host->count(JsonLineProcess::event(QStringLiteral("offline"), alice)), 1);
    // The name is the returning client's: a message from it reaches the host.
    back->send({{QStringLiteral("cmd"), QStringLiteral("send")},
                {QStringLiteral("body"), QJsonObject{{QStringLiteral("text"), QStringLiteral("back")}}}});
    const QJsonObject message = host->next(JsonLineProcess::event(QStringLiteral("message"), alice), 10000);
    QCOMPARE(message.value(QLatin1String("body")).toObject().value(QLatin1String("text")).toString(),
             QStringLiteral("back"));
}

// The machine comes back and claims its name before the server has found
// the old connection dead (keep-alive at its defaults here). By default the
// name stays with the dead connection and the claim is turned away; with
// claim_takeover the returning client ends it, from the holder's own address
// or with the name's secret, and is refused from anywhere else.
void tst_Faults::returnBeforeDetection_data()
{
    QTest::addColumn<bool>("takeover");
    QTest::addColumn<bool>("otherAddress");
    QTest::addColumn<bool>("secret");
    QTest::addColumn<bool>("takenOver");
    QTest::newRow("defaults: turned away") << false << false << false << false;
    QTest::newRow("takeover from the same address") << true << false << false << true;
    QTest::newRow("takeover from another address, no secret: refused") << true << true << false << false;
    QTest::newRow("takeover from another address with the secret") << true << true << true << true;
}

void tst_Faults::returnBeforeDetection()
{
    QFETCH(bool, takeover);
    QFETCH(bool, otherAddress);
    QFETCH(bool, secret);
    QFETCH(bool, takenOver);
    const QString alice = QStringLiteral("alice");
    QJsonObject extra{{QStringLiteral("keepalive_idle_ms"), 60000},
                      {QStringLiteral("keepalive_interval_ms"), 10000},
                      {QStringLiteral("claim_takeover"), takeover}};
    QStringList options;
    if (secret) {
        extra.insert(QStringLiteral("secrets"), QJsonObject{{alice, QStringLiteral("s3cret")}});
        const QString path = m_dir->filePath(QStringLiteral("secret"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("s3cret\n");
        file.close();
        options << QStringLiteral("--secret-file") << path;
    }
    auto host = startHost(extra);
    QVERIFY(host);
    auto client = startClient(alice, alice, options);
    QVERIFY(client);
    QVERIFY2(!host->next(JsonLineProcess::event(QStringLiteral("online"), alice), 15000).isEmpty(),
             qPrintable(host->errorText()));

    // The machine vanishes and is back at once, on its address or another.
    // The old address stays silent when it does not come back: otherwise the
    // server's kernel would learn at once that nobody holds it any more.
    QVERIFY2(m_lab->drop(alice), qPrintable(m_lab->lastError()));
    client->process().kill();
    QVERIFY(client->waitForFinished(5000));
    QVERIFY2(m_lab->remove(alice), qPrintable(m_lab->lastError()));
    const QString machine = otherAddress ? QStringLiteral("alice2") : alice;
    QVERIFY2(m_lab->addHost(machine, otherAddress ? 3 : 2), qPrintable(m_lab->lastError()));
    if (!otherAddress)
        QVERIFY2(m_lab->heal(), qPrintable(m_lab->lastError()));
    QElapsedTimer since;
    since.start();
    auto back = startClient(machine, alice, options);
    QVERIFY(back);

    if (!takenOver) {
        // Closed right after its claim; the dead connection keeps the name.
        QVERIFY(back->waitForFinished(20000));
        QCOMPARE(back->process().exitCode(), 1);
        QCOMPARE(host->count(JsonLineProcess::event(QStringLiteral("offline"), alice)), 0);
        QVERIFY2(!host->errorText().contains(QLatin1String("taken over")), qPrintable(host->errorText()));
        return;
    }
    QVERIFY2(!host->next(JsonLineProcess::event(QStringLiteral("offline"), alice), 10000).isEmpty(),
             qPrintable(host->errorText()));
    QVERIFY2(!host->next(JsonLineProcess::event(QStringLiteral("online"), alice), 10000).isEmpty(),
             qPrintable(host->errorText()));
    qInfo("taken over %lld ms after the machine came back", since.elapsed());
    QVERIFY2(host->errorText().contains(QLatin1String("taken over")), qPrintable(host->errorText()));
    back->send({{QStringLiteral("cmd"), QStringLiteral("send")},
                {QStringLiteral("body"), QJsonObject{{QStringLiteral("text"), QStringLiteral("back")}}}});
    const QJsonObject message = host->next(JsonLineProcess::event(QStringLiteral("message"), alice), 10000);
    QCOMPARE(message.value(QLatin1String("body")).toObject().value(QLatin1String("text")).toString(),
             QStringLiteral("back"));
}

// A NAT box forgets an idle connection: from some moment on its packets are
// dropped, while the client program itself lives on and does nothing.
void tst_Faults::idleDropFoundDead()
{
    const QString alice = QStringLiteral("alice");
    auto host = startHost();
    QVERIFY(host);
    // No heartbeat for the whole test: the connection is idle on both sides.
    // The client keeps its default keep-alive (given last, these values win),
    // so that it is still there, untouched, when the server has given up.
    auto client = startClient(alice, alice,
                              {QStringLiteral("--heartbeat-ms"), QStringLiteral("600000"),
                               QStringLiteral("--keepalive-idle-ms"), QStringLiteral("60000"),
                               QStringLiteral("--keepalive-interval-ms"), QStringLiteral("10000"),
                               QStringLiteral("--user-timeout-ms"), QStringLiteral("90000")});
    QVERIFY(client);
    QVERIFY(!host->next(JsonLineProcess::event(QStringLiteral("online"), alice), 15000).isEmpty());
    QTest::qWait(1500);
    QVERIFY2(m_lab->drop(alice), qPrintable(m_lab->lastError()));
    QElapsedTimer since;
    since.start();
    const QJsonObject offline = host->next(JsonLineProcess::event(QStringLiteral("offline"), alice),
                                           ShortBound + Slack);
    QVERIFY2(!offline.isEmpty(), qPrintable(QStringLiteral("still online after %1 ms: %2")
                                                .arg(since.elapsed()).arg(host->errorText())));
    qInfo("offline %lld ms after the drop began (bound %d ms)", since.elapsed(), ShortBound);
    QVERIFY2(host->errorText().contains(QLatin1String("stopped answering")), qPrintable(host->errorText()));
    QCOMPARE(host->count(JsonLineProcess::event(QStringLiteral("offline"), alice)), 1);
    QCOMPARE(client->process().state(), QProcess::Running);
}

// The link fails while an upload or an offer is under way, for longer than
// any timeout. The transfer fails without a false report, the data port is
// closed, and once the link is back the same transfer succeeds.
void tst_Faults::partitionMidTransfer_data()
{
    QTest::addColumn<bool>("upload");
    QTest::newRow("upload") << true;
    QTest::newRow("offer") << false;
}

void tst_Faults::partitionMidTransfer()
{
    QFETCH(bool, upload);
    const QString alice = QStringLiteral("alice");
    // 1 MB/s: the transfer is still running when the link fails.
    QVERIFY2(m_lab->slowLink(alice, 2, 0, 1000000), qPrintable(m_lab->lastError()));
    const int size = 6 * 1024 * 1024;
    const QString file = writeFile(QStringLiteral("data.bin"), size, 7);
    QVERIFY(!file.isEmpty());
    const QString digest = TestData::sha256(TestData::pattern(size, 7));
    auto host = startHost();
    QVERIFY(host);
    auto client = startClient(alice, alice);
    QVERIFY(client);
    QVERIFY(!host->next(JsonLineProcess::event(QStringLiteral("online"), alice), 15000).isEmpty());

    const QJsonObject transfer = upload
        ? QJsonObject{{QStringLiteral("cmd"), QStringLiteral("upload")}, {QStringLiteral("file"), file}}
        : QJsonObject{{QStringLiteral("cmd"), QStringLiteral("send_data")}, {QStringLiteral("client"), alice},
                      {QStringLiteral("body"), QJsonObject{{QStringLiteral("name"), QStringLiteral("part")}}},
                      {QStringLiteral("file"), file}};
    if (upload) {
        client->send(transfer);
        QVERIFY2(!client->next(JsonLineProcess::event(QStringLiteral("upload_accepted")), 15000).isEmpty(),
                 qPrintable(client->errorText()));
    } else {
        host->send(transfer);
        QVERIFY(!host->next(JsonLineProcess::reply(QStringLiteral("send_data")), 15000).isEmpty());
    }
    QTest::qWait(1500);
    QVERIFY2(m_lab->drop(alice), qPrintable(m_lab->lastError()));
    // The data session's inactivity timeout and the control connection's
    // keep-alive both run out while the partition lasts.
    QVERIFY2(!host->next(JsonLineProcess::event(QStringLiteral("offline"), alice), ShortBound + Slack).isEmpty(),
             qPrintable(host->errorText()));
    if (!upload)
        QVERIFY2(!host->next(JsonLineProcess::event(QStringLiteral("data_send_failed"), alice), 15000).isEmpty(),
                 qPrintable(host->errorText()));
    QTest::qWait(6000);
    QCOMPARE(host->count(JsonLineProcess::event(QStringLiteral("data_received"), alice)), 0);
    QCOMPARE(host->count(JsonLineProcess::event(QStringLiteral("data_send_end"))), 0);
    QCOMPARE(client->count(JsonLineProcess::event(QStringLiteral("upload_done"))), 0);
    QCOMPARE(client->count(JsonLineProcess::event(QStringLiteral("data_received"))), 0);
    // Only the control port listens: the transfer's data port is closed.
    QCOMPARE(listeningPorts(QStringLiteral("srv")), QStringList{QString::number(ControlPort)});

    QVERIFY2(m_lab->heal(), qPrintable(m_lab->lastError()));
    client->process().kill();
    QVERIFY(client->waitForFinished(5000));
    auto again = startClient(alice, alice);
    QVERIFY(again);
    QVERIFY(!host->next(JsonLineProcess::event(QStringLiteral("online"), alice), 15000).isEmpty());
    if (upload) {
        again->send(transfer);
        const QJsonObject received = host->next(JsonLineProcess::event(QStringLiteral("data_received"), alice), 30000);
        QVERIFY2(!received.isEmpty(), qPrintable(host->errorText() + again->errorText()));
        QCOMPARE(received.value(QLatin1String("size")).toDouble(), double(size));
        QCOMPARE(received.value(QLatin1String("sha256")).toString(), digest);
    } else {
        host->send(transfer);
        const QJsonObject received = again->next(JsonLineProcess::event(QStringLiteral("data_received")), 30000);
        QVERIFY2(!received.isEmpty(), qPrintable(host->errorText() + again->errorText()));
        QCOMPARE(received.value(QLatin1String("size")).toDouble(), double(size));
        QCOMPARE(received.value(QLatin1String("sha256")).toString(), digest);
        QVERIFY(!host->next(JsonLineProcess::event(QStringLiteral("data_send_end")), 10000).isEmpty());
    }
    QCOMPARE(listeningPorts(QStringLiteral("srv")), QStringList{QString::number(ControlPort)});
}

// The host goes on sending to a client whose machine is gone. The probes
// cannot help while data waits for acknowledgement: the timeout on
// unacknowledged data ends the connection, or max_client_backlog does
// before it, and the host's memory stays within that bound.
void tst_Faults::sendingToDeadClient_data()
{
    QTest::addColumn<int>("messages");
    QTest::newRow("8 MB of messages") << 8;
    QTest::newRow("200 MB of messages") << 200;
}

void tst_Faults::sendingToDeadClient()
{
    QFETCH(int, messages);
    const QString alice = QStringLiteral("alice");
    auto host = startHost();
    QVERIFY(host);
    auto client = startClient(alice, alice);
    QVERIFY(client);
    QVERIFY(!host->next(JsonLineProcess::event(QStringLiteral("online"), alice), 15000).isEmpty());
    const qint64 pid = host->process().processId();
    const qint64 before = statusKb(pid, "VmRSS:");
    QVERIFY(before > 0);

    QVERIFY2(m_lab->drop(alice), qPrintable(m_lab->lastError()));
    client->process().kill();
    QVERIFY(client->waitForFinished(5000));
    QVERIFY2(m_lab->remove(alice), qPrintable(m_lab->lastError()));
    QElapsedTimer since;
    since.start();
    const QByteArray text(1000 * 1000, 'x');
    const QByteArray line = QByteArray("{\"cmd\":\"send\",\"client\":\"alice\",\"body\":{\"text\":\"") + text + "\"}}\n";
    const auto offlineEvent = JsonLineProcess::event(QStringLiteral("offline"), alice);
    qint64 found = -1;
    for (int i = 0; i < messages; ++i) {
        host->sendRaw(line);
        // What the host has not read yet waits in this process, not in it.
        QVERIFY(QTest::qWaitFor([&] {
            if (found < 0 && host->count(offlineEvent) > 0)
                found = since.elapsed();
            return host->process().bytesToWrite() < 4 * line.size();
        }, 30000));
    }
    const QJsonObject offline = host->next(offlineEvent, ShortBound + Slack);
    QVERIFY2(!offline.isEmpty(), qPrintable(QStringLiteral("still online after %1 ms: %2")
                                                .arg(since.elapsed()).arg(host->errorText().right(2000))));
    if (found < 0)
        found = since.elapsed();
    qInfo("offline %lld ms after the machine vanished and the sending began", found);
    QVERIFY2(found < ShortBound + Slack, qPrintable(QStringLiteral("offline only after %1 ms").arg(found)));
    const qint64 peak = statusKb(pid, "VmHWM:");
    const qint64 growth = (peak - before) * 1024;
    qInfo("host peak RSS %lld KiB, %lld KiB above its RSS before (%d messages of 1 MB)", peak,
          growth / 1024, messages);
#if defined(ZQ_ASAN) || defined(ZQ_TSAN)
    // The sanitizer's shadow memory and quarantine make the resident set
    // no measure of what the host holds; the bound is checked without them.
    Q_UNUSED(growth)
#else
    // max_client_backlog (64 MiB by default), the line being parsed and
    // its message on the way, and what the allocator keeps.
    const qint64 bound = qint64(64) * 1024 * 1024 + qint64(40) * 1024 * 1024;
    QVERIFY2(growth < bound, qPrintable(QStringLiteral("host grew by %1 bytes").arg(growth)));
#endif
    QCOMPARE(host->count(JsonLineProcess::event(QStringLiteral("offline"), alice)), 1);
}

// Messages both ways and large transfers both ways over a slow, lossy link.
void tst_Faults::slowNetwork_data()
{
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<double>("loss");
    QTest::addColumn<int>("size");
    QTest::newRow("50 ms round trip, 1 % loss") << 25 << 1.0 << 64 * 1024 * 1024;
    QTest::newRow("200 ms round trip, 0.1 % loss") << 100 << 0.1 << 64 * 1024 * 1024;
}

void tst_Faults::slowNetwork()
{
    QFETCH(int, delayMs);
    QFETCH(double, loss);
    QFETCH(int, size);
    const QString alice = QStringLiteral("alice");
    QVERIFY2(m_lab->slowLink(alice, delayMs, loss), qPrintable(m_lab->lastError()));
    const QString file = writeFile(QStringLiteral("big.bin"), size, 11);
    QVERIFY(!file.isEmpty());
    const QString digest = TestData::sha256(TestData::pattern(size, 11));
    auto host = startHost();
    QVERIFY(host);
    auto client = startClient(alice, alice);
    QVERIFY(client);
    QVERIFY(!host->next(JsonLineProcess::event(QStringLiteral("online"), alice), 20000).isEmpty());

    host->send({{QStringLiteral("cmd"), QStringLiteral("send")}, {QStringLiteral("client"), alice},
                {QStringLiteral("body"), QJsonObject{{QStringLiteral("text"), QStringLiteral("to alice")}}}});
    const QJsonObject toAlice = client->next(JsonLineProcess::event(QStringLiteral("message")), 20000);
    QCOMPARE(toAlice.value(QLatin1String("body")).toObject().value(QLatin1String("text")).toString(),
             QStringLiteral("to alice"));
    client->send({{QStringLiteral("cmd"), QStringLiteral("send")},
                  {QStringLiteral("body"), QJsonObject{{QStringLiteral("text"), QStringLiteral("to the host")}}}});
    const QJsonObject toHost = host->next(JsonLineProcess::event(QStringLiteral("message"), alice), 20000);
    QCOMPARE(toHost.value(QLatin1String("body")).toObject().value(QLatin1String("text")).toString(),
             QStringLiteral("to the host"));

    QElapsedTimer timer;
    timer.start();
    client->send({{QStringLiteral("cmd"), QStringLiteral("upload")}, {QStringLiteral("file"), file}});
    const QJsonObject uploaded = host->next(JsonLineProcess::event(QStringLiteral("data_received"), alice), 120000);
    QVERIFY2(!uploaded.isEmpty(), qPrintable(host->errorText() + client->errorText()));
    QCOMPARE(uploaded.value(QLatin1String("size")).toDouble(), double(size));
    QCOMPARE(uploaded.value(QLatin1String("sha256")).toString(), digest);
    qInfo("upload of %d bytes: %lld ms", size, timer.elapsed());

    timer.restart();
    host->send({{QStringLiteral("cmd"), QStringLiteral("send_data")}, {QStringLiteral("client"), alice},
                {QStringLiteral("body"), QJsonObject{{QStringLiteral("name"), QStringLiteral("big")}}},
                {QStringLiteral("file"), file}});
    const QJsonObject offered = client->next(JsonLineProcess::event(QStringLiteral("data_received")), 120000);
    QVERIFY2(!offered.isEmpty(), qPrintable(host->errorText() + client->errorText()));
    QCOMPARE(offered.value(QLatin1String("size")).toDouble(), double(size));
    QCOMPARE(offered.value(QLatin1String("sha256")).toString(), digest);
    QVERIFY(!host->next(JsonLineProcess::event(QStringLiteral("data_send_end")), 20000).isEmpty());
    qInfo("offer of %d bytes: %lld ms", size, timer.elapsed());
    QCOMPARE(host->count(JsonLineProcess::event(QStringLiteral("offline"), alice)), 0);
}

// The server's machine vanishes under a connected client. The client must
// notice by itself within the bound: without --reconnect it ends with
// status 3 and says the server stopped answering; with it, it comes back
// once the server does.
void tst_Faults::serverVanishes_data()
{
    QTest::addColumn<bool>("reconnect");
    QTest::newRow("without --reconnect") << false;
    QTest::newRow("with --reconnect") << true;
}

void tst_Faults::serverVanishes()
{
    QFETCH(bool, reconnect);
    const QString alice = QStringLiteral("alice");
    const QString srv = QStringLiteral("srv");
    auto host = startHost();
    QVERIFY(host);
    auto client = startClient(alice, alice, reconnect ? QStringList{QStringLiteral("--reconnect")} : QStringList());
    QVERIFY(client);
    QVERIFY(!host->next(JsonLineProcess::event(QStringLiteral("online"), alice), 15000).isEmpty());

    QVERIFY2(m_lab->drop(srv), qPrintable(m_lab->lastError()));
    host->process().kill();
    QVERIFY(host->waitForFinished(5000));
    QVERIFY2(m_lab->remove(srv), qPrintable(m_lab->lastError()));
    QElapsedTimer since;
    since.start();
    const auto stoppedAnswering = [](const QJsonObject& line) {
        return line.value(QLatin1String("event")).toString() == QLatin1String("error")
            && line.value(QLatin1String("error")).toString().contains(QLatin1String("the server stopped answering"));
    };
    const QJsonObject error = client->next(stoppedAnswering, ShortBound + Slack);
    QVERIFY2(!error.isEmpty(), qPrintable(QStringLiteral("the client said nothing of it in %1 ms: %2")
                                              .arg(since.elapsed()).arg(client->errorText())));
    qInfo("client noticed %lld ms after the server vanished", since.elapsed());
    if (!reconnect) {
        QVERIFY(client->waitForFinished(10000));
        QCOMPARE(client->process().exitCode(), 3);
        return;
    }
    QVERIFY2(m_lab->addHost(srv, 1), qPrintable(m_lab->lastError()));
    QVERIFY2(m_lab->heal(), qPrintable(m_lab->lastError()));
    auto back = startHost();
    QVERIFY(back);
    QVERIFY2(!back->next(JsonLineProcess::event(QStringLiteral("online"), alice), 60000).isEmpty(),
             qPrintable(client->errorText()));
    QCOMPARE(client->process().state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(tst_Faults)
#include "tst_faults.moc"
