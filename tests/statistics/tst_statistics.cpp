// ServerStatistics: its table (every counter once in the JSON object and on
// the Prometheus page, the names as Prometheus wants them, the limits
// summed by key), and the counters a running server keeps for its clients'
// misbehaviour, each counted once where it happens.
#include "common/serverstatistics.h"
#include "frameclient.h"
#include "serverfixture.h"
#include "server/qnettcpserver.h"
#include "servertestaccess.h"

#include <QtCore/QJsonArray>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

namespace {

using S = ServerStatistics;

// The numbers of `json`, its nested objects walked, except the keys that
// are not counters.
void collect(const QJsonObject& json, QList<qint64>* values)
{
    for (auto it = json.begin(); it != json.end(); ++it) {
        if (it.key() == QLatin1String("limit_reached") || it.key() == QLatin1String("transfers_in_flight")
            || it.key().startsWith(QLatin1String("start_time")) || it.key() == QLatin1String("uptime_seconds"))
            continue;
        if (it->isObject())
            collect(it->toObject(), values);
        else if (it->isDouble())
            values->append(qint64(it->toDouble()));
    }
}

} // namespace

class tst_Statistics : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void everyCounterOnce();
    void prometheusNames();
    void limitsByKey();
    void documented();
    void transferEnded_data();
    void transferEnded();
    void counted_data();
    void counted();
};

void tst_Statistics::everyCounterOnce()
{
    S statistics;
    QSet<qint64> expected;
    for (int c = 0; c < S::CounterCount; ++c) {
        statistics.set(S::Counter(c), 1000 + c);
        expected << 1000 + c;
    }
    QList<qint64> json;
    collect(statistics.toJson(), &json);
    QCOMPARE(json.size(), int(S::CounterCount));
    QCOMPARE(QSet<qint64>(json.begin(), json.end()), expected);

    QList<qint64> page;
    const QRegularExpression sample(QStringLiteral("^(zqnet_[a-z_]+)(\\{[a-z]+=\"[a-z0-9_.]+\"\\})? (\\S+)$"));
    for (const QByteArray& line : statistics.toPrometheus().split('\n')) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QRegularExpressionMatch match = sample.match(QString::fromLatin1(line));
        QVERIFY2(match.hasMatch(), line.constData());
        const QString name = match.captured(1);
        if (name == QLatin1String("zqnet_limit_reached_total") || name == QLatin1String("zqnet_transfers_in_flight")
            || name == QLatin1String("zqnet_start_time_seconds") || name == QLatin1String("zqnet_build_info"))
            continue;
        page << match.captured(3).toLongLong();
    }
    QCOMPARE(page.size(), int(S::CounterCount));
    QCOMPARE(QSet<qint64>(page.begin(), page.end()), expected);
}

void tst_Statistics::prometheusNames()
{
    S statistics;
    const QByteArray page = statistics.toPrometheus();
    const QStringList names = S::metricNames();
    QVERIFY(names.size() > 20);
    for (const QString& name : names) {
        QVERIFY2(name.startsWith(QLatin1String("zqnet_")), qPrintable(name));
        QCOMPARE(page.count(("# TYPE " + name + ' ').toLatin1()), 1);
        QCOMPARE(page.count(("# HELP " + name + ' ').toLatin1()), 1);
        const bool counter = page.contains(("# TYPE " + name + " counter\n").toLatin1());
        QCOMPARE(name.endsWith(QLatin1String("_total")), counter);
    }
    QVERIFY(page.contains("\nzqnet_build_info{version=\"" + QByteArray(S::version()) + "\"} 1\n"));
    statistics.setStartTime(1767225600123);
    QVERIFY(statistics.toPrometheus().contains("\nzqnet_start_time_seconds 1767225600.123\n"));
    QCOMPARE(statistics.toJson().value("start_time").toString(), QStringLiteral("2026-01-01T00:00:00.123Z"));
}

void tst_Statistics::limitsByKey()
{
    S statistics;
    statistics.add(S::RefusedTlsBudget, 2);
    statistics.add(S::ClosedOverUnclaimedBudget, 3);
    statistics.add(S::FramesRefusedBudget, 4);
    statistics.add(S::RefusedMaxConnections);
    statistics.add(S::UploadFailedMinRate, 5);
    statistics.add(S::OfferFailedMinRate, 6);
    // Not limits.
    statistics.add(S::RefusedTlsHandshake, 100);
    statistics.add(S::ClaimsUnknownName, 100);
    QCOMPARE(statistics.limitReached("unclaimed_buffer_budget"), qint64(9));
    QCOMPARE(statistics.limitReached("max_connections"), qint64(1));
    QCOMPARE(statistics.limitReached("min_transfer_rate"), qint64(11));
    QCOMPARE(statistics.limitReached("max_connections_per_ip"), qint64(0));
    const QJsonObject limits = statistics.toJson().value("limit_reached").toObject();
    QCOMPARE(limits.value("unclaimed_buffer_budget").toInt(), 9);
    QCOMPARE(limits.value("min_transfer_rate").toInt(), 11);
    qint64 sum = 0;
    for (const QJsonValue& value : limits)
        sum += qint64(value.toDouble());
    QCOMPARE(sum, qint64(9 + 1 + 11));
    const QByteArray page = statistics.toPrometheus();
    QVERIFY(page.contains("\nzqnet_limit_reached_total{key=\"unclaimed_buffer_budget\"} 9\n"));
    QVERIFY(page.contains("\nzqnet_limit_reached_total{key=\"max_connections_per_ip\"} 0\n"));
}

