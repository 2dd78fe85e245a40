// The limits of the data ports against a live server: the upload ceiling and
// the budget of uploads in flight, the minimum transfer rate, the deadline,
// and a receiving session whose buffer cannot grow any further.
#include "dataclient.h"
#include "frameclient.h"
#include "logcapture.h"
#include "recordinghost.h"
#include "serverfixture.h"
#include "spinuntil.h"
#include "testports.h"
#include "protocol/zqvalue.h"
#include "server/qnetserver.h"
#include "datasession/zqclientdatasessionrecv.h"
#include "datasession/zqclientdatasessionsend.h"
#include "servertestaccess.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QPointer>
#include <QtTest/QtTest>

#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#ifdef Q_OS_LINUX
#  include <sys/resource.h>
#  include <unistd.h>
#endif

#include "sanitizers.h"

// Allocations that cannot be served fail as they do without a sanitizer
// (Qt then throws std::bad_alloc) instead of stopping the process: these
// tests are about exactly such failures.
#ifdef ZQ_ASAN
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif
#ifdef ZQ_TSAN
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options()
{
    return "allocator_may_return_null=1";
}
#endif

namespace {

const qint64 MaxSize = zqClientDataSessionRecv::MaxSize;
const QString RateTimeout = QStringLiteral("zqClientDataSession::slotRateTimeout \n Transfer below the minimum rate: ");
const QString TransferTimeout = QStringLiteral("zqClientDataSession::slotTransferTimeout");
const QString ListenTimeout = QStringLiteral("zqClientDataSession::slotListenTimeout");
const QString Incomplete = QStringLiteral("zqClientDataSessionRecv::slotDisconnect");
const QString RecvRemoteClosed =
    QStringLiteral("zqClientDataSessionRecv::slotErrorHandler \n \"SOCKET ERROR: Remote host closed\"");
const QString OutOfMemory =
    QStringLiteral("zqClientDataSessionRecv::slotReadyRead \n Out of memory, could not hold ");

QString deadlineLine(int ms)
{
    return QStringLiteral("zqClientDataSession::slotDeadlineTimeout \n Transfer deadline reached after  %1  ms")
        .arg(ms);
}

QString ceilingReason(qint64 limit)
{
    return QStringLiteral("data size exceeds the limit of %1 bytes").arg(limit);
}

QString budgetReason(qint64 budget)
{
    return QStringLiteral("uploads in progress would exceed the budget of %1 bytes, please try it later")
        .arg(budget);
}

QString refusalLine(qint64 size, const QString& reason)
{
    return QStringLiteral("QNetTcpServer::slotMsgReceived \n refused upload of  %1  bytes:  \"%2\"")
        .arg(size)
        .arg(reason);
}

QString incomplete(qint64 expected, qint64 received)
{
    return QStringLiteral("zqClientDataSessionRecv::slotDisconnect \n Received incomplete data! "
                          "Should receive:  %1 . Actually received:  %2")
        .arg(expected)
        .arg(received);
}

QString shareReason(qint64 share)
{
    return QStringLiteral("uploads in progress of this client would exceed its budget of %1 bytes, "
                          "please try it later")
        .arg(share);
}

const QString SessionShareReason =
    QStringLiteral("too many data transfers of this client at once, please try it later");

QJsonObject uploadRequest(const QJsonValue& size, const QString& name = QStringLiteral("alice"))
{
    return {{"request_data_sending", 1}, {"client_name", name}, {"data_size", size}};
}

QJsonObject refusal(const QString& reason)
{
    return {{"refuse_data_request", 1}, {"refuse_reason", reason}};
}

// The shared server fixture with extra configuration keys, its log
// captured and a block of 32 data ports, and what these tests ask of it.
struct Fixture : ServerFixture
{
    explicit Fixture(const QJsonObject& extra = {})
        : ServerFixture(options(extra))
    {
    }
    static Options options(const QJsonObject& extra)
    {
        Options o;
        o.config = extra;
        o.dataPorts = 32;
        o.captureLog = true;
        return o;
    }
    using ServerFixture::online;
    bool online(FrameClient& client) { return online(client, "alice"); }
    // Sends an upload request and returns the reply.
    QJsonObject request(FrameClient& client, const QJsonValue& size,
                        const QString& name = QStringLiteral("alice"))
    {
        const int before = client.messages.size();
        client.send(uploadRequest(size, name));
        if (!client.waitForMessages(before + 1))
            return {};
        return client.messages.at(before);
    }
};

// Writes a byte now and then on a data connection.
class Trickle : public QObject
{
public:
    Trickle(DataClient& client, int intervalMs, int bytes)
    {
        connect(&m_timer, &QTimer::timeout, this, [&client, bytes] {
            if (client.socket.state() == QAbstractSocket::ConnectedState)
                client.send(QByteArray(bytes, 't'));
        });
        m_timer.start(intervalMs);
    }

private:
    QTimer m_timer;
};

// Writes `total` bytes of one value in 1 MiB pieces, never holding more than
// a few of them in the socket's own buffer, until done or `stop` holds.
bool stream(QTcpSocket& socket, qint64 total, const std::function<bool()>& stop, int timeoutMs)
{
    const QByteArray chunk(1 << 20, 's');
    qint64 sent = 0;
    return spinUntil([&] {
        while (sent < total && socket.bytesToWrite() < 4 * chunk.size()
               && socket.state() == QAbstractSocket::ConnectedState) {
            const qint64 n = qMin<qint64>(chunk.size(), total - sent);
            if (socket.write(chunk.constData(), n) != n)
                return true;
            sent += n;
        }
        return stop() || (sent >= total && socket.bytesToWrite() == 0);
    }, timeoutMs);
}

// A receiving session on its own, as the control server would set it up.
struct LoneRecv
{
    QObject parent;
    QPointer<zqClientDataSessionRecv> session;
    QStringList events;

