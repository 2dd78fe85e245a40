// TLS on the control and data ports: the server against openssl s_client and
// against plain peers, the starts that must fail, and the client library's
// certificate checks.
#include "logcapture.h"
#include "recordinghost.h"
#include "serverfixture.h"
#include "testcertificates.h"
#include "testdata.h"
#include "protocol/packmessage.h"
#include "protocol/protocolparser.h"
#include "protocol/zqmessage.h"
#include "server/descriptorbudget.h"
#include "tls/tlsdatalistener.h"
#include "session/zqclientsession.h"
#include "tls/tlsserverconfig.h"
#include "zqnetclient.h"
#include "servertestaccess.h"

#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#if QT_CONFIG(ssl)
#  include <QtNetwork/QSslSocket>
#endif

#include <memory>
#include <vector>

namespace {

// Builds the wire bytes for one message, for the peers here that write to a socket or a process by
// hand instead of going through the client library.
QByteArray frameOf(const QJsonObject& body)
{
    ZQ_PROTOCOL_MESSAGE message;
    message.body = body;
    return *packMessage(message);
}

// Counts the QSslSocket objects anywhere below `object`, since findChildren() searches
// recursively; a socket with no parent in that tree would not be counted. A Qt without TLS has no
// such class, so the count is 0 there and the plain row of socketKind() still holds.
int sslSocketsUnder(QObject& object)
{
#if QT_CONFIG(ssl)
    return object.findChildren<QSslSocket*>().size();
#else
    Q_UNUSED(object)
    return 0;
#endif
}

// openssl s_client as a peer: what it prints on standard output is what the
// server sent, decrypted.
class SClient
{
public:
    // `keepOpen`: stay connected after standard input ends.
    bool start(const TestCertificates& certs, quint16 port, bool keepOpen)
    {
        // -verify_return_error ends the handshake on a certificate error, where s_client would
        // otherwise carry on, and -verify_ip also requires the certificate to cover 127.0.0.1.
        // -quiet keeps session details off standard output, so that nextFrame() and output() see
        // only what the server sent.
        QStringList arguments{"s_client", "-connect", QStringLiteral("127.0.0.1:%1").arg(port),
                              "-CAfile", certs.caFile(), "-verify_return_error",
                              "-verify_ip", "127.0.0.1", "-quiet"};
        // -quiet also makes s_client ignore the end of its input. Taking that back lets
        // closeInput() end the connection.
        if (!keepOpen)
            arguments << "-no_ign_eof";
        m_process.start(TestCertificates::openssl(), arguments);
        return m_process.waitForStarted(10000);
    }
    void write(const QByteArray& bytes) { m_process.write(bytes); }
    // QProcess closes the channel only after the bytes already written have gone out, so write()
    // followed by closeInput() loses nothing.
    void closeInput() { m_process.closeWriteChannel(); }
    // Returns everything collected so far, not just what is new. It reads the same pipe as
    // nextFrame(), and bytes taken by one are not seen by the other, so use an SClient either for
    // frames or for raw data.
    QByteArray output()
    {
        m_output += m_process.readAllStandardOutput();
        return m_output;
    }
    // Waits for the next frame on standard output.
    bool nextFrame(QJsonObject* body, int timeoutMs = 10000)
    {
        // Also stops when the process exits, so a refused handshake fails at once instead of after
        // the timeout. Frames left over from an earlier read stay in m_parser, and the next call
        // returns them without waiting.
        const bool ok = QTest::qWaitFor([&] {
            m_parser.appendData(m_process.readAllStandardOutput());
            return !m_parser.isEmpty() || m_process.state() == QProcess::NotRunning;
        }, timeoutMs);
        // The wait also succeeds when the process has ended, so an empty parser has to be ruled
        // out separately before first() is used.
        if (!ok || m_parser.isEmpty())
            return false;
        *body = m_parser.first()->body;
        m_parser.removeFirst();
        return true;
    }
    bool waitForFinished(int timeoutMs = 10000)
    {
        // qWaitFor() keeps this thread's event loop running, which a blocking
        // QProcess::waitForFinished() would not. Output is collected during the wait and can still
        // be read through output() after the exit.
        return QTest::qWaitFor([&] {
            m_output += m_process.readAllStandardOutput();
            return m_process.state() == QProcess::NotRunning;
        }, timeoutMs);
    }
    // Takes the text out of the process, so a second call returns only what was printed since.
    QString errorText() { return QString::fromLocal8Bit(m_process.readAllStandardError()); }
    ~SClient()
    {
        // A failed QVERIFY returns from the test early with the child still running. It is killed
        // and waited for here, so that it does not outlive the test and hold its connection open.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

private:
    QProcess m_process;
    QByteArray m_output;
    ProtocolParser m_parser;
};

#if QT_CONFIG(ssl)
// A control or data connection over TLS that trusts the test CA.
class TlsPeer : public QObject
{
public:
    explicit TlsPeer(const TestCertificates& certs)
    {
        // sslConfiguration() returns a copy, so the changes count only once they are set back, and
        // that has to happen before connecting. The test CA replaces the system's list. With
        // VerifyPeer and no handler that ignores errors, a certificate that does not verify ends
        // the connection.
        QSslConfiguration configuration = m_socket.sslConfiguration();
        configuration.setCaCertificates(QSslCertificate::fromPath(certs.caFile()));
        configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
        m_socket.setSslConfiguration(configuration);
        // One readyRead can bring several frames, so the parser is emptied in a loop; handling one
        // frame per signal could leave the last one lying there with no further signal to fetch
        // it.
        connect(&m_socket, &QSslSocket::readyRead, this, [this] {
            m_parser.appendData(m_socket.readAll());
            while (!m_parser.isEmpty()) {
                messages << m_parser.first()->body;
                m_parser.removeFirst();
            }
        });
    }
    bool connectTo(quint16 port)
    {
        m_socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        // A refused or dropped connection ends the wait early through UnconnectedState. The second
        // isEncrypted() then tells success from failure, because the wait itself succeeds either
        // way.
        return QTest::qWaitFor([&] { return m_socket.isEncrypted()
                                         || m_socket.state() == QAbstractSocket::UnconnectedState; },
                               10000)
            && m_socket.isEncrypted();
    }
    void send(const QJsonObject& body) { m_socket.write(frameOf(body)); }
    bool waitForMessages(int count)
    {
        // `count` is the total since the peer was made, as received messages stay in the list;
        // after one message, waiting for the next takes waitForMessages(2).
        return QTest::qWaitFor([&] { return messages.size() >= count; }, 10000);
    }
    QSslSocket& socket() { return m_socket; }
    QList<QJsonObject> messages;

private:
    QSslSocket m_socket;
    ProtocolParser m_parser;
};

// The ClientHello this build's own client sends, taken from a plain
// listener: the bytes a real client's first flight holds.
QByteArray capturedClientHello()
{
    QTcpServer listener;
    if (!listener.listen(QHostAddress::LocalHost, 0))
        return QByteArray();
    QSslSocket client;
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), listener.serverPort());
    QTcpSocket* accepted = nullptr;
    QByteArray hello;
    const bool whole = QTest::qWaitFor([&] {
        if (!accepted && listener.hasPendingConnections())
            accepted = listener.nextPendingConnection();
        if (accepted)
            hello += accepted->readAll();
        return hello.size() >= 9
            && hello.size() >= 9 + ((int(quint8(hello[6])) << 16) | (int(quint8(hello[7])) << 8)
                                    | int(quint8(hello[8])));
    }, 10000);
    client.abort();
    return whole ? hello : QByteArray();
}

