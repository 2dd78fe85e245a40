// zqnet-host over TLS as a child process.
// - Under valgrind's memcheck while a TLS data port turns peers away: a
//   stranger from another address, and a peer of the client's address whose
//   handshake completes but whose ticket is wrong. Memcheck must find no
//   error, and the client's own upload must arrive. A socket deleted inside
//   its own encrypted() signal shows here as invalid reads and writes in Qt,
//   which no sanitizer build sees.
// - At a descriptor limit of 256 with the control port and every data port
//   as full as they can be: the descriptors never run out.
#include "jsonlineprocess.h"
#include "testcertificates.h"
#include "testports.h"
#include "protocol/packmessage.h"
#include "protocol/protocolparser.h"
#include "protocol/zqmessage.h"
#include "server/descriptorbudget.h"
#include "tls/tlsdatalistener.h"
#include "tls/tlsserverconfig.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QRegularExpression>
#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <memory>
#include <vector>

#if QT_CONFIG(ssl)
#  include <QtNetwork/QSslSocket>
#endif

namespace {

// The waits are long: under memcheck a handshake takes a second or more.
constexpr int Wait = 60000;

#if QT_CONFIG(ssl)
class TlsConnection
{
public:
    explicit TlsConnection(const TestCertificates& certs)
    {
        QSslConfiguration configuration = m_socket.sslConfiguration();
        configuration.setCaCertificates(QSslCertificate::fromPath(certs.caFile()));
        configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
        m_socket.setSslConfiguration(configuration);
    }
    // Connects from `from` and waits until the handshake is done or the
    // connection has ended; true when it is encrypted.
    bool connectTo(quint16 port, const QHostAddress& from)
    {
        if (!m_socket.bind(from))
            return false;
        m_socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        const bool ended = QTest::qWaitFor([&] {
            return m_socket.isEncrypted() || m_socket.state() == QAbstractSocket::UnconnectedState; }, Wait);
        return ended && m_socket.isEncrypted();
    }
    bool waitClosed()
    {
        return QTest::qWaitFor([&] { return m_socket.state() == QAbstractSocket::UnconnectedState; }, Wait);
    }
    void send(const QJsonObject& body)
    {
        ZQ_PROTOCOL_MESSAGE message;
        message.body = body;
        m_socket.write(*packMessage(message));
    }
    QJsonObject nextMessage()
    {
        const bool ended = QTest::qWaitFor([&] {
            m_parser.appendData(m_socket.readAll());
            return !m_parser.isEmpty() || m_socket.state() == QAbstractSocket::UnconnectedState;
        }, Wait);
        if (!ended || m_parser.isEmpty())
            return QJsonObject();
        const QJsonObject body = m_parser.first()->body;
        m_parser.removeFirst();
        return body;
    }
    QSslSocket& socket() { return m_socket; }

private:
    QSslSocket m_socket;
    ProtocolParser m_parser;
};
#endif

}

class tst_TlsHost : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void refusedDataPeers();
    void fullPortsWithinDescriptorLimit();
};