    explicit LoneRecv(const QJsonValue& size)
    {
        session = new zqClientDataSessionRecv(QStringLiteral("alice"), 1, &parent);
        session->setMsgBody({{"data_size", size}});
        QObject::connect(session.data(), &zqClientDataSession::dataSessClosed, &parent,
                         [this] { events << QStringLiteral("closed"); });
        QObject::connect(session.data(), &zqClientDataSessionRecv::dataRecvEnd, &parent,
                         [this] { events << QStringLiteral("received"); });
    }
    bool begin()
    {
        if (!session->begin(QHostAddress::LocalHost, 0))
            return false;
        session->start(QThread::InheritPriority);
        return true;
    }
};

}   // namespace

class tst_DataLimits : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void byteArrayCeiling();
    void configuration_data();
    void configuration();
    void ceiling_data();
    void ceiling();
    void budgetReleased_data();
    void budgetReleased();
    void budgetIsTheSumOfAnnouncedSizes();
    void hugeClaimsWithinDefaultBudget();
    void shareConfiguration_data();
    void shareConfiguration();
    void sessionShare();
    void uploadShare();
    void minimumRate_data();
    void minimumRate();
    void slowReaderOfAnOffer();
    void trickleFlood();
    void deadline_data();
    void deadline();
    void cleanUploadLogsNoCritical();
    void sessionPastTheByteArrayCeiling();
    void sessionOutOfMemory();
};

