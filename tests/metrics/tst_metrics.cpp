// zqnet-host --metrics: the page a real Prometheus server scrapes, the
// values it stores after known traffic, promtool's checks of the page and
// of the alert rules, and the endpoint's hardening.
#include "dataclient.h"
#include "frameclient.h"
#include "jsonlineprocess.h"
#include "testdata.h"
#include "testports.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrlQuery>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <memory>

namespace {

const int kUploadSize = 100000;
const int kOfferSize = 50000;

bool haveProgram(const char* path)
{
    return QFileInfo(QString::fromLocal8Bit(path)).isExecutable();
}

// One raw HTTP exchange: what the server sent until it closed.
QByteArray exchange(quint16 port, const QByteArray& request, int timeoutMs = 10000)
{
    QTcpSocket socket;
    QByteArray received;
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] { received += socket.readAll(); });
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return QByteArray("no connection");
    socket.write(request);
    if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, timeoutMs))
        return QByteArray("no close");
    return received;
}

QByteArray statusLine(const QByteArray& response)
{
    return response.left(response.indexOf("\r\n"));
}

QByteArray body(const QByteArray& response)
{
    const int end = response.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : response.mid(end + 4);
}

} // namespace

class tst_Metrics : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void scrapedByPrometheus();
    void alertRules();
    void offByDefault();
    void portTaken();
    void requests_data();
    void requests();
    void requestTimeout();
    void concurrentScrapes();

private:
    bool startHost(const QJsonObject& extraConfig = {}, const QStringList& extra = {});
    std::unique_ptr<FrameClient> online(const QString& name);
    QJsonObject stats();
    bool startPrometheus(const QString& dir);
    // The one value of an instant query, or NaN when it has none.
    double query(const QString& promql);
    QJsonObject api(const QString& path, const QUrlQuery& query = {});

    std::unique_ptr<JsonLineProcess> m_host;
    quint16 m_port = 0;
    quint16 m_metricsPort = 0;
    QProcess m_prometheus;
    std::unique_ptr<QTemporaryDir> m_dir;
    quint16 m_prometheusPort = 0;
};

void tst_Metrics::initTestCase()
{
    // A CI machine without them must fail here, not pass by skipping.
    if (!haveProgram(ZQ_PROMETHEUS) || !haveProgram(ZQ_PROMTOOL))
        QFAIL("prometheus and promtool are needed (Debian package prometheus; scripts/deps.sh installs it)");
}

void tst_Metrics::init()
{
    m_host.reset(new JsonLineProcess);
    m_port = TestPorts::freePort();
    m_metricsPort = 0;
}

void tst_Metrics::cleanup()
{
    if (m_prometheus.state() != QProcess::NotRunning) {
        // timeout(1) hands the TERM on, sends KILL 10 s later if need be,
        // and exits only once Prometheus has.
        m_prometheus.terminate();
        QVERIFY2(m_prometheus.waitForFinished(30000), "prometheus did not end");
    }
    m_dir.reset();
    m_host.reset();
}

bool tst_Metrics::startHost(const QJsonObject& extraConfig, const QStringList& extra)
{
    const quint16 block = TestPorts::freeDataPortBlock(16);
    QJsonObject object{{"users", QJsonArray{"alice", "bob"}}, {"ip", "127.0.0.1"}, {"port", m_port},
                       {"data_port_min", block + 1}, {"data_port_max", block + 16}};
    for (auto it = extraConfig.begin(); it != extraConfig.end(); ++it)
        object.insert(it.key(), it.value());
    QStringList arguments{"-q", "--config-json",
                          QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)),
                          "--library", ZQ_LIBRARY_PATH};
    arguments << extra;
    if (!m_host->start(ZQ_HOST_PATH, arguments))
        return false;
    const QJsonObject started = m_host->next(JsonLineProcess::event("started"));
    m_metricsPort = quint16(started.value("metrics_port").toInt());
    return !started.isEmpty();
}

