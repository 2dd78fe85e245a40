// The settings schema: what the library takes from each key, what the
// configuration check refuses, and that the two agree on every range.
#include "logcapture.h"
#include "testcertificates.h"

#include "settings/serversettings.h"
#include "settings/settingsschema.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QSslSocket>
#include <QtTest/QtTest>

#include <functional>

namespace {
// The field of ServerSettings that each whole-number key fills, written out
// here rather than taken from the schema, so that a row storing into the
// wrong field shows.
qint64 field(const ServerSettings& s, const QString& key)
{
    const QHash<QString, std::function<qint64(const ServerSettings&)>> fields{
        {"port", [](const ServerSettings& v) { return qint64(v.port); }},
        {"max_connections", [](const ServerSettings& v) { return qint64(v.maxConnections); }},
        {"max_connections_per_ip", [](const ServerSettings& v) { return qint64(v.maxConnectionsPerIp); }},
        {"max_data_sessions", [](const ServerSettings& v) { return qint64(v.maxDataSessions); }},
        {"max_data_sessions_per_client", [](const ServerSettings& v) { return qint64(v.maxDataSessionsPerClient); }},
        {"claim_timeout_ms", [](const ServerSettings& v) { return qint64(v.claimTimeoutMs); }},
        {"unclaimed_max_frame", [](const ServerSettings& v) { return qint64(v.unclaimedMaxFrame); }},
        {"unclaimed_buffer_budget", [](const ServerSettings& v) { return v.unclaimedBufferBudget; }},
        {"max_client_backlog", [](const ServerSettings& v) { return v.maxClientBacklog; }},
        {"keepalive_idle_ms", [](const ServerSettings& v) { return qint64(v.keepAliveIdleMs); }},
        {"keepalive_interval_ms", [](const ServerSettings& v) { return qint64(v.keepAliveIntervalMs); }},
        {"keepalive_count", [](const ServerSettings& v) { return qint64(v.keepAliveCount); }},
        {"client_timeout_ms", [](const ServerSettings& v) { return qint64(v.clientTimeoutMs); }},
        {"max_body_memory", [](const ServerSettings& v) { return v.maxBodyMemory; }},
        {"max_upload_size", [](const ServerSettings& v) { return v.maxUploadSize; }},
        {"upload_budget", [](const ServerSettings& v) { return v.uploadBudget; }},
        {"upload_budget_per_client", [](const ServerSettings& v) { return v.uploadBudgetPerClient; }},
        {"min_transfer_rate", [](const ServerSettings& v) { return v.minTransferRate; }},
        {"transfer_rate_window_ms", [](const ServerSettings& v) { return qint64(v.transferRateWindowMs); }},
        {"transfer_deadline_ms", [](const ServerSettings& v) { return qint64(v.transferDeadlineMs); }},
        {"data_port_min", [](const ServerSettings& v) { return qint64(v.dataPortMin); }},
        {"data_port_max", [](const ServerSettings& v) { return qint64(v.dataPortMax); }},
        {"max_ticket_candidates", [](const ServerSettings& v) { return qint64(v.maxTicketCandidates); }},
        {"data_ticket_timeout_ms", [](const ServerSettings& v) { return qint64(v.dataTicketTimeoutMs); }},
        {"max_claim_failures", [](const ServerSettings& v) { return qint64(v.maxClaimFailures); }},
        {"claim_lockout_ms", [](const ServerSettings& v) { return qint64(v.claimLockoutMs); }},
        {"max_claim_failure_sources", [](const ServerSettings& v) { return qint64(v.maxClaimFailureSources); }},
        {"tls.max_handshakes", [](const ServerSettings& v) { return qint64(v.maxTlsHandshakes); }},
        // A switch, as 0 or 1.
        {"claim_takeover", [](const ServerSettings& v) { return qint64(v.claimTakeover); }},
    };
    const auto it = fields.constFind(key);
    return it == fields.constEnd() ? qint64(-12345) : (*it)(s);
}

// A configuration with `value` under `key` ("tls.x" inside "tls"), and the
// keys beside it that let any value of its range hold together: a data
// port range from 1, no largest upload above the budget.
QJsonObject configWith(const QString& key, const QJsonValue& value)
{
    if (key == QLatin1String("data_port_max"))
        return QJsonObject{{key, value}, {"data_port_min", 1}};
    if (key == QLatin1String("upload_budget"))
        return QJsonObject{{key, value}, {"max_upload_size", 0}};
    if (!key.startsWith(QLatin1String("tls.")))
        return QJsonObject{{key, value}};
    return QJsonObject{{"tls", QJsonObject{{"cert", "c.pem"}, {"key", "k.pem"}, {key.mid(4), value}}}};
}

QByteArray text(const QJsonObject& config)
{
    return QJsonDocument(config).toJson(QJsonDocument::Compact);
}

// Only the keys' own findings: TLS rows name files that are not there.
bool checkedAlone(const QString& key, const QJsonValue& value, QString* error)
{
    const bool good = SettingsSchema::check(text(configWith(key, value)), error);
    if (!good && key.startsWith(QLatin1String("tls.")) && error->contains(QLatin1String("could not read")))
        return true;
    return good;
}
}