void tst_DataLimits::byteArrayCeiling()
{
    // The ceiling is exactly what one QByteArray can hold on this Qt. The
    // allocation is not touched, so it costs address space, not memory.
    {
        QByteArray largest(int(MaxSize), Qt::Uninitialized);
        QCOMPARE(qint64(largest.size()), MaxSize);
    }
    bool threw = false;
    try {
        QByteArray tooLarge(int(MaxSize) + 1, Qt::Uninitialized);
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    QVERIFY(threw);
    QCOMPARE(MaxSize, qint64(2147483647) - qint64(sizeof(QByteArrayData)) - 1);
}

void tst_DataLimits::configuration_data()
{
    QTest::addColumn<QJsonObject>("config");
    QTest::addColumn<qint64>("maxUpload");
    QTest::addColumn<qint64>("budget");
    QTest::addColumn<qint64>("rate");
    QTest::addColumn<int>("window");
    QTest::addColumn<int>("deadline");

    const qint64 budget = QNetTcpServer::DefaultUploadBudget;
    QTest::newRow("defaults") << QJsonObject() << MaxSize << budget << qint64(1024) << 30000 << 3600000;
    QTest::newRow("all set") << QJsonObject{{"max_upload_size", 1000}, {"upload_budget", 5000},
                                            {"min_transfer_rate", 10}, {"transfer_rate_window_ms", 700},
                                            {"transfer_deadline_ms", 9000}}
                             << qint64(1000) << qint64(5000) << qint64(10) << 700 << 9000;
    QTest::newRow("zeros") << QJsonObject{{"max_upload_size", 0}, {"upload_budget", 0},
                                          {"min_transfer_rate", 0}, {"transfer_deadline_ms", 0}}
                           << qint64(0) << qint64(0) << qint64(0) << 30000 << 0;
    QTest::newRow("above the maximum") << QJsonObject{{"max_upload_size", 2147483648.0},
                                                      {"transfer_rate_window_ms", 1e12},
                                                      {"transfer_deadline_ms", 1e300},
                                                      {"upload_budget", 1e300}}
                                       << MaxSize << std::numeric_limits<qint64>::max() / 2
                                       << qint64(1024) << 2147483647 << 2147483647;
    QTest::newRow("not whole numbers") << QJsonObject{{"max_upload_size", "1000"}, {"upload_budget", 2.5},
                                                      {"min_transfer_rate", true},
                                                      {"transfer_rate_window_ms", QJsonValue::Null},
                                                      {"transfer_deadline_ms", QJsonArray{5}}}
                                       << MaxSize << budget << qint64(1024) << 30000 << 3600000;
    QTest::newRow("negative, zero window") << QJsonObject{{"max_upload_size", -1}, {"upload_budget", -5},
                                                          {"min_transfer_rate", -1},
                                                          {"transfer_rate_window_ms", 0},
                                                          {"transfer_deadline_ms", -1}}
                                           << MaxSize << budget << qint64(1024) << 30000 << 3600000;
}

void tst_DataLimits::configuration()
{
    QFETCH(QJsonObject, config);
    QFETCH(qint64, maxUpload);
    QFETCH(qint64, budget);
    QFETCH(qint64, rate);
    QFETCH(int, window);
    QFETCH(int, deadline);
    Fixture f(config);
    QCOMPARE(f.tcp().transfers().maxUploadSize(), maxUpload);
    QCOMPARE(f.tcp().transfers().uploadBudget(), budget);
    QCOMPARE(f.tcp().transfers().minTransferRate(), rate);
    QCOMPARE(f.tcp().transfers().transferRateWindow(), window);
    QCOMPARE(f.tcp().transfers().transferDeadline(), deadline);
}

void tst_DataLimits::ceiling_data()
{
    QTest::addColumn<QJsonObject>("config");
    QTest::addColumn<QJsonValue>("size");
    QTest::addColumn<qint64>("limit");   // 0: accepted
    QTest::newRow("default, 2^31 - 1") << QJsonObject() << QJsonValue(2147483647.0) << MaxSize;
    QTest::newRow("default, one above the ceiling") << QJsonObject() << QJsonValue(double(MaxSize + 1))
                                                    << MaxSize;
    QTest::newRow("default, at the ceiling") << QJsonObject() << QJsonValue(double(MaxSize)) << qint64(0);
    QTest::newRow("configured, one above") << QJsonObject{{"max_upload_size", 1000}} << QJsonValue(1001)
                                           << qint64(1000);
    QTest::newRow("configured, at it") << QJsonObject{{"max_upload_size", 1000}} << QJsonValue(1000)
                                       << qint64(0);
    QTest::newRow("configured above the ceiling") << QJsonObject{{"max_upload_size", 3e9}}
                                                  << QJsonValue(2147483647.0) << MaxSize;
    // A request that no amount of waiting would let in is refused for its
    // size, not told to try it later.
    QTest::newRow("above the whole budget") << QJsonObject{{"upload_budget", 1000}} << QJsonValue(1001)
                                            << qint64(1000);
    QTest::newRow("the whole budget") << QJsonObject{{"upload_budget", 1000}} << QJsonValue(1000) << qint64(0);
    QTest::newRow("above the client's whole share")
        << QJsonObject{{"upload_budget", 1000}, {"upload_budget_per_client", 300}} << QJsonValue(301)
        << qint64(300);
    QTest::newRow("the client's whole share")
        << QJsonObject{{"upload_budget", 1000}, {"upload_budget_per_client", 300}} << QJsonValue(300) << qint64(0);
    // Sizes that do not read as a whole number within the int range read as 0.
    QTest::newRow("configured, 2^31 reads as 0") << QJsonObject{{"max_upload_size", 1000}}
                                                 << QJsonValue(2147483648.0) << qint64(0);
    QTest::newRow("configured, text reads as 0") << QJsonObject{{"max_upload_size", 1000}}
                                                 << QJsonValue("5000") << qint64(0);
}

void tst_DataLimits::ceiling()
{
    QFETCH(QJsonObject, config);
    QFETCH(QJsonValue, size);
    QFETCH(qint64, limit);
    Fixture f(config);
    ServerTestAccess::setDataSessionTimeouts(f.tcp(), 300, 5000);
    FrameClient alice;
    QVERIFY(f.online(alice));

    const QJsonObject reply = f.request(alice, size);
    if (limit == 0) {
        QCOMPARE(reply, (QJsonObject{{"accept_data_sending", 1}, {"server_port", f.base + 1}}));
        QCOMPARE(f.tcp().dataSessions().size(), 1);
        QCOMPARE(f.tcp().transfers().uploadsInFlight(), qint64(ZqValue::dataSize(uploadRequest(size))));
        // Announced only: nobody connects, the port times out, the budget is free again.
        QTRY_VERIFY(f.settled());
        QCOMPARE(f.log().count(QtWarningMsg, ListenTimeout), 1);
        QCOMPARE(f.tcp().transfers().uploadsInFlight(), qint64(0));
        return;
    }
    const QString reason = ceilingReason(limit);
    QCOMPARE(reply, refusal(reason));
    QCOMPARE(f.log().count(QtWarningMsg, refusalLine(qint64(size.toDouble()), reason)), 1);
    // Nothing was set aside: no session, no identifier, no port.
    QCOMPARE(f.tcp().dataSessionId(), qint64(0));
    QVERIFY(f.tcp().dataSessions().isEmpty());
    QVERIFY(f.tcp().findChildren<zqClientDataSession*>().isEmpty());
    QCOMPARE(f.tcp().dataPort(), f.base);
    QCOMPARE(f.tcp().transfers().uploadsInFlight(), qint64(0));
    QCOMPARE(f.host.count(RecordingHost::Message), 0);
    QCOMPARE(f.log().countType(QtCriticalMsg), 0);

    // The connection goes on: a request within the limit is accepted.
    QCOMPARE(f.request(alice, 10), (QJsonObject{{"accept_data_sending", 1}, {"server_port", f.base + 1}}));
    QCOMPARE(alice.messages.size(), 2);
}

void tst_DataLimits::budgetReleased_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("complete") << "complete";
    QTest::newRow("peer closes early") << "early";
    QTest::newRow("peer sends too much") << "toomuch";
    QTest::newRow("listen timeout") << "listen";
    QTest::newRow("below the rate") << "rate";
    QTest::newRow("swept") << "sweep";
}