std::unique_ptr<FrameClient> tst_Metrics::online(const QString& name)
{
    return FrameClient::claimed(m_port, name, *m_host);
}

QJsonObject tst_Metrics::stats()
{
    m_host->send({{"cmd", "stats"}});
    return m_host->next(JsonLineProcess::reply("stats")).value("stats").toObject();
}

bool tst_Metrics::startPrometheus(const QString& dir)
{
    m_prometheusPort = TestPorts::freePort();
    QFile config(dir + "/prometheus.yml");
    if (!config.open(QIODevice::WriteOnly))
        return false;
    config.write(QStringLiteral("global:\n"
                                "  scrape_interval: 1s\n"
                                "  evaluation_interval: 1s\n"
                                "rule_files:\n"
                                "  - %1\n"
                                "scrape_configs:\n"
                                "  - job_name: zqnet\n"
                                "    static_configs:\n"
                                "      - targets: ['127.0.0.1:%2']\n")
                     .arg(QStringLiteral(ZQ_ALERT_RULES)).arg(m_metricsPort).toUtf8());
    config.close();
    m_prometheus.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // timeout(1) ends it even when this test dies before its cleanup.
    m_prometheus.start("timeout", {"--kill-after=10", "200", ZQ_PROMETHEUS,
                                   "--config.file=" + dir + "/prometheus.yml",
                                   "--storage.tsdb.path=" + dir + "/data",
                                   QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(m_prometheusPort),
                                   "--log.level=error"});
    if (!m_prometheus.waitForStarted(10000))
        return false;
    // Ready once it has loaded its configuration and its storage.
    return QTest::qWaitFor([this] {
        return m_prometheus.state() == QProcess::NotRunning
            || statusLine(exchange(m_prometheusPort, "GET /-/ready HTTP/1.0\r\n\r\n", 5000)).endsWith(" 200 OK");
    }, 30000) && m_prometheus.state() == QProcess::Running;
}