class tst_Settings : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void read_data();
    void read();
    void everyRange();
    void check_data();
    void check();
    void hostCheck_data();
    void hostCheck();

private:
    TestCertificates m_certs;
};

void tst_Settings::initTestCase()
{
    QString why;
    QVERIFY2(m_certs.create(&why), qPrintable(why));
}

void tst_Settings::read_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QJsonValue>("value");   // undefined: left out
    QTest::addColumn<qint64>("expected");
    QTest::addColumn<QString>("warning");     // a warning the reading logs, or empty

    QTest::newRow("port left out") << "port" << QJsonValue(QJsonValue::Undefined) << qint64(9090) << QString();
    QTest::newRow("port 0 lets the system choose") << "port" << QJsonValue(0) << qint64(0) << QString();
    QTest::newRow("port 70000 keeps its low bits") << "port" << QJsonValue(70000) << qint64(4464) << QString();
    QTest::newRow("port as text") << "port" << QJsonValue("9091") << qint64(9090) << QString();
    QTest::newRow("claim_timeout_ms in range") << "claim_timeout_ms" << QJsonValue(250) << qint64(250) << QString();
    QTest::newRow("claim_timeout_ms 0 means the default") << "claim_timeout_ms" << QJsonValue(0) << qint64(30000)
                                                          << QString();
    QTest::newRow("claim_timeout_ms a fraction") << "claim_timeout_ms" << QJsonValue(2.5) << qint64(30000)
                                                 << QString();
    QTest::newRow("claim_timeout_ms clamped") << "claim_timeout_ms" << QJsonValue(1e12) << qint64(2147483647)
                                              << QString();
    QTest::newRow("max_connections 0: worked out at the start") << "max_connections" << QJsonValue(0) << qint64(0)
                                                                << QString();
    QTest::newRow("max_connections in range") << "max_connections" << QJsonValue(7) << qint64(7) << QString();
    QTest::newRow("unclaimed_max_frame above the frame limit") << "unclaimed_max_frame" << QJsonValue(2e8)
                                                               << qint64(104857600) << QString();
    QTest::newRow("max_body_memory a boolean") << "max_body_memory" << QJsonValue(true) << qint64(536870912)
                                               << QString();
    QTest::newRow("max_upload_size 0 is its own value") << "max_upload_size" << QJsonValue(0) << qint64(0)
                                                        << QString();
    QTest::newRow("max_upload_size clamped to the largest array") << "max_upload_size" << QJsonValue(3e9)
                                                                  << qint64(2147483622) << QString();
    QTest::newRow("upload_budget left out") << "upload_budget" << QJsonValue(QJsonValue::Undefined)
                                            << (qint64(4) << 30) << QString();
    QTest::newRow("upload_budget_per_client left out follows the budget") << "upload_budget_per_client"
                                                                          << QJsonValue(QJsonValue::Undefined)
                                                                          << qint64(-1) << QString();
    QTest::newRow("upload_budget_per_client 0 is its own value") << "upload_budget_per_client" << QJsonValue(0)
                                                                 << qint64(0) << QString();
    QTest::newRow("min_transfer_rate 0 switches it off") << "min_transfer_rate" << QJsonValue(0) << qint64(0)
                                                         << QString();
    QTest::newRow("min_transfer_rate negative") << "min_transfer_rate" << QJsonValue(-5) << qint64(1024) << QString();
    QTest::newRow("transfer_rate_window_ms 0 means the default") << "transfer_rate_window_ms" << QJsonValue(0)
                                                                 << qint64(30000) << QString();
    QTest::newRow("transfer_deadline_ms 0: no deadline") << "transfer_deadline_ms" << QJsonValue(0) << qint64(0)
                                                         << QString();
    QTest::newRow("max_ticket_candidates as text") << "max_ticket_candidates" << QJsonValue("3") << qint64(8)
                                                   << QString();
    QTest::newRow("data_ticket_timeout_ms in range") << "data_ticket_timeout_ms" << QJsonValue(10) << qint64(10)
                                                     << QString();
    QTest::newRow("max_claim_failures 0") << "max_claim_failures" << QJsonValue(0) << qint64(10) << QString();
    QTest::newRow("claim_lockout_ms in range") << "claim_lockout_ms" << QJsonValue(5) << qint64(5) << QString();
    QTest::newRow("max_claim_failure_sources null") << "max_claim_failure_sources" << QJsonValue(QJsonValue::Null)
                                                    << qint64(10000) << QString();
    QTest::newRow("claim_takeover left out") << "claim_takeover" << QJsonValue(QJsonValue::Undefined) << qint64(0)
                                             << QString();
    QTest::newRow("claim_takeover true") << "claim_takeover" << QJsonValue(true) << qint64(1) << QString();
    QTest::newRow("claim_takeover false") << "claim_takeover" << QJsonValue(false) << qint64(0) << QString();
    QTest::newRow("claim_takeover 1 is not true") << "claim_takeover" << QJsonValue(1) << qint64(0) << QString();
    QTest::newRow("claim_takeover as text") << "claim_takeover" << QJsonValue("true") << qint64(0) << QString();
    QTest::newRow("tls max_handshakes in range") << "tls.max_handshakes" << QJsonValue(3) << qint64(3) << QString();
    QTest::newRow("tls max_handshakes 0") << "tls.max_handshakes" << QJsonValue(0) << qint64(16) << QString();
    QTest::newRow("data_port_min in range") << "data_port_min" << QJsonValue(20000) << qint64(20000) << QString();
    QTest::newRow("data_port_min null") << "data_port_min" << QJsonValue(QJsonValue::Null) << qint64(11025)
                                        << QString();
    QTest::newRow("data_port_max 0 keeps the whole range, with a warning")
        << "data_port_max" << QJsonValue(0) << qint64(65535)
        << "QNetServer::QNetServer \n data_port_min and data_port_max must be whole numbers with 1 <= "
           "data_port_min <= data_port_max <= 65535; ignoring {\"data_port_max\":0,\"data_port_min\":1} and "
           "using the data ports 11025 to 65535";
}