void tst_DataLimits::budgetReleased()
{
    QFETCH(QString, end);
    Fixture f({{"upload_budget", 1000}});
    qint64 now = 1000000;
    ServerTestAccess::setClock(f.tcp(), [&now] { return now; });
    // A minute of inactivity allowed: each row ends the upload its own way.
    ServerTestAccess::setDataSessionTimeouts(f.tcp(), end == "listen" ? 200 : 5000, 60000);
    if (end == "rate")
        ServerTestAccess::changeSettings(f.tcp(), [&](ServerSettings& s) {
            s.minTransferRate = 1024;
            s.transferRateWindowMs = 200;
            s.transferDeadlineMs = 0;
        });
    FrameClient alice;
    QVERIFY(f.online(alice));

    QCOMPARE(f.request(alice, 600), (QJsonObject{{"accept_data_sending", 1}, {"server_port", f.base + 1}}));
    QCOMPARE(f.tcp().transfers().uploadsInFlight(), qint64(600));
    const QString reason = budgetReason(1000);
    QCOMPARE(f.request(alice, 600), refusal(reason));
    QCOMPARE(f.log().count(QtWarningMsg, refusalLine(600, reason)), 1);
    QCOMPARE(f.tcp().dataSessionId(), qint64(1));
    QCOMPARE(f.tcp().dataSessions().size(), 1);
    QPointer<zqClientDataSession> first = f.tcp().dataSessions().first().session;

    DataClient data;
    if (end != "listen")
        QVERIFY(data.connectTo(quint16(f.base + 1)));
    if (end == "complete" || end == "early" || end == "toomuch") {
        data.send(QByteArray(end == "complete" ? 600 : end == "early" ? 300 : 601, 'u'));
        data.socket.disconnectFromHost();
    } else if (end == "sweep") {
        now += f.tcp().transfers().dataSessionLifetime() + 1;
        f.tcp().slotClearExpiredDataSess();
        QVERIFY(!first || first->isClosing());
    }
    QTRY_VERIFY(!first);
    QCOMPARE(f.tcp().transfers().uploadsInFlight(), qint64(0));
    QCOMPARE(f.host.count(RecordingHost::DataReceived), end == "complete" ? 1 : 0);

    // Released once: the next upload of the same size fits again, and the
    // budget is back to exactly its full size.
    QCOMPARE(f.request(alice, 600), (QJsonObject{{"accept_data_sending", 1}, {"server_port", f.base + 2}}));
    QCOMPARE(f.tcp().transfers().uploadsInFlight(), qint64(600));
    QCOMPARE(f.request(alice, 401), refusal(reason));
    QCOMPARE(f.request(alice, 400), (QJsonObject{{"accept_data_sending", 1}, {"server_port", f.base + 3}}));
    QCOMPARE(f.tcp().transfers().uploadsInFlight(), qint64(1000));
}

void tst_DataLimits::budgetIsTheSumOfAnnouncedSizes()
{
    Fixture f({{"upload_budget", 1000}});
    FrameClient alice;
    QVERIFY(f.online(alice));
    QCOMPARE(f.request(alice, 400).value("accept_data_sending"), QJsonValue(1));
    QCOMPARE(f.request(alice, 600).value("accept_data_sending"), QJsonValue(1));
    QCOMPARE(f.tcp().transfers().uploadsInFlight(), qint64(1000));
    QCOMPARE(f.request(alice, 1), refusal(budgetReason(1000)));
    // Empty uploads and sizes that read as 0 or less cost nothing.
    for (const QJsonValue& size : {QJsonValue(0), QJsonValue(-1), QJsonValue("5"), QJsonValue(2147483648.0)})
        QCOMPARE(f.request(alice, size).value("accept_data_sending"), QJsonValue(1));
    QCOMPARE(f.tcp().transfers().uploadsInFlight(), qint64(1000));
    QCOMPARE(f.tcp().dataSessions().size(), 6);
    QCOMPARE(f.log().countPrefix(QtWarningMsg, "QNetTcpServer::slotMsgReceived"), 1);

    // A budget larger than the ceiling: the ceiling is the first refusal.
    QCOMPARE(f.request(alice, 2147483647.0), refusal(ceilingReason(MaxSize)));
}

void tst_DataLimits::hugeClaimsWithinDefaultBudget()
{
    // The largest claims cost nothing until bytes arrive, and the default
    // budget lets two of them run at once, one for each of two clients: a
    // client's default share is half the budget.
    Fixture f;
    ServerTestAccess::setDataSessionTimeouts(f.tcp(), 300, 5000);
    FrameClient alice, bob;
    QVERIFY(f.online(alice));
    QVERIFY(f.online(bob, "bob"));
    const QJsonValue largest = QJsonValue(double(MaxSize));
    QCOMPARE(f.request(alice, largest).value("accept_data_sending"), QJsonValue(1));
    QCOMPARE(f.request(alice, largest), refusal(shareReason(QNetTcpServer::DefaultUploadBudget / 2)));
    QCOMPARE(f.request(bob, largest, "bob").value("accept_data_sending"), QJsonValue(1));
    for (int i = 0; i < 5; ++i)
        QCOMPARE(f.request(alice, largest), refusal(budgetReason(QNetTcpServer::DefaultUploadBudget)));
    QCOMPARE(f.request(alice, 2147483647.0), refusal(ceilingReason(MaxSize)));
    QCOMPARE(f.tcp().transfers().uploadsInFlight(), 2 * MaxSize);
    QCOMPARE(f.tcp().dataSessions().size(), 2);
    QTRY_VERIFY(f.settled());
    QCOMPARE(f.tcp().transfers().uploadsInFlight(), qint64(0));
    QCOMPARE(f.request(alice, largest).value("accept_data_sending"), QJsonValue(1));
}