QJsonObject tst_Metrics::api(const QString& path, const QUrlQuery& query)
{
    // HTTP/1.0 by hand, which Prometheus answers with the plain body and a
    // close: QNetworkAccessManager would start Qt's D-Bus thread, whose
    // races inside Qt ThreadSanitizer reports.
    QByteArray target = path.toLatin1();
    if (!query.isEmpty())
        target += '?' + query.toString(QUrl::FullyEncoded).toLatin1();
    const QByteArray response = exchange(m_prometheusPort, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    return QJsonDocument::fromJson(body(response)).object();
}

double tst_Metrics::query(const QString& promql)
{
    QUrlQuery query;
    query.addQueryItem("query", promql);
    const QJsonArray result = api("/api/v1/query", query).value("data").toObject().value("result").toArray();
    if (result.size() != 1)
        return qQNaN();
    return result.at(0).toObject().value("value").toArray().at(1).toString().toDouble();
}

// Prometheus scrapes the host every second while clients come online, one
// is turned away at max_connections and one names nobody, messages go both
// ways and an upload and an offer go through; its stored values then match
// the traffic, and the page passes promtool's lint.
void tst_Metrics::scrapedByPrometheus()
{
    // Its storage goes only after it has been killed (cleanup()).
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    QVERIFY(startHost({{"max_connections", 3}}, {"--metrics", "127.0.0.1:0"}));
    QVERIFY(m_metricsPort != 0);
    QVERIFY2(startPrometheus(m_dir->path()), "prometheus did not start");
    QTRY_COMPARE_WITH_TIMEOUT(query("up{job=\"zqnet\"}"), 1.0, 30000);
    QCOMPARE(query("zqnet_clients_online"), 0.0);

    auto alice = online("alice");
    auto bob = online("bob");
    QVERIFY(alice && bob);
    FrameClient stranger;
    QVERIFY(stranger.connectTo(m_port));
    stranger.heartbeat("mallory");
    QTRY_COMPARE(stats().value("claims_refused").toObject().value("unknown_name").toInt(), 1);
    FrameClient refused;
    QVERIFY(refused.connectTo(m_port));
    QVERIFY(refused.waitForDisconnected());

    alice->send({{"text", "one"}});
    alice->send({{"text", "two"}});
    QVERIFY(m_host->waitForCount(JsonLineProcess::event("message"), 2));
    m_host->send({{"cmd", "send"}, {"client", "bob"}, {"body", QJsonObject{{"text", "back"}}}});
    QVERIFY(bob->waitForMessages(1));

    const QByteArray uploaded = TestData::pattern(kUploadSize, 3);
    alice->send({{"request_data_sending", 1}, {"client_name", "alice"}, {"data_size", kUploadSize}});
    QVERIFY(alice->waitForMessages(1));
    QCOMPARE(alice->messages.last().value("accept_data_sending").toInt(), 1);
    QVERIFY(DataClient::upload(quint16(alice->messages.last().value("server_port").toInt()), uploaded));
    QVERIFY(!m_host->next(JsonLineProcess::event("data_received")).isEmpty());

    const QByteArray offered = TestData::pattern(kOfferSize, 5);
    m_host->send({{"cmd", "send_data"}, {"client", "bob"}, {"body", QJsonObject{{"kind", "report"}}},
                  {"data_base64", QString::fromLatin1(offered.toBase64())}});
    const int offerPort = m_host->next(JsonLineProcess::reply("send_data")).value("body").toObject()
                              .value("server_port").toInt();
    QVERIFY(offerPort > 0);
    QCOMPARE(DataClient::fetch(quint16(offerPort), kOfferSize), offered);
    QVERIFY(!m_host->next(JsonLineProcess::event("data_send_end")).isEmpty());

    // The host's own view, read straight from the library.
    QTRY_COMPARE(stats().value("transfers_in_flight").toObject(),
                 (QJsonObject{{"upload", 0}, {"offer", 0}}));
    const QJsonObject s = stats();
    QCOMPARE(s.value("version").toString(), QStringLiteral(ZQ_VERSION));
    QCOMPARE(s.value("connections_accepted").toInt(), 3);
    QCOMPARE(s.value("connections_open").toInt(), 3);
    QCOMPARE(s.value("clients_online").toInt(), 2);
    QCOMPARE(s.value("clients_configured").toInt(), 2);
    QCOMPARE(s.value("claims_accepted").toInt(), 2);
    QCOMPARE(s.value("connections_refused").toObject().value("max_connections").toInt(), 1);
    QCOMPARE(s.value("limit_reached").toObject().value("max_connections").toInt(), 1);
    // Three heartbeats, two messages, one upload request; one reply, one
    // message and one offer back.
    QCOMPARE(s.value("control_received_messages").toInt(), 6);
    QCOMPARE(s.value("control_sent_messages").toInt(), 3);
    QCOMPARE(s.value("uploads_started").toInt(), 1);
    QCOMPARE(s.value("uploads_completed").toInt(), 1);
    QCOMPARE(s.value("upload_received_bytes").toInt(), kUploadSize);
    QCOMPARE(s.value("offers_started").toInt(), 1);
    QCOMPARE(s.value("offers_completed").toInt(), 1);
    QCOMPARE(s.value("offer_sent_bytes").toInt(), kOfferSize);

    // What Prometheus stored from its scrapes.
    QTRY_COMPARE_WITH_TIMEOUT(query("zqnet_offers_completed_total"), 1.0, 30000);
    QCOMPARE(query("zqnet_clients_online"), 2.0);
    QCOMPARE(query("zqnet_connections_open"), 3.0);
    QCOMPARE(query("zqnet_connections_refused_total{reason=\"max_connections\"}"), 1.0);
    QCOMPARE(query("zqnet_limit_reached_total{key=\"max_connections\"}"), 1.0);
    QCOMPARE(query("sum(zqnet_claims_refused_total)"), 1.0);
    QCOMPARE(query("zqnet_claims_refused_total{reason=\"unknown_name\"}"), 1.0);
    QCOMPARE(query("zqnet_control_received_messages_total"), 6.0);
    QCOMPARE(query("zqnet_control_sent_messages_total"), 3.0);
    QCOMPARE(query("zqnet_uploads_completed_total"), 1.0);
    QCOMPARE(query("zqnet_upload_received_bytes_total"), double(kUploadSize));
    QCOMPARE(query("zqnet_offer_sent_bytes_total"), double(kOfferSize));
    QCOMPARE(query("sum(zqnet_transfers_in_flight)"), 0.0);
    QCOMPARE(query("zqnet_build_info{version=\"" ZQ_VERSION "\"}"), 1.0);
    const double start = query("zqnet_start_time_seconds");
    QVERIFY2(qAbs(start - s.value("start_time_seconds").toDouble()) < 0.01, qPrintable(QString::number(start)));
    // The scrapes are counted as they happen: the counter rose while it was scraped.
    QVERIFY(query("max_over_time(zqnet_control_received_messages_total[5m])")
            > query("min_over_time(zqnet_control_received_messages_total[5m])"));

    // The alert rules loaded into this Prometheus and evaluate without error.
    const QJsonArray groups = api("/api/v1/rules").value("data").toObject().value("groups").toArray();
    QVERIFY(!groups.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT([&] {
        int rules = 0;
        for (const QJsonValue& group : api("/api/v1/rules").value("data").toObject().value("groups").toArray()) {
            for (const QJsonValue& rule : group.toObject().value("rules").toArray()) {
                if (rule.toObject().value("health").toString() != QLatin1String("ok"))
                    return false;
                ++rules;
            }
        }
        return rules > 0;
    }(), 15000);

    // promtool's lint of the page as served.
    const QByteArray page = body(exchange(m_metricsPort, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    QVERIFY(page.contains("zqnet_clients_online 2\n"));
    QProcess promtool;
    promtool.setProcessChannelMode(QProcess::MergedChannels);
    promtool.start(ZQ_PROMTOOL, {"check", "metrics"});
    QVERIFY(promtool.waitForStarted());
    promtool.write(page);
    promtool.closeWriteChannel();
    QVERIFY(promtool.waitForFinished(30000));
    const QByteArray lint = promtool.readAll();
    QVERIFY2(promtool.exitCode() == 0 && lint.trimmed().isEmpty(), lint.constData());
}

void tst_Metrics::alertRules()
{
    QProcess promtool;
    promtool.setProcessChannelMode(QProcess::MergedChannels);
    promtool.start(ZQ_PROMTOOL, {"check", "rules", ZQ_ALERT_RULES});
    QVERIFY(promtool.waitForFinished(30000));
    const QByteArray output = promtool.readAll();
    QVERIFY2(promtool.exitCode() == 0, output.constData());
    QVERIFY2(output.contains("SUCCESS"), output.constData());
}

// Without --metrics nothing listens and the started event is as it was.
void tst_Metrics::offByDefault()
{
    QVERIFY(startHost());
    QCOMPARE(m_host->lines().first(), (QJsonObject{{"event", "started"}, {"stopped", 0}}));
    // The stats command answers all the same.
    const QJsonObject s = stats();
    QCOMPARE(s.value("clients_configured").toInt(), 2);
    QCOMPARE(s.value("version").toString(), QStringLiteral(ZQ_VERSION));
}

void tst_Metrics::portTaken()
{
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost));
    JsonLineProcess host;
    QVERIFY(host.start(ZQ_HOST_PATH, {"-q", "--library", ZQ_LIBRARY_PATH, "--config-json",
                                      QStringLiteral("{\"port\":%1,\"ip\":\"127.0.0.1\"}").arg(m_port),
                                      "--metrics", QStringLiteral("127.0.0.1:%1").arg(holder.serverPort())}));
    QVERIFY(host.waitForFinished());
    QCOMPARE(host.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.process().exitCode(), 1);
    QVERIFY2(host.errorText().contains("cannot serve metrics"), qPrintable(host.errorText()));
    QCOMPARE(host.lines().size(), 0);
    // Nothing listened on the control port either.
    QTcpServer control;
    QVERIFY(control.listen(QHostAddress::LocalHost, m_port));
}

void tst_Metrics::requests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("status");
    QTest::newRow("GET /metrics") << QByteArray("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
                                  << QByteArray("HTTP/1.1 200 OK");
    QTest::newRow("HTTP/1.0 with a query") << QByteArray("GET /metrics?x=1 HTTP/1.0\r\n\r\n")
                                           << QByteArray("HTTP/1.1 200 OK");
    QTest::newRow("root") << QByteArray("GET / HTTP/1.1\r\n\r\n") << QByteArray("HTTP/1.1 404 Not Found");
    QTest::newRow("other path") << QByteArray("GET /metricsx HTTP/1.1\r\n\r\n")
                                << QByteArray("HTTP/1.1 404 Not Found");
    QTest::newRow("POST") << QByteArray("POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
                          << QByteArray("HTTP/1.1 405 Method Not Allowed");
    QTest::newRow("HEAD") << QByteArray("HEAD /metrics HTTP/1.1\r\n\r\n")
                          << QByteArray("HTTP/1.1 405 Method Not Allowed");
    QTest::newRow("not HTTP") << QByteArray("hello\r\n\r\n") << QByteArray("HTTP/1.1 400 Bad Request");
    QTest::newRow("header too long")
        << QByteArray("GET /metrics HTTP/1.1\r\nX: ") + QByteArray(9000, 'a') + "\r\n\r\n"
        << QByteArray("HTTP/1.1 431 Request Header Fields Too Large");
    QTest::newRow("endless header") << QByteArray(64 * 1024, 'a')
                                    << QByteArray("HTTP/1.1 431 Request Header Fields Too Large");
}

void tst_Metrics::requests()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, status);
    QVERIFY(startHost({}, {"--metrics", "127.0.0.1:0"}));
    const QByteArray response = exchange(m_metricsPort, request);
    QCOMPARE(statusLine(response), status);
    const bool page = status.endsWith("200 OK");
    QCOMPARE(response.contains("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), page);
    QCOMPARE(body(response).startsWith("# HELP zqnet_"), page);
    if (status.contains("405"))
        QVERIFY(response.contains("\r\nAllow: GET\r\n"));
    // The host serves on.
    QCOMPARE(statusLine(exchange(m_metricsPort, "GET /metrics HTTP/1.1\r\n\r\n")), QByteArray("HTTP/1.1 200 OK"));
}

// A scraper that sends nothing is closed after the request timeout (5 s).
void tst_Metrics::requestTimeout()
{
    QVERIFY(startHost({}, {"--metrics", "127.0.0.1:0"}));
    QCOMPARE(exchange(m_metricsPort, "GET /metr", 20000), QByteArray());
}

// At most 16 scrapes at once: a 17th connection is closed unanswered, and
// once the others are gone scrapes are served again.
void tst_Metrics::concurrentScrapes()
{
    QVERIFY(startHost({}, {"--metrics", "127.0.0.1:0"}));
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 16; ++i) {
        idle.emplace_back(new QTcpSocket);
        idle.back()->connectToHost(QHostAddress::LocalHost, m_metricsPort);
        QVERIFY(idle.back()->waitForConnected(5000));
        idle.back()->write("GET /metrics HTTP/1.1\r\n");
        QVERIFY(idle.back()->waitForBytesWritten(5000));
    }
    // The host has taken all 16 once a full exchange goes through after them;
    // this one is the 17th and is closed without a byte.
    QTRY_COMPARE(exchange(m_metricsPort, "GET /metrics HTTP/1.1\r\n\r\n"), QByteArray());
    for (auto& socket : idle)
        QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
    idle.clear();
    QTRY_COMPARE(statusLine(exchange(m_metricsPort, "GET /metrics HTTP/1.1\r\n\r\n")),
                 QByteArray("HTTP/1.1 200 OK"));
}

QTEST_MAIN(tst_Metrics)
#include "tst_metrics.moc"
