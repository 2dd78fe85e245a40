// zqnet-client meets TLS on one side only: each time it says what it met,
// at once or within the TLS handshake timeout, and exits 3.
#include "jsonlineprocess.h"
#include "serverfixture.h"
#include "testcertificates.h"
#include "tls/tlsserverconfig.h"

#include <QtCore/QJsonDocument>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QtTest>

#include <memory>

namespace {
constexpr int ExitCannotConnect = 3;
}

// A server that answers whatever arrives first with fixed bytes and then
// keeps the connection open.
class AnsweringServer : public QObject
{
    Q_OBJECT
public:
    explicit AnsweringServer(const QByteArray& answer)
        : m_answer(answer)
    {
        connect(&m_server, &QTcpServer::newConnection, this, &AnsweringServer::onConnection);
    }
    bool listen() { return m_server.listen(QHostAddress::LocalHost); }
    quint16 port() const { return m_server.serverPort(); }
    int connections = 0;

private Q_SLOTS:
    void onConnection()
    {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            ++connections;
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                socket->readAll();
                if (!socket->property("answered").toBool())
                    socket->write(m_answer);
                socket->setProperty("answered", true);
            });
        }
    }

private:
    QTcpServer m_server;
    QByteArray m_answer;
};

class tst_ClientTls : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void oneSidedTls_data();
    void oneSidedTls();

private:
    TestCertificates m_certs;
    QString m_skip;
};

void tst_ClientTls::initTestCase()
{
    QString why;
    if (!TlsServerConfig::isAvailable(&why))
        m_skip = why;
    else if (!m_certs.create(&why))
        m_skip = why;
}

void tst_ClientTls::oneSidedTls_data()
{
    QTest::addColumn<QString>("server");   // "tls", "plain" (the library's), or the raw answer's kind
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("error");    // what the one error line holds
    QTest::addColumn<bool>("everConnected");
    if (!m_skip.isEmpty())
        return;
    QTest::newRow("--tls, a certificate of another CA")
        << "tls" << QStringList{"--tls", "--cafile", m_certs.otherCaFile()} << "TLS failed: " << false;
    QTest::newRow("--tls, the system's CAs")
        << "tls" << QStringList{"--tls"} << "TLS failed: " << false;
    QTest::newRow("plain, a TLS server")
        << "tls" << QStringList() << "speaks TLS: it closed this plain connection right after the claim" << true;
    QTest::newRow("--tls, a plain server")
        << "plain" << QStringList{"--tls", "--cafile", m_certs.caFile()}
        << "did not answer the TLS handshake within 5000 ms: it does not seem to speak TLS" << false;
    QTest::newRow("--tls, a server that answers in plain text")
        << "text" << QStringList{"--tls", "--cafile", m_certs.caFile()}
        << "the server's answer is not a TLS handshake" << false;
    QTest::newRow("plain, a server that answers with a TLS alert")
        << "alert" << QStringList() << "the server speaks TLS: it answered with a TLS record" << true;
}

void tst_ClientTls::oneSidedTls()
{
    if (!m_skip.isEmpty())
        QSKIP(qPrintable(m_skip));
    QFETCH(QString, server);
    QFETCH(QStringList, options);
    QFETCH(QString, error);
    QFETCH(bool, everConnected);

    std::unique_ptr<ServerFixture> fixture;
    std::unique_ptr<AnsweringServer> raw;
    quint16 port = 0;
    if (server == "tls" || server == "plain") {
        ServerFixture::Options serverOptions;
        if (server == "tls")
            serverOptions.config.insert("tls", QJsonObject{{"cert", m_certs.certFile()}, {"key", m_certs.keyFile()}});
        fixture = std::make_unique<ServerFixture>(serverOptions);
        port = fixture->port;
    } else {
        // A TLS 1.2 alert record: handshake failure.
        const QByteArray alert = QByteArray::fromHex("15030300020228");
        raw = std::make_unique<AnsweringServer>(server == "alert" ? alert : QByteArray("HTTP/1.0 400 Bad Request\r\n\r\n"));
        QVERIFY(raw->listen());
        port = raw->port();
    }

    // A connect timeout far beyond the wait below: the client must not wait
    // it out to know.
    JsonLineProcess cli;
    QVERIFY(cli.start(QStringLiteral(ZQNET_CLIENT_PATH),
                      QStringList{"--host", "127.0.0.1", "--port", QString::number(port), "--name", "alice",
                                  "--connect-timeout-ms", "60000", "listen"}
                          + options));
    QVERIFY(cli.waitForFinished(20000));
    QCOMPARE(cli.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(cli.process().exitCode(), ExitCannotConnect);
    const QList<QJsonObject> errors = cli.matching(JsonLineProcess::event("error"));
    QCOMPARE(errors.size(), 1);
    const QString text = errors.first().value("error").toString();
    QVERIFY2(text.contains(error), qPrintable(text));
    QVERIFY2(!text.contains("could not connect"), qPrintable(text));
    QCOMPARE(cli.count(JsonLineProcess::event("connected")), everConnected ? 1 : 0);
    QCOMPARE(cli.count(JsonLineProcess::event("disconnected")), everConnected ? 1 : 0);
    QCOMPARE(cli.badLines(), QList<QByteArray>());
    if (fixture)
        QCOMPARE(fixture->host.count(RecordingHost::Online), 0);
}

QTEST_MAIN(tst_ClientTls)
#include "tst_clienttls.moc"