void tst_Settings::read()
{
    QFETCH(QString, key);
    QFETCH(QJsonValue, value);
    QFETCH(qint64, expected);
    QFETCH(QString, warning);
    LogCapture log;
    const ServerSettings s = ServerSettings::fromJson(value.isUndefined() ? QJsonObject() : configWith(key, value));
    QCOMPARE(field(s, key), expected);
    if (warning.isEmpty()) {
        QCOMPARE(log.countType(QtWarningMsg), 0);
    } else {
        QCOMPARE(log.count(QtWarningMsg, warning), 1);
        QCOMPARE(log.countType(QtWarningMsg), 1);
    }
}

// For every whole-number key of the schema: the check takes its minimum and
// maximum and refuses one past either, and the library takes what the check
// passes as written and gives the key's default for what it refuses below.
void tst_Settings::everyRange()
{
    int count = 0;
    const SettingsSchema::Key* keys = SettingsSchema::keys(&count);
    int integers = 0;
    for (int i = 0; i < count; ++i) {
        const SettingsSchema::Key& key = keys[i];
        if (key.type != SettingsSchema::Type::Integer)
            continue;
        ++integers;
        const QString name = SettingsSchema::fullName(key);
        QVERIFY2(field(ServerSettings(), name) != -12345, qPrintable(name + " has no field in this test"));
        QString error;
        for (const QJsonObject& config : {configWith(name, double(key.min)), configWith(name, double(key.max))}) {
            error.clear();
            bool good = SettingsSchema::check(text(config), &error);
            if (!good && name.startsWith(QLatin1String("tls.")) && error.contains(QLatin1String("could not read")))
                good = true;
            QVERIFY2(good, qPrintable(name + ": " + error));
        }
        QVERIFY2(!checkedAlone(name, double(key.min) - 1, &error), qPrintable(name));
        QVERIFY2(error.contains(QStringLiteral("\"%1\" must be a whole number from").arg(QLatin1String(key.name))),
                 qPrintable(error));
        QVERIFY2(!checkedAlone(name, double(key.max) + 1e6, &error), qPrintable(name));
        QVERIFY2(!checkedAlone(name, QStringLiteral("1"), &error), qPrintable(name));
        QVERIFY2(!checkedAlone(name, double(key.min) + 0.5, &error), qPrintable(name));

        LogCapture log;   // the data port keys warn about what they refuse
        const qint64 fallback = field(ServerSettings::fromJson(QJsonObject()), name);
        const qint64 inside = key.min + 1;
        QCOMPARE(field(ServerSettings::fromJson(configWith(name, double(inside))), name), inside);
        QCOMPARE(field(ServerSettings::fromJson(configWith(name, double(key.max))), name), key.max);
        if (key.min > 0 && name != QLatin1String("port"))
            QCOMPARE(field(ServerSettings::fromJson(configWith(name, double(key.min - 1))), name), fallback);
        if (name != QLatin1String("port"))
            QCOMPARE(field(ServerSettings::fromJson(configWith(name, QStringLiteral("1"))), name), fallback);
        if (!key.defaultText)
            QCOMPARE(fallback, key.fallback);
    }
    QCOMPARE(integers, 28);
}