// docs/operations.md lists every metric, in the page's order, and every
// limit key.
void tst_Statistics::documented()
{
    QFile file(QStringLiteral(ZQ_OPERATIONS_DOC));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QStringList names;
    QStringList keys;
    const QRegularExpression row(QStringLiteral("^\\| `(zqnet_[a-z_]+)` \\| (counter|gauge) \\|"));
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QRegularExpressionMatch match = row.match(QString::fromUtf8(line));
        if (!match.hasMatch())
            continue;
        names << match.captured(1);
        QCOMPARE(match.captured(2) == QLatin1String("counter"), names.last().endsWith(QLatin1String("_total")));
        if (names.last() != QLatin1String("zqnet_limit_reached_total"))
            continue;
        const QString cell = QString::fromUtf8(line).section(QLatin1Char('|'), 3, 3);
        QRegularExpressionMatchIterator it = QRegularExpression(QStringLiteral("`([a-z_.]+)`")).globalMatch(cell);
        while (it.hasNext())
            keys << it.next().captured(1);
    }
    QCOMPARE(names, S::metricNames());
    QStringList sortedKeys = keys;
    sortedKeys.sort();
    QCOMPARE(sortedKeys, S().toJson().value("limit_reached").toObject().keys());
}

void tst_Statistics::transferEnded_data()
{
    QTest::addColumn<int>("direction");
    QTest::addColumn<bool>("completed");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("reason");
    for (int direction : {int(S::Upload), int(S::Offer)}) {
        const QString kind = direction == S::Upload ? QStringLiteral("uploads") : QStringLiteral("offers");
        const QByteArray tag = kind.toLatin1() + ", ";
        QTest::newRow(tag + "completed") << direction << true << QString() << kind + "_completed" << QString();
        // A failure text does not make a completed transfer a failed one.
        QTest::newRow(tag + "completed despite text") << direction << true << QString("data connection idle")
                                                      << kind + "_completed" << QString();
        const QList<QPair<QString, QString>> failures{
            {"not fetched in time", "not_fetched"},
            {"data connection idle", "idle"},
            {"transfer below the minimum rate", "below_min_rate"},
            {"transfer deadline reached", "deadline"},
            {"data connection failed", "connection"},
            {"data connection closed", "connection"},
            {"data session expired", "expired"},
            {QString(), "incomplete"},
            {"something new", "incomplete"},
        };
        for (const auto& failure : failures)
            QTest::newRow(tag + (failure.first.isEmpty() ? QByteArray("no text") : failure.first.toLatin1()))
                << direction << false << failure.first << kind + "_failed" << failure.second;
    }
}

void tst_Statistics::transferEnded()
{
    QFETCH(int, direction);
    QFETCH(bool, completed);
    QFETCH(QString, failure);
    QFETCH(QString, key);
    QFETCH(QString, reason);
    S statistics;
    const auto d = S::Direction(direction);
    const auto other = d == S::Upload ? S::Offer : S::Upload;
    statistics.addTransfer(d, S::Started, 3);
    QCOMPARE(statistics.transfersInFlight(d), qint64(3));
    statistics.transferEnded(d, completed, failure);
    QCOMPARE(statistics.transfersInFlight(d), qint64(2));
    QCOMPARE(statistics.transfersInFlight(other), qint64(0));
    const QJsonObject json = statistics.toJson();
    if (reason.isEmpty()) {
        QCOMPARE(json.value(key).toInt(), 1);
    } else {
        const QJsonObject reasons = json.value(key).toObject();
        QCOMPARE(reasons.value(reason).toInt(), 1);
        int sum = 0;
        for (const QJsonValue& value : reasons)
            sum += value.toInt();
        QCOMPARE(sum, 1);
    }
    QCOMPARE(json.value("transfers_in_flight").toObject().value(d == S::Upload ? "upload" : "offer").toInt(), 2);
}

