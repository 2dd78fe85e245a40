// What a peer can make the server log, against zqnet-host run with
// QT_FATAL_CRITICALS=1, where a single critical line aborts the program: a
// TLS renegotiation request, a corrupted TLS record after the handshake and
// a client that closes an offer before its end. Each is logged as a
// warning; the host lives on and still brings a newcomer online.
#include "dataclient.h"
#include "frameclient.h"
#include "jsonlineprocess.h"
#include "nativesocket.h"
#include "testcertificates.h"
#include "testports.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryFile>
#include <QtNetwork/QTcpServer>
#include <QtTest/QtTest>

#if QT_CONFIG(ssl)
#  include <QtNetwork/QSslSocket>
#endif

#include <memory>

namespace {

// The error TLS reports for both, SslInternalError, as the log renders it.
const QString kControlError = QStringLiteral("zqClientSession::slotErrorHandle:  QAbstractSocket::SocketError(20)");
const QString kDataError = QStringLiteral("zqClientDataSession::slotErrorHandler \n \"SOCKET ERROR: Remote host closed\"");

// Relays one TCP connection to `target` and, when told, flips the last
// byte of the next chunk the client sends: a TLS record whose integrity
// check then fails at the server.
class CorruptingProxy : public QObject
{
public:
    explicit CorruptingProxy(quint16 target)
        : m_target(target)
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            m_client.reset(m_server.nextPendingConnection());
            m_upstream.reset(new QTcpSocket);
            connect(m_upstream.get(), &QTcpSocket::readyRead, this,
                    [this] { m_client->write(m_upstream->readAll()); });
            connect(m_client.get(), &QTcpSocket::readyRead, this, [this] { relayUp(); });
            m_upstream->connectToHost(QHostAddress::LocalHost, m_target);
            connect(m_upstream.get(), &QTcpSocket::connected, this, [this] { relayUp(); });
        });
    }
    ~CorruptingProxy() override
    {
        if (m_client)
            m_client->abort();
        if (m_upstream)
            m_upstream->abort();
    }
    quint16 port() const { return m_server.serverPort(); }
    void corruptNext() { m_corrupt = true; }
    bool corrupted() const { return m_done; }

private:
    void relayUp()
    {
        if (!m_upstream || m_upstream->state() != QAbstractSocket::ConnectedState)
            return;
        QByteArray bytes = m_client->readAll();
        if (bytes.isEmpty())
            return;
        if (m_corrupt) {
            bytes[bytes.size() - 1] = char(bytes.at(bytes.size() - 1) ^ 0x5a);
            m_corrupt = false;
            m_done = true;
        }
        m_upstream->write(bytes);
    }

    QTcpServer m_server;
    quint16 m_target;
    // Deleted with the proxy, when no signal of theirs is being handled.
    std::unique_ptr<QTcpSocket> m_client;
    std::unique_ptr<QTcpSocket> m_upstream;
    bool m_corrupt = false;
    bool m_done = false;
};

}

class tst_PeerCriticals : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void hostSurvives_data();
    void hostSurvives();

private:
#if QT_CONFIG(ssl)
    // A TLS control connection that trusts any certificate (the peer here is
    // the attacker; who the server is does not matter).
    static bool tlsConnect(QSslSocket& socket, quint16 port);
#endif
    bool startHost(JsonLineProcess& host, quint16 port, bool tls);
    bool newcomerComesOnline(JsonLineProcess& host, quint16 port, bool tls);

    TestCertificates m_certs;
};

void tst_PeerCriticals::initTestCase()
{
#ifndef ZQ_HOST_PATH
    QFAIL("needs zqnet-host built in the tree");
#endif
    QString error;
    QVERIFY2(m_certs.create(&error), qPrintable(error));
}

#if QT_CONFIG(ssl)
bool tst_PeerCriticals::tlsConnect(QSslSocket& socket, quint16 port)
{
    socket.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    return socket.waitForEncrypted(10000);
}
#endif

bool tst_PeerCriticals::startHost(JsonLineProcess& host, quint16 port, bool tls)
{
#ifdef ZQ_HOST_PATH
    QJsonObject config{{"users", QJsonArray{"alice", "bob"}}, {"ip", "127.0.0.1"}, {"port", port}};
    if (tls)
        config.insert("tls", QJsonObject{{"cert", m_certs.certFile()}, {"key", m_certs.keyFile()}});
    // Data ports of its own: a port another program holds is the host's own
    // failure to listen, which stays critical.
    const int base = TestPorts::freeDataPortBlock(8);
    config.insert("data_port_min", base + 1);
    config.insert("data_port_max", base + 8);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_FATAL_CRITICALS", "1");
    host.process().setProcessEnvironment(env);
    if (!host.start(ZQ_HOST_PATH, {"--library", ZQ_LIBRARY_PATH, "--config-json",
                                   QString::fromUtf8(QJsonDocument(config).toJson(QJsonDocument::Compact))}))
        return false;
    return !host.next(JsonLineProcess::event("started")).isEmpty();
#else
    Q_UNUSED(host) Q_UNUSED(port) Q_UNUSED(tls)
    return false;
#endif
}

