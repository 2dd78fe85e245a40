// zqnet-host under valgrind's memcheck while a TLS data port turns peers
// away: a stranger from another address, and a peer of the client's address
// whose handshake completes but whose ticket is wrong. Memcheck must find
// no error, and the client's own upload must arrive. A socket deleted
// inside its own encrypted() signal shows here as invalid reads and writes
// in Qt, which no sanitizer build sees.
#include "jsonlineprocess.h"
#include "testcertificates.h"
#include "testports.h"
#include "protocol/packmessage.h"
#include "protocol/protocolparser.h"
#include "protocol/zqmessage.h"
#include "tls/tlsserverconfig.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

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

class tst_TlsValgrind : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void refusedDataPeers();
};

void tst_TlsValgrind::refusedDataPeers()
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

QTEST_GUILESS_MAIN(tst_TlsValgrind)
#include "tst_tlsvalgrind.moc"