void tst_Settings::check_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QString>("errorPart");   // empty: a good configuration

    const QByteArray cert = m_certs.certFile().toUtf8();
    const QByteArray key = m_certs.keyFile().toUtf8();
    const auto tls = [](const QByteArray& c, const QByteArray& k) {
        return "{\"tls\": {\"cert\": \"" + c + "\", \"key\": \"" + k + "\"}}";
    };
    QTest::newRow("ip a typo") << QByteArray("{\"ip\": \"127.0.0.l\"}")
                               << "configuration key \"ip\" must be \"*\" or an IP address, not \"127.0.0.l\"";
    QTest::newRow("ip a host name") << QByteArray("{\"ip\": \"localhost\"}") << "\"ip\" must be \"*\" or an IP";
    QTest::newRow("ip empty") << QByteArray("{\"ip\": \"\"}") << "\"ip\" must be \"*\" or an IP";
    QTest::newRow("ip a number") << QByteArray("{\"ip\": 5}") << "\"ip\" must be a string";
    QTest::newRow("ip loopback") << QByteArray("{\"ip\": \"127.0.0.1\"}") << QString();
    QTest::newRow("ip IPv6 loopback") << QByteArray("{\"ip\": \"::1\"}") << QString();
    QTest::newRow("ip asterisk with spaces") << QByteArray("{\"ip\": \" * \"}") << QString();
    QTest::newRow("budget below the largest upload") << QByteArray("{\"upload_budget\": 1000}")
                                                     << "\"upload_budget\" must be at least \"max_upload_size\" "
                                                        "(2147483622), not 1000";
    QTest::newRow("budget below a lowered largest upload")
        << QByteArray("{\"upload_budget\": 999, \"max_upload_size\": 1000}") << "(1000), not 999";
    QTest::newRow("budget at the largest upload") << QByteArray("{\"upload_budget\": 1000, \"max_upload_size\": 1000}")
                                                  << QString();
    QTest::newRow("budget 0, uploads only empty") << QByteArray("{\"upload_budget\": 0, \"max_upload_size\": 0}")
                                                  << QString();
    QTest::newRow("tls good") << tls(cert, key) << QString();
    QTest::newRow("tls certificate missing") << tls(m_certs.missingFile().toUtf8(), key)
                                             << "configuration key \"tls\": could not read the TLS certificate "
                                                    + m_certs.missingFile();
    QTest::newRow("tls key missing") << tls(cert, m_certs.missingFile().toUtf8())
                                     << "could not read the TLS key " + m_certs.missingFile();
    QTest::newRow("tls certificate a folder") << tls(QFileInfo(m_certs.certFile()).absolutePath().toUtf8(), key)
                                              << "configuration key \"tls\": ";
    QTest::newRow("tls certificate not PEM") << tls(m_certs.garbageFile().toUtf8(), key)
                                             << "holds no PEM certificate";
    QTest::newRow("tls key not PEM") << tls(cert, m_certs.garbageFile().toUtf8()) << "holds no unencrypted PEM";
    QTest::newRow("tls key of another certificate") << tls(cert, m_certs.otherKeyFile().toUtf8())
                                                    << "the TLS key " + m_certs.otherKeyFile()
                                                           + " does not belong to the certificate "
                                                           + m_certs.certFile();
    QTest::newRow("tls certificate given as key") << tls(key, cert) << "configuration key \"tls\": ";
}