void tst_DataLimits::shareConfiguration_data()
{
    QTest::addColumn<QJsonObject>("config");
    QTest::addColumn<int>("sessions");
    QTest::addColumn<qint64>("budget");
    const qint64 half = QNetTcpServer::DefaultUploadBudget / 2;
    // The default shares follow the limits they divide.
    QTest::newRow("a quarter of the sessions") << QJsonObject{{"max_data_sessions", 112}} << 28 << half;
    QTest::newRow("never below four sessions") << QJsonObject{{"max_data_sessions", 10}} << 4 << half;
    QTest::newRow("all of fewer than four") << QJsonObject{{"max_data_sessions", 3}} << 3 << half;
    QTest::newRow("half the budget") << QJsonObject{{"upload_budget", 1000}, {"max_upload_size", 100}}
                                     << 4 << qint64(500);
    QTest::newRow("one upload at the ceiling") << QJsonObject{{"upload_budget", 1000}, {"max_upload_size", 700}}
                                               << 4 << qint64(700);
    QTest::newRow("the whole of a small budget") << QJsonObject{{"upload_budget", 1000}} << 4 << qint64(1000);
    QTest::newRow("set") << QJsonObject{{"max_data_sessions", 112}, {"max_data_sessions_per_client", 7},
                                        {"upload_budget_per_client", 123}}
                         << 7 << qint64(123);
    QTest::newRow("set to no upload budget") << QJsonObject{{"max_data_sessions", 10}, {"upload_budget_per_client", 0}}
                                             << 4 << qint64(0);
    QTest::newRow("not valid: defaults") << QJsonObject{{"max_data_sessions", 112},
                                                        {"max_data_sessions_per_client", 0},
                                                        {"upload_budget_per_client", -1}}
                                         << 28 << half;
    QTest::newRow("not numbers: defaults") << QJsonObject{{"max_data_sessions", 112},
                                                          {"max_data_sessions_per_client", "7"},
                                                          {"upload_budget_per_client", 2.5}}
                                           << 28 << half;
}

void tst_DataLimits::shareConfiguration()
{
    QFETCH(QJsonObject, config);
    QFETCH(int, sessions);
    QFETCH(qint64, budget);
    if (!config.contains("max_data_sessions"))
        config.insert("max_data_sessions", 16);
    Fixture f(config);
    QCOMPARE(f.tcp().transfers().maxDataSessionsPerClient(), sessions);
    QCOMPARE(f.tcp().transfers().uploadBudgetPerClient(), budget);
}

void tst_DataLimits::sessionShare()
{
    // Room for six transfers, two for each client.
    Fixture f({{"max_data_sessions", 6}, {"max_data_sessions_per_client", 2}});
    ServerTestAccess::setDataSessionTimeouts(f.tcp(), 60000, 60000);
    FrameClient alice, bob;
    QVERIFY(f.online(alice));
    QVERIFY(f.online(bob, "bob"));

    const QJsonObject first = f.request(alice, 10);
    QCOMPARE(first.value("accept_data_sending"), QJsonValue(1));
    QCOMPARE(f.request(alice, 10).value("accept_data_sending"), QJsonValue(1));
    QCOMPARE(f.request(alice, 10), refusal(SessionShareReason));
    QCOMPARE(f.log().countPrefix(QtWarningMsg, "QNetTcpServer::slotMsgReceived \n Upload of \"alice\" refused: 2 "
                                               "data sessions of this client alive, max_data_sessions_per_client 2"),
             1);
    // An offer to a client counts for it: alice's share is full.
    ZQ_PROTOCOL_MESSAGE offer;
    offer.body.insert("name", "report");
    f.server->ISendBinaryData("alice", offer, QByteArray(100, 'a'));
    QCOMPARE(offer.body, (QJsonObject{{"name", "report"}}));
    QCOMPARE(f.log().countPrefix(QtWarningMsg, "QNetTcpServer::sendBinaryData \n Offer to \"alice\" not sent: 2 "
                                               "data sessions of this client alive"),
             1);
    QCOMPARE(f.tcp().transfers().dataSessionsOf("alice"), 2);

    // With alice at her whole share, bob still uploads and is offered data.
    QCOMPARE(f.request(bob, 10, "bob").value("accept_data_sending"), QJsonValue(1));
    ZQ_PROTOCOL_MESSAGE toBob;
    toBob.body.insert("name", "report");
    f.server->ISendBinaryData("bob", toBob, QByteArray(100, 'b'));
    QVERIFY(bob.waitForMessages(2));
    QCOMPARE(bob.messages.at(1).value("request_data_sending"), QJsonValue(1));
    QCOMPARE(f.tcp().transfers().dataSessionsOf("bob"), 2);
    QCOMPARE(f.request(bob, 10, "bob"), refusal(SessionShareReason));
    QCOMPARE(f.tcp().transfers().liveDataSessions(), 4);
    QCOMPARE(alice.messages.size(), 3);

    // One of alice's uploads ends: its session goes, and an offer to her fits.
    DataClient data;
    QVERIFY(data.connectTo(quint16(first.value("server_port").toInt())));
    data.send(QByteArray(10, 'u'));
    data.socket.disconnectFromHost();
    QTRY_COMPARE(f.host.count(RecordingHost::DataReceived), 1);
    QTRY_COMPARE(f.tcp().transfers().dataSessionsOf("alice"), 1);
    f.server->ISendBinaryData("alice", offer, QByteArray(100, 'a'));
    QVERIFY(alice.waitForMessages(4));
    QCOMPARE(alice.messages.at(3).value("request_data_sending"), QJsonValue(1));
    QCOMPARE(f.request(alice, 10), refusal(SessionShareReason));
    QCOMPARE(f.tcp().transfers().dataSessionsOf("alice"), 2);
    QCOMPARE(f.log().countType(QtCriticalMsg), 0);
}