qint64 helloLength(const QByteArray& hello)
{
    return (qint64(quint8(hello[6])) << 16) | (qint64(quint8(hello[7])) << 8) | qint64(quint8(hello[8]));
}

// Between a TLS client and the server: the client's first `slowBytes`
// bytes go on one at a time, one each `stepMs`, everything else at once.
class SlowRelay : public QObject
{
public:
    SlowRelay(quint16 serverPort, int slowBytes, int stepMs)
        : m_serverPort(serverPort), m_slow(slowBytes)
    {
        m_listener.listen(QHostAddress::LocalHost, 0);
        connect(&m_listener, &QTcpServer::newConnection, this, [this] {
            m_down = m_listener.nextPendingConnection();
            m_up.setSocketOption(QAbstractSocket::LowDelayOption, 1);
            m_up.connectToHost(QHostAddress::LocalHost, m_serverPort);
            connect(m_down, &QTcpSocket::readyRead, this, [this] { m_waiting += m_down->readAll(); pass(); });
            connect(&m_up, &QTcpSocket::readyRead, this, [this] { m_down->write(m_up.readAll()); });
        });
        connect(&m_up, &QTcpSocket::connected, this, [this] {
            m_up.setSocketOption(QAbstractSocket::LowDelayOption, 1);
            pass();
        });
        connect(&m_tick, &QTimer::timeout, this, [this] { pass(); });
        m_tick.start(stepMs);
    }
    quint16 port() const { return m_listener.serverPort(); }
    int slowSent() const { return m_sent; }

private:
    void pass()
    {
        if (m_up.state() != QAbstractSocket::ConnectedState || m_waiting.isEmpty())
            return;
        if (m_sent < m_slow) {
            // One byte a step, each its own segment.
            m_up.write(m_waiting.left(1));
            m_up.flush();
            m_waiting.remove(0, 1);
            ++m_sent;
            return;
        }
        m_up.write(m_waiting);
        m_waiting.clear();
    }

    QTcpServer m_listener;
    QTcpSocket* m_down = nullptr;
    QTcpSocket m_up;
    QTimer m_tick;
    QByteArray m_waiting;
    quint16 m_serverPort;
    int m_slow;
    int m_sent = 0;
};
#endif

}

class tst_Tls : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void socketKind_data();
    void socketKind();
    void unavailableTlsFailsStart();
    void badCertificateFailsStart_data();
    void badCertificateFailsStart();

    void opensslControlAndTransfers();
    void plainControlPeer_data();
    void plainControlPeer();
    void plainDataPeer_data();
    void plainDataPeer();

    void handshakeLimit();
    void strangersTakeNoHandshakePlaces();
    void handshakesEndAtAccept();
    void budgetCountsHandshakes_data();
    void budgetCountsHandshakes();
    void handshakesShareUnclaimedBudget();
    void waitingConnectionsLockNoOneOut_data();
    void waitingConnectionsLockNoOneOut();
    void slowClientHelloCompletes();
    void refusedOpenings_data();
    void refusedOpenings();
    void clientLibrary_data();
    void clientLibrary();

private:
    QJsonObject tlsKey() const
    {
        return QJsonObject{{"cert", m_certs.certFile()}, {"key", m_certs.keyFile()}};
    }
    bool tlsUsable() const { return m_tlsAvailable && m_certsReady; }
    // A TLS client connects to the data port, uploads `upload` and closes;
    // the host receives it byte-exact.
    void uploadOverTls(ServerFixture& fixture, quint16 port, const QByteArray& upload);

    TestCertificates m_certs;
    bool m_certsReady = false;
    bool m_tlsAvailable = false;
    // Why tests are skipped: TLS is missing, or the certificates could not be made.
    QString m_why;
};

void tst_Tls::uploadOverTls(ServerFixture& fixture, quint16 port, const QByteArray& upload)
{
#if QT_CONFIG(ssl)
    TlsPeer data(m_certs);
    QVERIFY(data.connectTo(port));
    data.socket().write(upload);
    QTRY_COMPARE(data.socket().bytesToWrite() + data.socket().encryptedBytesToWrite(), 0);
    data.socket().disconnectFromHost();
    QTRY_COMPARE(fixture.host.count(RecordingHost::DataReceived), 1);
    QCOMPARE(TestData::sha256(*fixture.host.ofKind(RecordingHost::DataReceived).first().data),
             TestData::sha256(upload));
#else
    Q_UNUSED(fixture);
    Q_UNUSED(port);
    Q_UNUSED(upload);
#endif
}