// One misbehaving client each; the counter that must show it, and the limit
// key it counts for (empty when none).
void tst_Statistics::counted_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QJsonObject>("config");
    QTest::addColumn<int>("counter");
    QTest::addColumn<QString>("limit");
    QTest::newRow("claim timeout") << "silent" << QJsonObject{{"claim_timeout_ms", 100}}
                                   << int(S::ClaimTimeouts) << "claim_timeout_ms";
    QTest::newRow("over max_connections_per_ip") << "second connection"
                                                 << QJsonObject{{"max_connections_per_ip", 1}}
                                                 << int(S::RefusedMaxConnectionsPerIp) << "max_connections_per_ip";
    QTest::newRow("unknown name") << "claim mallory" << QJsonObject() << int(S::ClaimsUnknownName) << "";
    QTest::newRow("wrong secret") << "claim alice" << QJsonObject{{"secrets", QJsonObject{{"alice", "pw"}}}}
                                  << int(S::ClaimsWrongSecret) << "";
    QTest::newRow("duplicate") << "claim alice twice" << QJsonObject() << int(S::ClaimsDuplicate) << "";
    // The two failures that led to the lockout count as unknown names.
    QTest::newRow("locked out") << "claim mallory thrice" << QJsonObject{{"max_claim_failures", 2}}
                                << int(S::ClaimsLockedOut) << "max_claim_failures";
    QTest::newRow("bad markers") << "bad frame" << QJsonObject() << int(S::FramesRefusedInvalid) << "";
    QTest::newRow("upload too large") << "upload" << QJsonObject{{"max_upload_size", 10}}
                                      << int(S::UploadRefusedMaxUploadSize) << "max_upload_size";
    QTest::newRow("wrong ticket") << "upload with wrong ticket" << QJsonObject{{"data_tickets", true}}
                                  << int(S::TicketRefusedWrong) << "";
    QTest::newRow("offer not fetched") << "unfetched offer" << QJsonObject()
                                       << int(S::OfferFailedNotFetched) << "";
}

void tst_Statistics::counted()
{
    QFETCH(QString, scenario);
    QFETCH(QJsonObject, config);
    QFETCH(int, counter);
    QFETCH(QString, limit);
    ServerFixture::Options options;
    options.config = config;
    options.captureLog = true;
    ServerFixture f(options);
    QVERIFY(f.tcp().isListening());
    const ServerStatistics& statistics = f.tcp().statistics();
    const auto c = S::Counter(counter);

    FrameClient first;
    FrameClient second;
    QTcpSocket data;
    if (scenario == "silent") {
        QVERIFY(first.connectTo(f.port));
        QVERIFY(first.waitForDisconnected());
    } else if (scenario == "second connection") {
        QVERIFY(first.connectTo(f.port));
        // Closed at once: where the server accepts through Qt (Windows) the
        // client may see the close before its connect completes.
        second.socket().connectToHost(QHostAddress::LocalHost, f.port);
    } else if (scenario == "claim mallory" || scenario == "claim alice") {
        QVERIFY(first.connectTo(f.port));
        first.heartbeat(scenario == "claim alice" ? "alice" : "mallory");
    } else if (scenario == "claim alice twice") {
        QVERIFY(f.online(first, "alice"));
        QVERIFY(second.connectTo(f.port));
        second.heartbeat("alice");
        QVERIFY(second.waitForDisconnected());
    } else if (scenario == "claim mallory thrice") {
        QVERIFY(first.connectTo(f.port));
        for (int i = 0; i < 3; ++i)
            first.heartbeat("mallory");
    } else if (scenario == "bad frame") {
        QVERIFY(first.connectTo(f.port));
        first.sendRaw(FrameClient::header(1, 2, 3, 4) + "abcd");
    } else if (scenario == "upload" || scenario == "upload with wrong ticket") {
        QVERIFY(f.online(first, "alice"));
        first.send({{"request_data_sending", 1}, {"client_name", "alice"}, {"data_size", 11}});
        QVERIFY(first.waitForMessages(1));
        if (scenario == "upload with wrong ticket") {
            data.connectToHost(QHostAddress::LocalHost, quint16(first.messages.last().value("server_port").toInt()));
            QVERIFY(data.waitForConnected(5000));
            data.write(QByteArray(32, 'x'));
        }
    } else if (scenario == "unfetched offer") {
        ServerTestAccess::setDataSessionTimeouts(f.tcp(), 100, 5000);
        QVERIFY(f.online(first, "alice"));
        ZQ_PROTOCOL_MESSAGE offer;
        f.server->ISendBinaryData("alice", offer, QByteArray(100, 'o'));
        QCOMPARE(statistics.value(S::OffersStarted), qint64(1));
    } else {
        QFAIL("unknown scenario");
    }
    QTRY_COMPARE(statistics.value(c), qint64(1));
    if (!limit.isEmpty())
        QCOMPARE(statistics.limitReached(limit), qint64(1));
    // Nothing else went wrong: every other refusal or failure is still 0.
    for (int other = 0; other < S::CounterCount; ++other) {
        const auto o = S::Counter(other);
        const bool traffic = o == S::ConnectionsAccepted || o == S::ClaimsAccepted || o == S::ControlMessagesIn
            || o == S::ControlBytesIn || o == S::ControlMessagesOut || o == S::ControlBytesOut
            || o == S::UploadsStarted || o == S::OffersStarted || o >= S::ConnectionsOpen;
        if (o == S::ClaimsUnknownName && scenario == "claim mallory thrice") {
            QCOMPARE(statistics.value(o), qint64(2));
            continue;
        }
        if (o != c && !traffic)
            QVERIFY2(statistics.value(o) == 0, qPrintable(QStringLiteral("counter %1 is %2").arg(other).arg(statistics.value(o))));
    }
}

QTEST_MAIN(tst_Statistics)
#include "tst_statistics.moc"