void tst_DataLimits::uploadShare()
{
    Fixture f({{"upload_budget", 1000}, {"upload_budget_per_client", 600}});
    ServerTestAccess::setDataSessionTimeouts(f.tcp(), 5000, 60000);
    FrameClient alice, bob;
    QVERIFY(f.online(alice));
    QVERIFY(f.online(bob, "bob"));

    const QJsonObject first = f.request(alice, 600);
    QCOMPARE(first.value("accept_data_sending"), QJsonValue(1));
    QCOMPARE(f.request(alice, 1), refusal(shareReason(600)));
    QCOMPARE(f.log().count(QtWarningMsg, refusalLine(1, shareReason(600))), 1);
    // Empty uploads cost nothing, of the share either.
    QCOMPARE(f.request(alice, 0).value("accept_data_sending"), QJsonValue(1));
    QCOMPARE(f.tcp().transfers().uploadsInFlightOf("alice"), qint64(600));

    // With alice at her whole share, bob still uploads, up to what is left
    // of the budget for everyone.
    QCOMPARE(f.request(bob, 400, "bob").value("accept_data_sending"), QJsonValue(1));
    QCOMPARE(f.request(bob, 1, "bob"), refusal(budgetReason(1000)));
    QCOMPARE(f.tcp().transfers().uploadsInFlight(), qint64(1000));

    // alice's upload ends: her share and the budget are free again.
    DataClient data;
    QVERIFY(data.connectTo(quint16(first.value("server_port").toInt())));
    data.send(QByteArray(600, 'u'));
    data.socket.disconnectFromHost();
    QTRY_COMPARE(f.host.count(RecordingHost::DataReceived), 1);
    QTRY_COMPARE(f.tcp().transfers().uploadsInFlightOf("alice"), qint64(0));
    QCOMPARE(f.tcp().transfers().uploadsInFlight(), qint64(400));
    QCOMPARE(f.request(alice, 600).value("accept_data_sending"), QJsonValue(1));
    QCOMPARE(f.tcp().transfers().uploadsInFlightOf("alice"), qint64(600));
    QCOMPARE(f.tcp().transfers().uploadsInFlightOf("bob"), qint64(400));
}

void tst_DataLimits::minimumRate_data()
{
    QTest::addColumn<int>("intervalMs");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<bool>("closed");
    // 1024 bytes per second over 500 ms windows: 512 bytes per window.
    QTest::newRow("a byte every 50 ms") << 50 << 1 << true;
    QTest::newRow("100 bytes every 200 ms") << 200 << 100 << true;
    QTest::newRow("2000 bytes every 20 ms") << 20 << 2000 << false;
}

void tst_DataLimits::minimumRate()
{
    QFETCH(int, intervalMs);
    QFETCH(int, bytes);
    QFETCH(bool, closed);
    Fixture f;
    ServerTestAccess::changeSettings(f.tcp(), [&](ServerSettings& s) {
        s.minTransferRate = 1024;
        s.transferRateWindowMs = 500;
        s.transferDeadlineMs = 0;
    });
    FrameClient alice;
    QVERIFY(f.online(alice));
    const int size = 1 << 20;
    QCOMPARE(f.request(alice, size).value("accept_data_sending"), QJsonValue(1));
    // The first window starts when the server accepts the connection.
    QElapsedTimer span;
    span.start();
    DataClient data;
    QVERIFY(data.connectTo(quint16(f.base + 1)));
    {
        Trickle trickle(data, intervalMs, bytes);
        if (closed) {
            QVERIFY(data.waitGone(5000));
        } else {
            // Three windows and more, and the session still runs.
            QVERIFY(!data.waitGone(1600));
            QCOMPARE(f.tcp().dataSessions().size(), 1);
        }
    }
    if (closed) {
        QCOMPARE(f.log().countPrefix(QtWarningMsg, RateTimeout), 1);
        QCOMPARE(f.log().countPrefix(QtWarningMsg, Incomplete), 1);
        // Not before the first window is over. Coarse timers may fire 5 %
        // early; under ThreadSanitizer on a loaded machine it once came
        // earlier than that, so the bound is looser. A check per trickle
        // would have closed it at 200 ms.
        QVERIFY2(span.elapsed() >= 500 * 80 / 100, qPrintable(QString::number(span.elapsed())));
        QTRY_VERIFY(f.settled());
        QCOMPARE(f.host.count(RecordingHost::DataReceived), 0);
    } else {
        QCOMPARE(f.log().countPrefix(QtWarningMsg, RateTimeout), 0);
        data.socket.abort();
        QTRY_VERIFY(f.settled());
    }
    QCOMPARE(f.log().count(QtWarningMsg, TransferTimeout), 0);
    QCOMPARE(f.tcp().transfers().uploadsInFlight(), qint64(0));
}