void tst_Tls::initTestCase()
{
    // QSignalSpy can record an argument of this type only if it is registered; clientLibrary()
    // reads it back from errorOccurred.
    qRegisterMetaType<ZqNetClient::Error>();
    m_tlsAvailable = TlsServerConfig::isAvailable(&m_why);
    QString error;
    m_certsReady = m_certs.create(&error);
    // Without TLS the reason from isAvailable() stays, even if making the certificates failed too,
    // since that is the cause to report first.
    if (!m_certsReady && m_tlsAvailable)
        m_why = error;
}

void tst_Tls::socketKind_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("without the key: plain sockets") << false;
    QTest::newRow("with the key: TLS sockets") << true;
}

// Without the key not one QSslSocket is made; with it every connection is one.
void tst_Tls::socketKind()
{
    QFETCH(bool, tls);
    if (tls && !tlsUsable())
        QSKIP(qPrintable(m_why));
    ServerFixture::Options options;
    if (tls)
        options.config.insert("tls", tlsKey());
    ServerFixture fixture(options);
    QVERIFY(fixture.tcp().isListening());
    QCOMPARE(fixture.tcp().transfers().isTls(), tls);

    QTcpSocket plain;
    plain.connectToHost(QHostAddress::LocalHost, fixture.port);
    QVERIFY(plain.waitForConnected(5000));
    QTRY_COMPARE(fixture.tcp().sessions().size(), 1);
    QCOMPARE(sslSocketsUnder(fixture.tcp()), tls ? 1 : 0);
    if (!tls) {
        plain.write(frameOf(ZqMessage::heartbeat("alice", "127.0.0.1", "127.0.0.1")));
        QTRY_COMPARE(fixture.host.count(RecordingHost::Online), 1);
    }
}

// Where this build cannot speak TLS, a "tls" key keeps the server stopped.
void tst_Tls::unavailableTlsFailsStart()
{
    if (m_tlsAvailable)
        QSKIP("this build speaks TLS; the other tests cover it");
    ServerFixture::Options options;
    options.captureLog = true;
    // These files need not exist: the start has to fail because TLS is missing, and the log line
    // checked below says so.
    options.config.insert("tls", QJsonObject{{"cert", "server.pem"}, {"key", "server.key"}});
    ServerFixture fixture(options);
    QCOMPARE(fixture.server->IIsStopped(), 1);
    QVERIFY(!fixture.tcp().isListening());
    QCOMPARE(fixture.log().countPrefix(
                 QtCriticalMsg, "QNetServer::IStartServer \n Could not start server:  \"TLS is not available"),
             1);
}

void tst_Tls::badCertificateFailsStart_data()
{
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");
    // With no rows QtTest still calls the test function once, without data. That is why the test
    // checks tlsUsable() before its first QFETCH, which would abort without a row.
    if (!m_certsReady)
        return;
    QTest::newRow("missing certificate") << m_certs.missingFile() << m_certs.keyFile()
                                         << "could not read the TLS certificate";
    QTest::newRow("missing key") << m_certs.certFile() << m_certs.missingFile()
                                 << "could not read the TLS key";
    QTest::newRow("garbage certificate") << m_certs.garbageFile() << m_certs.keyFile()
                                         << "holds no PEM certificate";
    QTest::newRow("garbage key") << m_certs.certFile() << m_certs.garbageFile()
                                 << "holds no unencrypted PEM private key";
    // Both files are valid by themselves; only comparing the key with the certificate can find
    // this error.
    QTest::newRow("key of another certificate") << m_certs.certFile() << m_certs.otherKeyFile()
                                                << "does not belong to the certificate";
    // A readable PEM file, but with no certificate in it, so it has to end in the same message as
    // garbage does.
    QTest::newRow("key as certificate") << m_certs.keyFile() << m_certs.keyFile()
                                        << "holds no PEM certificate";
    // A null string means that the entry is left out of the object, not that it is empty.
    QTest::newRow("no cert entry") << QString() << m_certs.keyFile()
                                   << "must be an object with the strings cert and key";
    QTest::newRow("no key entry") << m_certs.certFile() << QString()
                                  << "must be an object with the strings cert and key";
}

// Every certificate or key that cannot be used: a critical line, the server
// stays stopped, nothing listens.
void tst_Tls::badCertificateFailsStart()
{
    if (!tlsUsable())
        QSKIP(qPrintable(m_why));
    QFETCH(QString, cert);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    QJsonObject tls;
    if (!cert.isNull())
        tls.insert("cert", cert);
    if (!key.isNull())
        tls.insert("key", key);
    ServerFixture::Options options;
    options.captureLog = true;
    options.config.insert("tls", tls);
    ServerFixture fixture(options);
    QCOMPARE(fixture.server->IIsStopped(), 1);
    QVERIFY(!fixture.tcp().isListening());
    QVERIFY(!fixture.tcp().transfers().isTls());
    int matching = 0;
    for (const LogCapture::Line& line : fixture.log().lines()) {
        if (line.type == QtCriticalMsg && line.text.startsWith("QNetServer::IStartServer \n Could not start server:")
            && line.text.contains(expected))
            ++matching;
    }
    QCOMPARE(matching, 1);
    QCOMPARE(fixture.log().countType(QtCriticalMsg), 1);
    QCOMPARE(fixture.log().countPrefix(QtDebugMsg, "QNetTcpServer::Begin"), 0);
}

