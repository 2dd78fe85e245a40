// The connection limits of ConnectionAdmission on a listener of its own,
// without the control server: which connections it lets in, and the
// warnings about the ones it turns away.
#include "logcapture.h"
#include "servertestaccess.h"
#include "server/connectionadmission.h"
#include "session/zqclientsession.h"
#include "settings/serversettings.h"

#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <functional>
#include <memory>
#include <vector>

namespace {

const QString LimitLine =
    QStringLiteral("QNetTcpServer::incomingConnection \n Connection limit reached: closed %1 new connection(s) "
                   "since the last warning (%2)");

// Hands every descriptor it accepts to `onAccept`, where Qt accepts
// (Windows); on POSIX the admission accepts by itself.
class Listener : public QTcpServer
{
public:
    std::function<void(qintptr)> onAccept;

protected:
    void incomingConnection(qintptr descriptor) override { onAccept(descriptor); }
};

// An admission on a loopback listener; every connection it lets in gets the
// next id and stays open until the rig goes.
struct Rig
{
    explicit Rig(const ServerSettings& settings)
        : admission(&listener, [this](qintptr descriptor) { accepted(descriptor); })
    {
        listener.onAccept = [this](qintptr descriptor) { accepted(descriptor); };
        admission.applySettings(settings);
        admission.refreshBudget(DescriptorBudget::PlainDataSessionDescriptors);
        if (listener.listen(QHostAddress::LocalHost, 0))
            admission.startAccepting();
    }
    ~Rig()
    {
        for (qintptr descriptor : qAsConst(open))
            zqClientSession::closeNativeSocket(descriptor);
    }
    void accepted(qintptr descriptor)
    {
        ++offered;
        QHostAddress peer;
        if (!admission.admit(descriptor, open.size(), &peer))
            return;
        admission.connectionAdded(open.size() + 1, peer);
        open.append(descriptor);
        admitted.append(peer.toString());
    }
    // Connects from `source` and waits until the admission has decided.
    bool connectFrom(const QString& source)
    {
        const int before = offered;
        auto socket = std::make_unique<QTcpSocket>();
        if (!socket->bind(QHostAddress(source), 0))
            return false;
        socket->connectToHost(QHostAddress::LocalHost, listener.serverPort());
        clients.push_back(std::move(socket));
        return QTest::qWaitFor([&] { return offered > before; }, 5000);
    }

    Listener listener;
    ConnectionAdmission admission;
    QList<qintptr> open;
    QStringList admitted;
    int offered = 0;
    std::vector<std::unique_ptr<QTcpSocket>> clients;
};

ServerSettings withLimits(int total, int perAddress)
{
    ServerSettings settings;
    settings.maxConnections = total;
    settings.maxConnectionsPerIp = perAddress;
    return settings;
}

} // namespace

class tst_Admission : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void limits_data();
    void limits();
    void heldRefusalsSummarised();
    void removedConnectionFreesItsAddress();
};

void tst_Admission::limits_data()
{
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("perAddress");
    QTest::addColumn<QStringList>("sources");
    QTest::addColumn<QStringList>("admitted");
    QTest::addColumn<QString>("warning");   // the first refusal's line; empty: none

    const QString a = QStringLiteral("127.0.0.1");
    const QString b = QStringLiteral("127.0.0.2");
    QTest::newRow("within both") << 3 << 2 << QStringList{a, b, a} << QStringList{a, b, a} << QString();
    QTest::newRow("over the total") << 2 << 0 << QStringList{a, b, b} << QStringList{a, b}
                                    << LimitLine.arg(1).arg("1 over max_connections 2");
    QTest::newRow("over one address") << 4 << 2 << QStringList{a, a, a, b} << QStringList{a, a, b}
                                      << LimitLine.arg(1).arg("1 over max_connections_per_ip 2, the last from "
                                                              "127.0.0.1");
    QTest::newRow("per address defaults to the total") << 2 << 0 << QStringList{a, a, a} << QStringList{a, a}
                                                       << LimitLine.arg(1).arg("1 over max_connections 2");
    QTest::newRow("the total counts first") << 1 << 1 << QStringList{a, a} << QStringList{a}
                                            << LimitLine.arg(1).arg("1 over max_connections 1");
}

void tst_Admission::limits()
{
    QFETCH(int, total);
    QFETCH(int, perAddress);
    QFETCH(QStringList, sources);
    QFETCH(QStringList, admitted);
    QFETCH(QString, warning);

    LogCapture log;
    Rig rig(withLimits(total, perAddress));
    QVERIFY(rig.listener.isListening());
    QCOMPARE(rig.admission.maxConnections(), total);
    QCOMPARE(rig.admission.maxConnectionsPerIp(), perAddress > 0 ? perAddress : total);
    for (const QString& source : qAsConst(sources))
        QVERIFY2(rig.connectFrom(source), qPrintable(source));
    QCOMPARE(rig.admitted, admitted);
    QCOMPARE(rig.admission.connectionsFrom(QHostAddress(sources.first())),
             admitted.count(sources.first()));
    const int refused = sources.size() - admitted.size();
    // A refused connection is closed at once; the others stay.
    const auto closed = [&rig] {
        int count = 0;
        for (const auto& client : rig.clients)
            count += client->state() == QAbstractSocket::UnconnectedState ? 1 : 0;
        return count;
    };
    QTRY_COMPARE(closed(), refused);
    QCOMPARE(log.countPrefix(QtWarningMsg, QStringLiteral("QNetTcpServer::incomingConnection")),
             refused > 0 ? 1 : 0);
    if (!warning.isEmpty())
        QCOMPARE(log.count(QtWarningMsg, warning), 1);
}

void tst_Admission::heldRefusalsSummarised()
{
    // Refusals inside one log interval go into one summary line at its end.
    LogCapture log;
    Rig rig(withLimits(1, 0));
    ServerTestAccess::setLogInterval(rig.admission, 300);
    QVERIFY(rig.connectFrom("127.0.0.1"));
    for (int i = 0; i < 4; ++i)
        QVERIFY(rig.connectFrom("127.0.0.2"));
    QCOMPARE(rig.admitted.size(), 1);
    QCOMPARE(log.count(QtWarningMsg, LimitLine.arg(1).arg("1 over max_connections 1")), 1);
    QTRY_COMPARE(log.count(QtWarningMsg, LimitLine.arg(3).arg("3 over max_connections 1")), 1);
    QCOMPARE(log.countType(QtWarningMsg), 2);
}

void tst_Admission::removedConnectionFreesItsAddress()
{
    Rig rig(withLimits(10, 1));
    QVERIFY(rig.connectFrom("127.0.0.1"));
    QVERIFY(rig.connectFrom("127.0.0.1"));
    QCOMPARE(rig.admitted.size(), 1);
    QCOMPARE(rig.admission.connectionsFrom(QHostAddress("127.0.0.1")), 1);
    QCOMPARE(rig.admission.addressOf(1), QHostAddress("127.0.0.1"));

    rig.admission.connectionRemoved(1);
    QCOMPARE(rig.admission.connectionsFrom(QHostAddress("127.0.0.1")), 0);
    QCOMPARE(rig.admission.addressOf(1), QHostAddress());
    // Removing it twice changes nothing.
    rig.admission.connectionRemoved(1);
    QVERIFY(rig.connectFrom("127.0.0.1"));
    QCOMPARE(rig.admitted.size(), 2);
}

QTEST_GUILESS_MAIN(tst_Admission)
#include "tst_admission.moc"