bool tst_PeerCriticals::newcomerComesOnline(JsonLineProcess& host, quint16 port, bool tls)
{
    if (host.process().state() != QProcess::Running)
        return false;
    if (tls) {
#if QT_CONFIG(ssl)
        QSslSocket bob;
        if (!tlsConnect(bob, port))
            return false;
        bob.write(FrameClient::frame({{"heartbeat", 1}, {"client_name", "bob"}, {"client_ip", "127.0.0.1"},
                                      {"server_ip", "127.0.0.1"}}));
        return !host.next(JsonLineProcess::event("online", "bob")).isEmpty();
#else
        return false;
#endif
    }
    FrameClient bob;
    if (!bob.connectTo(port))
        return false;
    bob.heartbeat("bob");
    return !host.next(JsonLineProcess::event("online", "bob")).isEmpty();
}

void tst_PeerCriticals::hostSurvives_data()
{
    QTest::addColumn<QString>("attack");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("line");   // what the host logs instead of a critical
    QTest::newRow("TLS 1.2 renegotiation") << "renegotiation" << true << kControlError;
    QTest::newRow("corrupted TLS record") << "corrupted record" << true << kControlError;
    QTest::newRow("offer closed early") << "offer closed early" << false << kDataError;
}

void tst_PeerCriticals::hostSurvives()
{
    QFETCH(QString, attack);
    QFETCH(bool, tls);
    QFETCH(QString, line);
#if !QT_CONFIG(ssl)
    if (tls)
        QFAIL("this Qt has no TLS");
#endif
    const quint16 port = TestPorts::freePort();
    JsonLineProcess host;
    QVERIFY(startHost(host, port, tls));

    if (attack == "renegotiation") {
        // s_client's "R" on a line of its own asks for a renegotiation.
        const QString openssl = TestCertificates::openssl();
        if (openssl.isEmpty() && NativeSocket::underWine())
            QSKIP("no openssl program to run s_client (under Wine the build machine's is a Linux program)");
        QVERIFY2(!openssl.isEmpty(), "needs the openssl program");
        QProcess client;
        client.start(openssl, {"s_client", "-connect", QStringLiteral("127.0.0.1:%1").arg(port), "-tls1_2",
                               "-legacy_renegotiation"});
        QVERIFY(client.waitForStarted(10000));
        QByteArray said;
        QVERIFY(QTest::qWaitFor([&] {
            said += client.readAllStandardOutput();
            return said.contains("Verify return code") || client.state() == QProcess::NotRunning;
        }, 10000));
        QCOMPARE(client.state(), QProcess::Running);
        client.write("R\n");
        QVERIFY(QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, 10000));
    } else if (attack == "corrupted record") {
#if QT_CONFIG(ssl)
        CorruptingProxy proxy(port);
        // The proxy relays from this thread's event loop: no blocking wait.
        QSslSocket mallory;
        mallory.setPeerVerifyMode(QSslSocket::VerifyNone);
        mallory.connectToHostEncrypted(QStringLiteral("127.0.0.1"), proxy.port());
        QTRY_VERIFY_WITH_TIMEOUT(mallory.isEncrypted(), 10000);
        proxy.corruptNext();
        mallory.write(FrameClient::frame({{"heartbeat", 1}, {"client_name", "alice"}}));
        QTRY_VERIFY(proxy.corrupted());
        QTRY_VERIFY_WITH_TIMEOUT(host.errorText().contains(line), 10000);
#endif
    } else {
        if (NativeSocket::underWine())
            QSKIP("Wine loses a reset that arrives while Qt has the socket deselected "
                  "(docs/windows.md, tests/wine/resetprobe.cpp)");
        FrameClient alice;
        QVERIFY(alice.connectTo(port));
        alice.heartbeat("alice");
        QVERIFY(!host.next(JsonLineProcess::event("online", "alice")).isEmpty());
        QTemporaryFile payload;
        QVERIFY(payload.open());
        payload.write(QByteArray(8 << 20, 'd'));
        payload.close();
        host.send({{"cmd", "send_data"}, {"client", "alice"}, {"body", QJsonObject{{"name", "big"}}},
                   {"file", payload.fileName()}});
        QVERIFY2(alice.waitForMessages(1, 10000), qPrintable(host.errorText().right(2000)));
        const int dataPort = alice.messages.first().value("server_port").toInt();
        QVERIFY(dataPort > 0);
        DataClient data(false);
        data.socket.setReadBufferSize(1);
        QVERIFY(data.connectTo(quint16(dataPort)));
        QTRY_VERIFY(data.socket.bytesAvailable() > 0);
        data.socket.abort();   // unread bytes make this a reset
    }

    QTRY_VERIFY2_WITH_TIMEOUT(host.errorText().contains(line), qPrintable(host.errorText().right(2000)), 10000);
    QVERIFY2(host.process().state() == QProcess::Running, qPrintable(host.errorText().right(2000)));
    QVERIFY2(newcomerComesOnline(host, port, tls), qPrintable(host.errorText().right(2000)));
    QCOMPARE(host.process().state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(tst_PeerCriticals)
#include "tst_peercriticals.moc"