void tst_DataLimits::slowReaderOfAnOffer()
{
    // The reader takes the first bytes and then reads no more. The inactivity
    // timeout is a minute here; the rate check is what ends the session.
    Fixture f;
    ServerTestAccess::setDataSessionTimeouts(f.tcp(), 5000, 60000);
    ServerTestAccess::changeSettings(f.tcp(), [&](ServerSettings& s) {
        s.minTransferRate = 1024;
        s.transferRateWindowMs = 300;
        s.transferDeadlineMs = 0;
    });
    FrameClient alice;
    QVERIFY(f.online(alice));
    const QByteArray bytes(32 << 20, 'o');
    ZQ_PROTOCOL_MESSAGE message;
    f.server->ISendBinaryData("alice", message, bytes);
    QVERIFY(alice.waitForMessages(1));
    DataClient data(false);
    QVERIFY(data.limitBuffers(4096));
    QVERIFY(data.connectTo(quint16(f.base + 1)));
    QPointer<zqClientDataSession> session = f.tcp().dataSessions().first().session;

    QTRY_VERIFY_WITH_TIMEOUT(!session || session->isClosing(), 5000);
    QCOMPARE(f.log().countPrefix(QtWarningMsg, RateTimeout), 1);
    QCOMPARE(f.log().count(QtWarningMsg, TransferTimeout), 0);
    data.startReading();
    QVERIFY(data.waitGone());
    QVERIFY(data.bytes.size() < bytes.size());
    QTRY_VERIFY(f.settled());
    QCOMPARE(f.host.count(RecordingHost::DataSendEnd), 0);
}

void tst_DataLimits::trickleFlood()
{
    // Twenty uploads at a byte every 100 ms each, from one claimed client:
    // every one is closed at the end of its first window.
    const int uploads = 20;
    Fixture f;
    ServerTestAccess::changeSettings(f.tcp(), [&](ServerSettings& s) {
        s.minTransferRate = 1024;
        s.transferRateWindowMs = 400;
        s.transferDeadlineMs = 0;
    });
    FrameClient alice;
    QVERIFY(f.online(alice));
    std::vector<std::unique_ptr<DataClient>> clients;
    std::vector<std::unique_ptr<Trickle>> trickles;
    for (int i = 0; i < uploads; ++i) {
        const QJsonObject reply = f.request(alice, 100000);
        QCOMPARE(reply.value("accept_data_sending"), QJsonValue(1));
        clients.push_back(std::make_unique<DataClient>());
        QVERIFY(clients.back()->connectTo(quint16(reply.value("server_port").toInt())));
        trickles.push_back(std::make_unique<Trickle>(*clients.back(), 100, 1));
    }
    QVERIFY(f.tcp().transfers().uploadsInFlight() > 0);
    for (auto& client : clients)
        QVERIFY(client->waitGone(5000));
    QTRY_VERIFY(f.settled());
    QCOMPARE(f.log().countPrefix(QtWarningMsg, RateTimeout), uploads);
    QCOMPARE(f.tcp().transfers().uploadsInFlight(), qint64(0));
    QCOMPARE(f.host.count(RecordingHost::DataReceived), 0);
    QVERIFY(alice.isConnected());
}

void tst_DataLimits::deadline_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("upload moving steadily") << "upload";
    QTest::newRow("offer moving steadily") << "offer";
    QTest::newRow("port nobody connects to") << "listening";
}

void tst_DataLimits::deadline()
{
    QFETCH(QString, what);
    Fixture f;
    // No rate check; the listen and inactivity timeouts are longer than the deadline.
    ServerTestAccess::setDataSessionTimeouts(f.tcp(), 5000, 5000);
    ServerTestAccess::changeSettings(f.tcp(), [&](ServerSettings& s) {
        s.minTransferRate = 0;
        s.transferRateWindowMs = 30000;
        s.transferDeadlineMs = 400;
    });
    FrameClient alice;
    QVERIFY(f.online(alice));
    QElapsedTimer span;
    span.start();
    DataClient data(false);
    std::unique_ptr<Trickle> trickle;
    QTimer reader;
    if (what == "offer") {
        ZQ_PROTOCOL_MESSAGE message;
        f.server->ISendBinaryData("alice", message, QByteArray(64 << 20, 'd'));
        QVERIFY(alice.waitForMessages(1));
        QVERIFY(data.limitBuffers(4096));
        QVERIFY(data.connectTo(quint16(f.base + 1)));
        connect(&reader, &QTimer::timeout, &data, [&data] { data.bytes += data.socket.read(4096); });
        reader.start(10);
    } else {
        QCOMPARE(f.request(alice, 1 << 20).value("accept_data_sending"), QJsonValue(1));
        if (what == "upload") {
            QVERIFY(data.connectTo(quint16(f.base + 1)));
            trickle = std::make_unique<Trickle>(data, 20, 100);
        }
    }
    QPointer<zqClientDataSession> session = f.tcp().dataSessions().first().session;

    QTRY_VERIFY_WITH_TIMEOUT(!session || session->isClosing(), 5000);
    QVERIFY(span.elapsed() >= 400 * 95 / 100);   // coarse timers may fire 5 % early
    QCOMPARE(f.log().count(QtWarningMsg, deadlineLine(400)), 1);
    QCOMPARE(f.log().count(QtWarningMsg, TransferTimeout), 0);
    QCOMPARE(f.log().count(QtWarningMsg, ListenTimeout), 0);
    if (what != "listening") {
        reader.stop();
        trickle.reset();
        data.startReading();
        QVERIFY(data.waitGone());
        if (what == "offer")
            QVERIFY(data.bytes.size() > 0 && data.bytes.size() < (64 << 20));
    }
    QTRY_VERIFY(f.settled());
    QCOMPARE(f.host.count(RecordingHost::DataReceived), 0);
    QCOMPARE(f.host.count(RecordingHost::DataSendEnd), 0);
    QCOMPARE(f.tcp().transfers().uploadsInFlight(), qint64(0));
}