// openssl s_client is the client: a heartbeat brings it online, the host's
// message reaches it, and both directions of data go over TLS data ports.
void tst_Tls::opensslControlAndTransfers()
{
    if (!tlsUsable())
        QSKIP(qPrintable(m_why));
    // tlsUsable() does not cover this: TLS can work inside the process while there is no openssl
    // program to start.
    if (TestCertificates::openssl().isEmpty())
        QSKIP("no openssl program to run s_client (under Wine the build machine's is a Linux program)");
    ServerFixture::Options options;
    options.config.insert("tls", tlsKey());
    ServerFixture fixture(options);
    QVERIFY(fixture.tcp().isListening());

    SClient control;
    QVERIFY(control.start(m_certs, fixture.port, true));
    control.write(frameOf(ZqMessage::heartbeat("alice", "127.0.0.1", "127.0.0.1")));
    // The server addresses the client by the name in its heartbeat, so the test waits for Online
    // before it sends anything to "alice".
    QTRY_COMPARE_WITH_TIMEOUT(fixture.host.count(RecordingHost::Online), 1, 10000);
    QCOMPARE(fixture.host.clients(RecordingHost::Online), QStringList{"alice"});

    ZQ_PROTOCOL_MESSAGE hello;
    hello.body = QJsonObject{{"hello", "alice"}, {"n", 7}};
    fixture.server->ISendMessage("alice", hello);
    QJsonObject body;
    QVERIFY2(control.nextFrame(&body), qPrintable(control.errorText()));
    QCOMPARE(body, (QJsonObject{{"hello", "alice"}, {"n", 7}}));

    // Upload: the request on the control connection, the bytes on the data port.
    const QByteArray upload = TestData::pattern(300000, 3);
    control.write(frameOf(ZqMessage::uploadRequest("alice", upload.size())));
    QVERIFY(control.nextFrame(&body));
    // toInt() gives 0 for a missing entry, so the check for a port above 0 also catches an answer
    // without server_port.
    const int uploadPort = body.value("server_port").toInt();
    QVERIFY2(body.contains("accept_data_sending") && uploadPort > 0,
             QJsonDocument(body).toJson().constData());
    {
        SClient data;
        QVERIFY(data.start(m_certs, quint16(uploadPort), false));
        data.write(upload);
        // Started without keepOpen, so s_client sends what is left of its input and then closes
        // the connection.
        data.closeInput();
        QTRY_COMPARE_WITH_TIMEOUT(fixture.host.count(RecordingHost::DataReceived), 1, 10000);
        QVERIFY(data.waitForFinished());
    }
    const RecordingHost::Event received = fixture.host.ofKind(RecordingHost::DataReceived).first();
    QCOMPARE(received.client, QStringLiteral("alice"));
    // Hashes are compared instead of the data so that a failure prints two short digests and not
    // 300000 bytes.
    QCOMPARE(TestData::sha256(*received.data), TestData::sha256(upload));

    // Offer: the announcement on the control connection, the bytes read off
    // the data port; over TLS the reader closes once it has them all.
    const QByteArray offer = TestData::pattern(500000, 4);
    ZQ_PROTOCOL_MESSAGE announce;
    // The test sets only "file"; data_size and server_port, read from the received frame below,
    // are added by the server.
    announce.body = QJsonObject{{"file", "x.bin"}};
    fixture.server->ISendBinaryData("alice", announce, offer);
    QVERIFY(control.nextFrame(&body));
    QCOMPARE(body.value("data_size").toInt(), offer.size());
    SClient data;
    QVERIFY(data.start(m_certs, quint16(body.value("server_port").toInt()), false));
    // The input stays open until all 500000 bytes are in. Closing it earlier would end s_client
    // and cut the download short.
    QTRY_VERIFY_WITH_TIMEOUT(data.output().size() >= offer.size(), 20000);
    data.closeInput();
    QVERIFY(data.waitForFinished(20000));
    // The wait above accepts more bytes than offered, so the exact size is checked once the
    // process has ended and nothing more can come.
    QCOMPARE(data.output().size(), offer.size());
    QCOMPARE(TestData::sha256(data.output()), TestData::sha256(offer));
    QTRY_COMPARE(fixture.host.count(RecordingHost::DataSendEnd), 1);
    QTRY_VERIFY(fixture.settled());
}

void tst_Tls::plainControlPeer_data()
{
    QTest::addColumn<bool>("sendsFrame");
    QTest::addColumn<QString>("expectedWarning");
    QTest::newRow("plain heartbeat") << true << "zqClientSession::slotHelloCheck";
    QTest::newRow("says nothing") << false << "zqClientSession::slotClaimTimeout";
}

// A plain-TCP client of a TLS control port is closed, the server logs why and
// goes on serving TLS clients.
void tst_Tls::plainControlPeer()
{
#if QT_CONFIG(ssl)
    if (!tlsUsable())
        QSKIP(qPrintable(m_why));
    QFETCH(bool, sendsFrame);
    QFETCH(QString, expectedWarning);
    ServerFixture::Options options;
    options.captureLog = true;
    options.config.insert("tls", tlsKey());
    options.config.insert("claim_timeout_ms", 300);
    ServerFixture fixture(options);

    FrameClient plain;
    QVERIFY(plain.connectTo(fixture.port));
    if (sendsFrame)
        plain.heartbeat("alice");
    QVERIFY(plain.waitForDisconnected(10000));
    QCOMPARE(fixture.host.count(RecordingHost::Online), 0);
    QTRY_COMPARE(fixture.tcp().sessions().size(), 0);
    QTRY_COMPARE(fixture.log().countPrefix(QtWarningMsg, expectedWarning + " \n"), 1);
    if (sendsFrame) {
        bool named = false;
        for (const LogCapture::Line& line : fixture.log().lines())
            named |= line.text.contains("TLS handshake with \"127.0.0.1\" failed: its first bytes are not");
        QVERIFY(named);
    }
    QCOMPARE(fixture.log().countType(QtCriticalMsg), 0);

    TlsPeer alice(m_certs);
    QVERIFY(alice.connectTo(fixture.port));
    alice.send(ZqMessage::heartbeat("alice", "127.0.0.1", "127.0.0.1"));
    QTRY_COMPARE(fixture.host.count(RecordingHost::Online), 1);
#else
    QSKIP("this build has no TLS");
#endif
}

void tst_Tls::plainDataPeer_data()
{
    QTest::addColumn<bool>("sendsBytes");
    QTest::newRow("plain bytes to an upload port") << true;
    QTest::newRow("plain peer that says nothing") << false;
}