void tst_Settings::check()
{
    QFETCH(QByteArray, config);
    QFETCH(QString, errorPart);
    if (config.contains("tls") && !QSslSocket::supportsSsl())
        QSKIP("this build has no TLS");
    QString error;
    const bool good = SettingsSchema::check(config, &error);
    if (errorPart.isEmpty()) {
        QVERIFY2(good, qPrintable(error));
    } else {
        QVERIFY(!good);
        QVERIFY2(error.contains(errorPart), qPrintable(error));
    }
}

// zqnet-host as it is run: the same findings, as one line and status 2.
void tst_Settings::hostCheck_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("errorPart");
    const QByteArray cert = m_certs.certFile().toUtf8();
    QTest::newRow("bad ip") << QByteArray("{\"ip\": \"10.0.0.300\"}") << 2
                            << "zqnet-host: configuration key \"ip\" must be \"*\" or an IP address, not \"10.0.0.300\"";
    QTest::newRow("missing certificate")
        << "{\"tls\": {\"cert\": \"" + m_certs.missingFile().toUtf8() + "\", \"key\": \"" + m_certs.keyFile().toUtf8()
               + "\"}}"
        << 2 << "zqnet-host: configuration key \"tls\": could not read the TLS certificate";
    QTest::newRow("key of another certificate")
        << "{\"tls\": {\"cert\": \"" + cert + "\", \"key\": \"" + m_certs.otherKeyFile().toUtf8() + "\"}}" << 2
        << "does not belong to the certificate";
    QTest::newRow("budget below the largest upload") << QByteArray("{\"upload_budget\": 5}") << 2
                                                     << "zqnet-host: configuration key \"upload_budget\" must be at least";
    QTest::newRow("good TLS") << "{\"tls\": {\"cert\": \"" + cert + "\", \"key\": \"" + m_certs.keyFile().toUtf8()
                                     + "\"}, \"ip\": \"127.0.0.1\"}"
                              << 0 << QString();
}

void tst_Settings::hostCheck()
{
    QFETCH(QByteArray, config);
    QFETCH(int, exitCode);
    QFETCH(QString, errorPart);
    if (config.contains("tls") && !QSslSocket::supportsSsl())
        QSKIP("this build has no TLS");
    QProcess host;
    host.start(ZQ_HOST_PATH, {"--check-config", "--config-json", QString::fromUtf8(config)});
    QVERIFY(host.waitForFinished(30000));
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    const QString errors = QString::fromUtf8(host.readAllStandardError());
    QCOMPARE(host.exitCode(), exitCode);
    QCOMPARE(host.readAllStandardOutput(), QByteArray());
    if (errorPart.isEmpty())
        QVERIFY2(!errors.contains("zqnet-host:"), qPrintable(errors));
    else
        QVERIFY2(errors.contains(errorPart) && errors.count('\n') == 1, qPrintable(errors));
}

QTEST_GUILESS_MAIN(tst_Settings)
#include "tst_settings.moc"