void tst_DataLimits::cleanUploadLogsNoCritical()
{
    Fixture f;
    FrameClient alice;
    QVERIFY(f.online(alice));
    const QByteArray bytes(1 << 20, 'c');
    QCOMPARE(f.request(alice, bytes.size()).value("accept_data_sending"), QJsonValue(1));
    DataClient data(false);
    QVERIFY(data.connectTo(quint16(f.base + 1)));
    data.send(bytes);
    data.socket.disconnectFromHost();
    QVERIFY(spinUntil([&] { return f.host.count(RecordingHost::DataReceived) == 1; }));
    QTRY_VERIFY(f.settled());

    // The client's close is how an upload ends: a debug line, nothing worse.
    QCOMPARE(f.log().count(QtDebugMsg, RecvRemoteClosed), 1);
    QCOMPARE(f.log().countType(QtCriticalMsg), 0);
    QCOMPARE(f.log().countType(QtWarningMsg), 0);
    QVERIFY(*f.host.ofKind(RecordingHost::DataReceived).at(0).data == bytes);
}

void tst_DataLimits::sessionPastTheByteArrayCeiling()
{
    // A session on its own, without the server's ceiling in front of it, told
    // to expect 2^31 - 1 bytes: past MaxSize it keeps counting, holds nothing,
    // and the upload is not delivered. The process goes on.
#ifdef ZQ_TSAN
    QSKIP("2 GiB of buffer, times ThreadSanitizer's documented memory overhead of 5-10x");
#endif
    LogCapture log;
    LoneRecv lone(2147483647.0);
    QVERIFY(lone.begin());
    DataClient data(false);
    QVERIFY(data.connectTo(lone.session->serverPort()));
    QVERIFY(stream(data.socket, MaxSize + 1, [] { return false; }, 240000));
    data.socket.disconnectFromHost();
    QTRY_VERIFY_WITH_TIMEOUT(lone.events.contains("closed"), 20000);
    QCOMPARE(lone.events, QStringList{"closed"});
    QCOMPARE(log.count(QtWarningMsg, incomplete(2147483647, MaxSize + 1)), 1);
    QCOMPARE(log.countType(QtCriticalMsg), 0);
    QTRY_VERIFY(!lone.session);
}

void tst_DataLimits::sessionOutOfMemory()
{
#if !defined(Q_OS_LINUX)
    // Windows could fail it with a Job Object's memory limit; Wine accepts
    // such a limit and does not enforce it, so the Windows run cannot check it.
    QSKIP("makes an allocation fail with RLIMIT_AS; the Windows way, a Job Object's memory limit, "
          "is not enforced by Wine");
#elif defined(ZQ_ASAN) || defined(ZQ_TSAN)
    QSKIP("needs RLIMIT_AS, which the sanitizers' shadow memory does not allow");
#else
    // The address space is capped a little above what the process maps now,
    // so the upload's buffer cannot grow far. The failed allocation closes
    // the session with a log line; nothing leaves the library.
    LogCapture log;
    LoneRecv lone(1 << 30);
    QVERIFY(lone.begin());
    DataClient data(false);
    QVERIFY(data.connectTo(lone.session->serverPort()));

    QFile statm(QStringLiteral("/proc/self/statm"));
    QVERIFY(statm.open(QIODevice::ReadOnly));
    const qint64 mapped = statm.readAll().split(' ').value(0).toLongLong() * sysconf(_SC_PAGESIZE);
    QVERIFY(mapped > 0);
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_AS, &saved), 0);
    rlimit capped = saved;
    capped.rlim_cur = rlim_t(mapped + (300 << 20));
    QCOMPARE(setrlimit(RLIMIT_AS, &capped), 0);
    const bool streamed = stream(data.socket, 1 << 30, [&] { return lone.events.contains("closed"); }, 60000);
    QCOMPARE(setrlimit(RLIMIT_AS, &saved), 0);

    QVERIFY(streamed);
    QCOMPARE(lone.events, QStringList{"closed"});
    QCOMPARE(log.countPrefix(QtCriticalMsg, OutOfMemory), 1);
    QCOMPARE(log.countPrefix(QtWarningMsg, Incomplete), 1);
    data.startReading();
    QVERIFY(data.waitGone());
    QTRY_VERIFY(!lone.session);
#endif
}

QTEST_GUILESS_MAIN(tst_DataLimits)
#include "tst_datalimits.moc"