// A plain peer on a TLS data port gets nothing and is closed; the session
// goes on waiting for its TLS client within the listen timeout.
void tst_Tls::plainDataPeer()
{
#if QT_CONFIG(ssl)
    if (!tlsUsable())
        QSKIP(qPrintable(m_why));
    QFETCH(bool, sendsBytes);
    ServerFixture::Options options;
    options.captureLog = true;
    options.config.insert("tls", tlsKey());
    ServerFixture fixture(options);
    ServerTestAccess::setDataSessionTimeouts(fixture.tcp(), sendsBytes ? 10000 : 400, 5000);

    TlsPeer alice(m_certs);
    QVERIFY(alice.connectTo(fixture.port));
    alice.send(ZqMessage::heartbeat("alice", "127.0.0.1", "127.0.0.1"));
    QTRY_COMPARE(fixture.host.count(RecordingHost::Online), 1);
    const QByteArray upload = TestData::pattern(100000, 9);
    alice.send(ZqMessage::uploadRequest("alice", upload.size()));
    QVERIFY(alice.waitForMessages(1));
    const quint16 port = quint16(alice.messages.first().value("server_port").toInt());
    QVERIFY(port > 0);

    QTcpSocket plain;
    plain.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(plain.waitForConnected(5000));
    if (sendsBytes)
        plain.write(upload);
    QTRY_COMPARE_WITH_TIMEOUT(plain.state(), QAbstractSocket::UnconnectedState, 10000);
    QCOMPARE(fixture.host.count(RecordingHost::DataReceived), 0);
    if (!sendsBytes) {
        // The handshake never began: the listen timeout ended the session.
        QTRY_VERIFY(fixture.settled());
        QCOMPARE(fixture.log().countPrefix(QtWarningMsg, "zqClientDataSession::slotListenTimeout"), 1);
        return;
    }
    QTRY_COMPARE(fixture.log().countPrefix(QtWarningMsg, "TlsDataListener::slotHandshakeError \n TLS handshake with \"127.0.0.1\" failed:"), 1);

    // The session still waits, and its TLS client uploads byte-exact.
    uploadOverTls(fixture, port, upload);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(fixture.log().countType(QtCriticalMsg), 0);
#else
    QSKIP("this build has no TLS");
#endif
}

// Handshakes under way on one data port are limited: past the limit a new
// connection is closed at once; once a slot is free a TLS client gets in.
void tst_Tls::handshakeLimit()
{
#if QT_CONFIG(ssl)
    if (!tlsUsable())
        QSKIP(qPrintable(m_why));
    ServerFixture::Options options;
    options.captureLog = true;
    QJsonObject tls = tlsKey();
    tls.insert("max_handshakes", 1);
    options.config.insert("tls", tls);
    ServerFixture fixture(options);
    QCOMPARE(fixture.tcp().transfers().maxTlsHandshakes(), 1);

    TlsPeer alice(m_certs);
    QVERIFY(alice.connectTo(fixture.port));
    alice.send(ZqMessage::heartbeat("alice", "127.0.0.1", "127.0.0.1"));
    QTRY_COMPARE(fixture.host.count(RecordingHost::Online), 1);
    const QByteArray upload = TestData::pattern(50000, 2);
    alice.send(ZqMessage::uploadRequest("alice", upload.size()));
    QVERIFY(alice.waitForMessages(1));
    const quint16 port = quint16(alice.messages.first().value("server_port").toInt());

    QTcpSocket silent;   // holds the one handshake slot
    silent.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(silent.waitForConnected(5000));
    // Accepted in the order of connecting: `silent` first.
    QTcpSocket second;
    second.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(second.waitForConnected(5000));
    QTRY_COMPARE_WITH_TIMEOUT(second.state(), QAbstractSocket::UnconnectedState, 10000);
    QCOMPARE(fixture.log().countPrefix(QtWarningMsg, "TlsDataListener::incomingConnection \n Refused data connection from \"127.0.0.1\" : 1 TLS handshakes already under way"), 1);
    QCOMPARE(silent.state(), QAbstractSocket::ConnectedState);

    silent.abort();
    QTRY_COMPARE(fixture.log().countPrefix(QtWarningMsg, "TlsDataListener::slotHandshakeError \n TLS handshake with \"127.0.0.1\" failed:"), 1);
    TlsPeer data(m_certs);
    QVERIFY(data.connectTo(port));
    data.socket().write(upload);
    QTRY_COMPARE(fixture.host.count(RecordingHost::DataReceived), 1);
    QCOMPARE(TestData::sha256(*fixture.host.ofKind(RecordingHost::DataReceived).first().data),
             TestData::sha256(upload));
#else
    QSKIP("this build has no TLS");
#endif
}

// Connections from another address than the client's are closed before a
// handshake starts: a crowd of them, as many as there are handshake places,
// takes none of the places, and the client's own upload still gets in.
void tst_Tls::strangersTakeNoHandshakePlaces()
{
#if QT_CONFIG(ssl)
    if (!tlsUsable())
        QSKIP(qPrintable(m_why));
    ServerFixture::Options options;
    options.captureLog = true;
    options.config.insert("tls", tlsKey());
    ServerFixture fixture(options);
    // Far beyond the waits below: only a refusal can close the strangers.
    ServerTestAccess::setDataSessionTimeouts(fixture.tcp(), 30000, 5000);
    const int places = fixture.tcp().transfers().maxTlsHandshakes();
    QCOMPARE(places, int(TlsDataListener::DefaultMaxHandshakes));

    TlsPeer alice(m_certs);
    QVERIFY(alice.connectTo(fixture.port));
    alice.send(ZqMessage::heartbeat("alice", "127.0.0.1", "127.0.0.1"));
    QTRY_COMPARE(fixture.host.count(RecordingHost::Online), 1);
    const QByteArray upload = TestData::pattern(70000, 5);
    alice.send(ZqMessage::uploadRequest("alice", upload.size()));
    QVERIFY(alice.waitForMessages(1));
    const quint16 port = quint16(alice.messages.first().value("server_port").toInt());
    QVERIFY(port > 0);

    std::vector<std::unique_ptr<QTcpSocket>> strangers;
    for (int i = 0; i < places; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        QVERIFY(socket->bind(QHostAddress(QStringLiteral("127.0.0.2"))));
        socket->connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(socket->waitForConnected(5000));
        strangers.push_back(std::move(socket));
    }
    for (const auto& socket : strangers)
        QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QAbstractSocket::UnconnectedState, 5000);
    QCOMPARE(fixture.log().countPrefix(QtWarningMsg, "TlsDataListener::incomingConnection \n Refused data connection from \"127.0.0.2\" : not the transfer's client"), places);
    // None of them began a handshake, none was refused for want of a place.
    QCOMPARE(fixture.log().countPrefix(QtWarningMsg, "TlsDataListener::slotHandshakeError"), 0);
    QCOMPARE(fixture.log().countPrefix(QtWarningMsg, "TlsDataListener::incomingConnection \n Refused data connection from \"127.0.0.1\""), 0);

    uploadOverTls(fixture, port, upload);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(fixture.log().countType(QtCriticalMsg), 0);