void tst_TlsHost::refusedDataPeers()
{
#if !QT_CONFIG(ssl)
    QSKIP("this build has no TLS");
#else
    // Run by CI: without valgrind the test fails rather than skips.
    const QString valgrind = QStringLiteral(ZQ_VALGRIND_PATH);
    if (valgrind.isEmpty() || valgrind.endsWith(QLatin1String("NOTFOUND")) || !QFileInfo(valgrind).isExecutable())
        QFAIL("valgrind is needed for this test (Debian package valgrind)");
    QString why;
    if (!TlsServerConfig::isAvailable(&why))
        QFAIL(qPrintable(why));
    TestCertificates certs;
    QVERIFY2(certs.create(&why), qPrintable(why));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString logFile = dir.filePath(QStringLiteral("memcheck.log"));
    const quint16 port = TestPorts::freePort();
    const quint16 dataBase = TestPorts::freeDataPortBlock(16);
    const QJsonObject config{
        {"users", QJsonArray{"alice"}}, {"ip", "127.0.0.1"}, {"port", port},
        {"data_port_min", dataBase + 1}, {"data_port_max", dataBase + 16},
        {"data_tickets", true},
        {"tls", QJsonObject{{"cert", certs.certFile()}, {"key", certs.keyFile()}}}};

    JsonLineProcess host;
    QVERIFY(host.start(valgrind,
                       {"--tool=memcheck", "--error-exitcode=23", "--leak-check=no",
                        "--log-file=" + logFile, ZQ_HOST_PATH, "--library", ZQ_LIBRARY_PATH,
                        "--config-json", QString::fromUtf8(QJsonDocument(config).toJson(QJsonDocument::Compact))},
                       Wait));
    QVERIFY2(!host.next(JsonLineProcess::event("started"), Wait).isEmpty(), qPrintable(host.errorText()));

    TlsConnection control(certs);
    QVERIFY(control.connectTo(port, QHostAddress::LocalHost));
    control.send(ZqMessage::heartbeat("alice", "127.0.0.1", "127.0.0.1"));
    QVERIFY(!host.next(JsonLineProcess::event("online", "alice"), Wait).isEmpty());
    const QByteArray payload(100000, 'p');
    control.send(ZqMessage::uploadRequest("alice", payload.size()));
    const QJsonObject reply = control.nextMessage();
    const quint16 dataPort = quint16(reply.value("server_port").toInt());
    const QByteArray ticket = reply.value("data_ticket").toString().toLatin1();
    QVERIFY2(dataPort > dataBase && ticket.size() == 32, QJsonDocument(reply).toJson().constData());

    // A stranger: turned away, at the latest once its handshake is done.
    TlsConnection stranger(certs);
    stranger.connectTo(dataPort, QHostAddress(QStringLiteral("127.0.0.2")));
    QVERIFY(stranger.waitClosed());
    // The client's address with a wrong ticket: turned away by the gate
    // after a completed handshake.
    TlsConnection wrongTicket(certs);
    QVERIFY(wrongTicket.connectTo(dataPort, QHostAddress::LocalHost));
    wrongTicket.socket().write(QByteArray(32, 'x'));
    QVERIFY(wrongTicket.waitClosed());

    TlsConnection data(certs);
    QVERIFY(data.connectTo(dataPort, QHostAddress::LocalHost));
    data.socket().write(ticket + payload);
    QVERIFY(QTest::qWaitFor([&] {
        return data.socket().bytesToWrite() + data.socket().encryptedBytesToWrite() == 0; }, Wait));
    data.socket().disconnectFromHost();
    const QJsonObject received = host.next(JsonLineProcess::event("data_received"), Wait);
    QVERIFY2(!received.isEmpty(), qPrintable(host.errorText()));
    QCOMPARE(received.value("size").toInt(), payload.size());

    host.send({{"cmd", "quit"}});
    QVERIFY(host.waitForFinished(Wait));
    QFile log(logFile);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromLocal8Bit(log.readAll());
    const QRegularExpressionMatch summary =
        QRegularExpression(QStringLiteral("ERROR SUMMARY: (\\d+) errors")).match(text);
    QVERIFY2(summary.hasMatch(), qPrintable(text.right(4000)));
    QVERIFY2(summary.captured(1) == QLatin1String("0"),
             qPrintable(QStringLiteral("memcheck found %1 errors:\n%2").arg(summary.captured(1), text.left(12000))));
    QCOMPARE(host.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(host.process().exitCode(), 0);
#endif
}

// The descriptors of a running process, from /proc.
int openDescriptors(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

// At 256 descriptors with TLS, the default limits leave room for everything
// the ports can hold: max_connections control connections, and on each data
// port that max_data_sessions allows, its 16 handshakes. A newcomer to the
// control port is still answered (closed at once, over max_connections), no
// listen and no accept fails for want of a descriptor.
void tst_TlsHost::fullPortsWithinDescriptorLimit()
{
#if !QT_CONFIG(ssl)
    QSKIP("this build has no TLS");
#else
    QString why;
    if (!TlsServerConfig::isAvailable(&why))
        QFAIL(qPrintable(why));
    TestCertificates certs;
    QVERIFY2(certs.create(&why), qPrintable(why));
    const int limit = 256;
    const int transfers = 20;
    const DescriptorBudget budget = DescriptorBudget::fromLimits(
        limit, DescriptorBudget::threadLimit(),
        DescriptorBudget::dataSessionDescriptors(TlsDataListener::DefaultMaxHandshakes, 0));

    const quint16 port = TestPorts::freePort();
    const quint16 dataBase = TestPorts::freeDataPortBlock(32);
    const QJsonObject config{
        {"users", QJsonArray{"alice"}}, {"ip", "127.0.0.1"}, {"port", port},
        {"data_port_min", dataBase + 1}, {"data_port_max", dataBase + 32},
        // One client takes every data session here, not only its share.
        {"max_data_sessions_per_client", transfers},
        {"tls", QJsonObject{{"cert", certs.certFile()}, {"key", certs.keyFile()}}}};
    JsonLineProcess host;
    // Soft and hard limit both: the program raises its soft limit to the hard one.
    QVERIFY(host.start("/bin/sh", {"-c", QStringLiteral("ulimit -n %1 && exec \"$0\" \"$@\"").arg(limit),
                                   ZQ_HOST_PATH, "--library", ZQ_LIBRARY_PATH, "--config-json",
                                   QString::fromUtf8(QJsonDocument(config).toJson(QJsonDocument::Compact))}));
    QVERIFY2(!host.next(JsonLineProcess::event("started")).isEmpty(), qPrintable(host.errorText()));
    QTRY_VERIFY2(host.errorText().contains(QStringLiteral("zqnet-host: descriptor limit %1").arg(limit)),
                 qPrintable(host.errorText()));
    const qint64 pid = host.process().processId();
    const int idle = openDescriptors(pid);

    TlsConnection alice(certs);
    QVERIFY(alice.connectTo(port, QHostAddress::LocalHost));
    alice.send(ZqMessage::heartbeat("alice", "127.0.0.1", "127.0.0.1"));
    QVERIFY(!host.next(JsonLineProcess::event("online", "alice")).isEmpty());
    // The rest of max_connections: connections that never begin their handshake.
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 1; i < budget.maxConnections; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(socket->waitForConnected(5000));
        held.push_back(std::move(socket));
    }

    for (int i = 0; i < transfers; ++i)
        alice.send(ZqMessage::uploadRequest("alice", 1000));
    QList<quint16> ports;
    int refused = 0;
    for (int i = 0; i < transfers; ++i) {
        const QJsonObject reply = alice.nextMessage();
        QVERIFY2(!reply.isEmpty(), qPrintable(host.errorText().right(3000)));
        if (reply.contains("server_port"))
            ports << quint16(reply.value("server_port").toInt());
        else if (reply.value("refuse_reason").toString().startsWith("too many data transfers at once"))
            ++refused;
    }
    QVERIFY(!ports.isEmpty());
    QVERIFY(ports.size() <= budget.maxDataSessions);
    QCOMPARE(ports.size() + refused, transfers);
    // Every handshake place of every announced port taken.
    for (quint16 dataPort : qAsConst(ports)) {
        for (int i = 0; i < TlsDataListener::DefaultMaxHandshakes; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            socket->connectToHost(QHostAddress::LocalHost, dataPort);
            QVERIFY(socket->waitForConnected(5000));
            held.push_back(std::move(socket));
        }
    }
    const int expected = idle + budget.maxConnections
        + ports.size() * (1 + TlsDataListener::DefaultMaxHandshakes);
    QTRY_VERIFY2(openDescriptors(pid) >= expected,
                 qPrintable(QStringLiteral("%1 descriptors open, %2 expected; %3")
                                .arg(openDescriptors(pid)).arg(expected).arg(host.errorText().right(3000))));
    QVERIFY(openDescriptors(pid) < limit);

    QTcpSocket newcomer;
    newcomer.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(newcomer.waitForConnected(5000));
    QTRY_COMPARE(newcomer.state(), QAbstractSocket::UnconnectedState);
    QVERIFY2(!host.errorText().contains("Could not listen on port"), qPrintable(host.errorText().right(3000)));
    QVERIFY2(!host.errorText().contains("Could not accept a connection"), qPrintable(host.errorText().right(3000)));
    QVERIFY(host.errorText().contains("Connection limit reached"));

    held.clear();
    host.send({{"cmd", "quit"}});
    QVERIFY(host.waitForFinished());
    QCOMPARE(host.process().exitCode(), 0);
#endif
}

QTEST_GUILESS_MAIN(tst_TlsHost)
#include "tst_tlshost.moc"