#else
    QSKIP("this build has no TLS");
#endif
}

// Once the client's data connection is in, handshakes still under way on
// the port end at once, not with the transfer.
void tst_Tls::handshakesEndAtAccept()
{
#if QT_CONFIG(ssl)
    if (!tlsUsable())
        QSKIP(qPrintable(m_why));
    ServerFixture::Options options;
    options.config.insert("tls", tlsKey());
    ServerFixture fixture(options);
    ServerTestAccess::setDataSessionTimeouts(fixture.tcp(), 30000, 30000);

    TlsPeer alice(m_certs);
    QVERIFY(alice.connectTo(fixture.port));
    alice.send(ZqMessage::heartbeat("alice", "127.0.0.1", "127.0.0.1"));
    QTRY_COMPARE(fixture.host.count(RecordingHost::Online), 1);
    const QByteArray upload = TestData::pattern(4000, 3);
    alice.send(ZqMessage::uploadRequest("alice", upload.size()));
    QVERIFY(alice.waitForMessages(1));
    const quint16 port = quint16(alice.messages.first().value("server_port").toInt());

    QTcpSocket silent;   // the client's address, never says a word
    silent.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(silent.waitForConnected(5000));
    TlsPeer data(m_certs);
    QVERIFY(data.connectTo(port));
    data.socket().write(upload.left(1000));
    QTRY_COMPARE_WITH_TIMEOUT(silent.state(), QAbstractSocket::UnconnectedState, 5000);
    // The transfer itself goes on.
    QCOMPARE(fixture.tcp().dataSessions().size(), 1);
    data.socket().write(upload.mid(1000));
    QTRY_COMPARE(data.socket().bytesToWrite() + data.socket().encryptedBytesToWrite(), 0);
    data.socket().disconnectFromHost();
    QTRY_COMPARE(fixture.host.count(RecordingHost::DataReceived), 1);
    QCOMPARE(*fixture.host.ofKind(RecordingHost::DataReceived).first().data, upload);
#else
    QSKIP("this build has no TLS");
#endif
}

// A TLS handshake under way holds its share of the unclaimed budget from the
// accept to its end, whatever its ClientHello announces: past the budget a
// new connection is closed at once, and a finished handshake, a claim and a
// close each give the share back.
void tst_Tls::handshakesShareUnclaimedBudget()
{
#if QT_CONFIG(ssl)
    if (!tlsUsable())
        QSKIP(qPrintable(m_why));
    const QByteArray hello = capturedClientHello();
    QVERIFY(hello.size() > 9);
    const qint64 share = zqClientSession::tlsHandshakeShare(helloLength(hello));
    const QString refusal = QStringLiteral("zqClientSession::beginHandshake \n Unclaimed connections hold");
    ServerFixture::Options options;
    options.captureLog = true;
    options.config.insert("tls", tlsKey());
    options.config.insert("unclaimed_buffer_budget", double(3 * share + 1000));
    ServerFixture fixture(options);
    const UnclaimedBudget& budget = fixture.tcp().admission().unclaimedBudget();

    // A whole ClientHello, and then nothing: the handshake is under way and
    // holds its share until it ends.
    std::vector<std::unique_ptr<QTcpSocket>> stalled;
    for (int i = 0; i < 5; ++i) {
        stalled.push_back(std::make_unique<QTcpSocket>());
        stalled.back()->connectToHost(QHostAddress::LocalHost, fixture.port);
        QVERIFY(stalled.back()->waitForConnected(5000));
        stalled.back()->write(hello);
        QTRY_COMPARE(budget.used(), qMin(i + 1, 3) * share);
        if (i >= 3)
            QTRY_COMPARE(fixture.log().countPrefix(QtWarningMsg, refusal), 1);
    }
    // The two past the budget are closed, with one warning for both.
    QTRY_COMPARE(stalled[3]->state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE(stalled[4]->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(fixture.log().countPrefix(QtWarningMsg, refusal), 1);
    QCOMPARE(stalled[0]->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(budget.used(), 3 * share);

    // Closing one gives its share back, and a real client takes it.
    stalled[0]->abort();
    QTRY_COMPARE(budget.used(), 2 * share);
    TlsPeer alice(m_certs);
    QVERIFY(alice.connectTo(fixture.port));
    // Its handshake is over: it holds nothing but its frames now.
    QTRY_COMPARE(budget.used(), 2 * share);
    alice.send(ZqMessage::heartbeat("alice", "127.0.0.1", "127.0.0.1"));
    QTRY_COMPARE(fixture.host.count(RecordingHost::Online), 1);
    QCOMPARE(budget.used(), 2 * share);

    stalled.clear();
    QTRY_COMPARE(budget.used(), 0);
    QCOMPARE(fixture.log().countType(QtCriticalMsg), 0);
#else
    QSKIP("this build has no TLS");
#endif
}

void tst_Tls::waitingConnectionsLockNoOneOut_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("silent") << QByteArray();
    // A handshake record holding only a ClientHello's header, announcing
    // the 131396 bytes OpenSSL would set aside at once.
    QTest::newRow("9 bytes of a ClientHello") << QByteArray::fromHex("160301000401020144");
    QTest::newRow("the first byte") << QByteArray::fromHex("16");
}

// Connections whose ClientHello has not come hold no share of the budget:
// however many there are (more than a handshake's share would ever let in),
// a real client still connects and claims, and they stay open until the
// claim timeout ends them.
void tst_Tls::waitingConnectionsLockNoOneOut()
{
#if QT_CONFIG(ssl)
    if (!tlsUsable())
        QSKIP(qPrintable(m_why));
    QFETCH(QByteArray, sent);
    const QByteArray hello = capturedClientHello();
    QVERIFY(hello.size() > 9);
    // Room for two real handshakes, or for not one that set aside the
    // longest ClientHello.
    const qint64 limit = 2 * zqClientSession::tlsHandshakeShare(helloLength(hello)) + 1000;
    QVERIFY(limit < zqClientSession::tlsHandshakeShare(zqClientSession::TlsMaxClientHello));
    ServerFixture::Options options;
    options.captureLog = true;
    options.config.insert("tls", tlsKey());
    options.config.insert("unclaimed_buffer_budget", double(limit));
    options.config.insert("claim_timeout_ms", 3000);
    ServerFixture fixture(options);
    const UnclaimedBudget& budget = fixture.tcp().admission().unclaimedBudget();

    const int waiting = 40;
    std::vector<std::unique_ptr<QTcpSocket>> peers;
    for (int i = 0; i < waiting; ++i) {
        peers.push_back(std::make_unique<QTcpSocket>());
        peers.back()->connectToHost(QHostAddress::LocalHost, fixture.port);
        QVERIFY(peers.back()->waitForConnected(5000));
        if (!sent.isEmpty())
            peers.back()->write(sent);
    }
    QTRY_COMPARE(fixture.tcp().sessions().size(), waiting);
    QTest::qWait(200);   // time for their bytes to be looked at
    QCOMPARE(budget.used(), 0);

    for (const QString& name : {QStringLiteral("alice"), QStringLiteral("bob")}) {
        TlsPeer peer(m_certs);
        QVERIFY2(peer.connectTo(fixture.port), qPrintable(peer.socket().errorString()));
        peer.send(ZqMessage::heartbeat(name, "127.0.0.1", "127.0.0.1"));
        QTRY_VERIFY(fixture.host.clients(RecordingHost::Online).contains(name));
        QVERIFY(budget.used() <= budget.limit());
    }
    for (const auto& peer : peers)
        QCOMPARE(peer->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(budget.used(), 0);

    // The claim timeout ends them as it ends silent plain connections.
    for (const auto& peer : peers)
        QTRY_COMPARE_WITH_TIMEOUT(peer->state(), QAbstractSocket::UnconnectedState, 10000);
    QTRY_COMPARE(fixture.log().countPrefix(QtWarningMsg, "zqClientSession::slotClaimTimeout \n"), waiting);
    QCOMPARE(fixture.log().countType(QtCriticalMsg), 0);
#else
    QSKIP("this build has no TLS");
#endif
}

// A ClientHello that comes a byte at a time still gets its handshake, and
// its client claims a name.
void tst_Tls::slowClientHelloCompletes()
{
#if QT_CONFIG(ssl)
    if (!tlsUsable())
        QSKIP(qPrintable(m_why));
    const QByteArray hello = capturedClientHello();
    QVERIFY(hello.size() > 9);
    ServerFixture::Options options;
    options.config.insert("tls", tlsKey());
    ServerFixture fixture(options);

    SlowRelay relay(fixture.port, hello.size(), 2);
    TlsPeer alice(m_certs);
    alice.socket().connectToHostEncrypted(QStringLiteral("127.0.0.1"), relay.port());
    // The server sees the header long before the rest.
    QTRY_VERIFY(relay.slowSent() >= 20);
    QTRY_COMPARE(fixture.tcp().sessions().size(), 1);
    QVERIFY(fixture.tcp().sessions().first()->isAwaitingHello());
    QVERIFY(!alice.socket().isEncrypted());
    QTRY_VERIFY_WITH_TIMEOUT(alice.socket().isEncrypted(), 20000);
    QCOMPARE(relay.slowSent(), hello.size());
    alice.send(ZqMessage::heartbeat("alice", "127.0.0.1", "127.0.0.1"));
    QTRY_COMPARE(fixture.host.count(RecordingHost::Online), 1);
    QCOMPARE(fixture.tcp().admission().unclaimedBudget().used(), 0);
#else
    QSKIP("this build has no TLS");
#endif
}

void tst_Tls::refusedOpenings_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QString>("reason");
    QTest::newRow("an application-data record") << QByteArray::fromHex("1703034000") << "not a TLS handshake record";
    QTest::newRow("SSL 2 framing") << QByteArray::fromHex("8046010303") << "not a TLS handshake record";
    QTest::newRow("handshake header split over records") << QByteArray::fromHex("160301000101")
                                                         << "header is split over records";
    QTest::newRow("a ServerHello") << QByteArray::fromHex("160303000402000010") << "does not begin with a ClientHello";
    QTest::newRow("a ClientHello one byte too long") << QByteArray::fromHex("160301000401020145")
                                                     << "announces more than OpenSSL takes";
}

// What cannot begin a handshake OpenSSL would take is closed at once, before
// OpenSSL sees it, and takes nothing from the budget: were it handed on, it
// would hold a record buffer or a hello's room while OpenSSL waited.
void tst_Tls::refusedOpenings()
{
#if QT_CONFIG(ssl)
    if (!tlsUsable())
        QSKIP(qPrintable(m_why));
    QFETCH(QByteArray, sent);
    QFETCH(QString, reason);
    ServerFixture::Options options;
    options.captureLog = true;
    options.config.insert("tls", tlsKey());
    ServerFixture fixture(options);

    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, fixture.port);
    QVERIFY(peer.waitForConnected(5000));
    peer.write(sent);
    // Well within the claim timeout of 30 s.
    QTRY_COMPARE_WITH_TIMEOUT(peer.state(), QAbstractSocket::UnconnectedState, 5000);
    QTRY_COMPARE(fixture.tcp().sessions().size(), 0);
    int named = 0;
    for (const LogCapture::Line& line : fixture.log().lines())
        named += line.text.contains("TLS handshake with \"127.0.0.1\" failed:") && line.text.contains(reason);
    QCOMPARE(named, 1);
    QCOMPARE(fixture.tcp().admission().unclaimedBudget().used(), 0);
    QCOMPARE(fixture.log().countType(QtCriticalMsg), 0);
#else
    QSKIP("this build has no TLS");
#endif
}

void tst_Tls::budgetCountsHandshakes_data()
{
    QTest::addColumn<int>("maxHandshakes");
    QTest::addColumn<bool>("tickets");
    QTest::addColumn<qint64>("cost");
    QTest::newRow("TLS") << 16 << false << qint64(17);
    QTest::newRow("TLS, max_handshakes 40") << 40 << false << qint64(41);
    QTest::newRow("TLS and tickets") << 16 << true << qint64(25);
}

// With TLS a data port can hold its handshakes besides its listener; the
// default limits that the server takes at its start count them.
void tst_Tls::budgetCountsHandshakes()
{
    if (!tlsUsable())
        QSKIP(qPrintable(m_why));
    QFETCH(int, maxHandshakes);
    QFETCH(bool, tickets);
    QFETCH(qint64, cost);
    QJsonObject tls = tlsKey();
    tls.insert("max_handshakes", maxHandshakes);
    ServerFixture::Options options;
    options.config.insert("tls", tls);
    options.config.insert("data_tickets", tickets);
    ServerFixture fixture(options);
    QVERIFY(fixture.tcp().transfers().isTls());
    QCOMPARE(fixture.tcp().transfers().dataSessionDescriptors(), cost);
    const DescriptorBudget budget = DescriptorBudget::current(cost);
    QCOMPARE(fixture.tcp().transfers().maxDataSessions(), budget.maxDataSessions);
    QCOMPARE(fixture.tcp().admission().maxConnections(), budget.maxConnections);
}

void tst_Tls::clientLibrary_data()
{
    QTest::addColumn<QString>("caFile");
    QTest::addColumn<bool>("insecure");
    QTest::addColumn<bool>("accepted");
    if (!m_certsReady)
        return;
    QTest::newRow("the server's CA: verified") << m_certs.caFile() << false << true;
    QTest::newRow("another CA: refused") << m_certs.otherCaFile() << false << false;
    // No CA file is set, so the system's list decides, and the test's own CA is not in it.
    QTest::newRow("the system's CAs: refused") << QString() << false << false;
    QTest::newRow("another CA, insecure: connects") << m_certs.otherCaFile() << true << true;
}

// The client library verifies the server's certificate, and over TLS its
// messages, uploads and downloads arrive byte-exact.
void tst_Tls::clientLibrary()
{
    if (!tlsUsable())
        QSKIP(qPrintable(m_why));
    QFETCH(QString, caFile);
    QFETCH(bool, insecure);
    QFETCH(bool, accepted);
    ServerFixture::Options options;
    options.config.insert("tls", tlsKey());
    ServerFixture fixture(options);

    ZqNetClient client;
    client.setHostname("127.0.0.1");
    client.setPort(fixture.port);
    client.setClientName("alice");
    client.setTlsEnabled(true);
    client.setCaFile(caFile);
    client.setTlsInsecure(insecure);
    // The spies are made before connectToHost(), since they record only signals sent after they
    // exist.
    QSignalSpy connected(&client, &ZqNetClient::connected);
    QSignalSpy errors(&client, &ZqNetClient::errorOccurred);
    QSignalSpy messages(&client, &ZqNetClient::messageReceived);
    QSignalSpy downloads(&client, &ZqNetClient::downloadFinished);
    QSignalSpy uploads(&client, &ZqNetClient::uploadFinished);
    client.connectToHost();
    // Either outcome ends the wait, so a row that goes the wrong way fails on the checks below and
    // not on a timeout.
    QTRY_VERIFY_WITH_TIMEOUT(!connected.isEmpty() || !errors.isEmpty(), 10000);
    if (!accepted) {
        QCOMPARE(connected.count(), 0);
        QCOMPARE(errors.first().first().value<ZqNetClient::Error>(), ZqNetClient::TlsError);
        QVERIFY2(client.errorString().startsWith("TLS failed: "), qPrintable(client.errorString()));
        QCOMPARE(client.state(), ZqNetClient::Disconnected);
        // The refusal comes from the client during the handshake, so no heartbeat reaches the
        // server and the host never hears of "alice".
        QCOMPARE(fixture.host.count(RecordingHost::Online), 0);
        return;
    }
    QCOMPARE(errors.count(), 0);
    QTRY_COMPARE(fixture.host.count(RecordingHost::Online), 1);

    QVERIFY(client.sendMessage(QJsonObject{{"note", "over tls"}}));
    QTRY_COMPARE(fixture.host.count(RecordingHost::Message), 1);
    QCOMPARE(fixture.host.ofKind(RecordingHost::Message).first().message->body.value("note").toString(),
             QStringLiteral("over tls"));
    ZQ_PROTOCOL_MESSAGE reply;
    reply.body = QJsonObject{{"answer", 42}};
    fixture.server->ISendMessage("alice", reply);
    QTRY_COMPARE(messages.count(), 1);
    QCOMPARE(messages.first().first().toJsonObject().value("answer").toInt(), 42);

    // 2097169 bytes: the odd 17 beyond 2 MiB leave a short last piece for code that works in
    // blocks of a round size. The download below does the same with 3145733 bytes.
    const QByteArray up = TestData::pattern(2 * 1024 * 1024 + 17, 5);
    QVERIFY(client.upload(up));
    QTRY_COMPARE_WITH_TIMEOUT(fixture.host.count(RecordingHost::DataReceived), 1, 20000);
    QCOMPARE(TestData::sha256(*fixture.host.ofKind(RecordingHost::DataReceived).first().data),
             TestData::sha256(up));
    QTRY_COMPARE(uploads.count(), 1);

    const QByteArray down = TestData::pattern(3 * 1024 * 1024 + 5, 6);
    ZQ_PROTOCOL_MESSAGE offer;
    offer.body = QJsonObject{{"file", "down.bin"}};
    fixture.server->ISendBinaryData("alice", offer, down);
    QTRY_COMPARE_WITH_TIMEOUT(downloads.count(), 1, 20000);
    // The second argument of downloadFinished holds the received bytes.
    QCOMPARE(TestData::sha256(downloads.first().at(1).toByteArray()), TestData::sha256(down));
    QTRY_COMPARE(fixture.host.count(RecordingHost::DataSendEnd), 1);
    // Checked again at the end, because an error during the transfers would not have stopped the
    // test by itself.
    QCOMPARE(errors.count(), 0);
}

// The moc include after this line is needed because tst_Tls has its Q_OBJECT in a .cpp file.
// TlsPeer needs none, as it only connects to lambdas and declares no signals or slots.
QTEST_MAIN(tst_Tls)
#include "tst_tls.moc"
