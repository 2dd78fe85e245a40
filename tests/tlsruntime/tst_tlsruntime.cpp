// The TLS that the build's Qt provides: OpenSSL loads, and a handshake over
// loopback verifies the server's certificate, or refuses it for the reason
// the client gives. On Windows this is the OpenSSL built beside Qt, loaded at
// run time from the DLL path; a build that was given one must have it.
//
// The certificate pair (tls-cert.pem, tls-key.pem, for "localhost" and
// 127.0.0.1) is made in the working directory by the test's CTest fixture.
#include <QtCore/QFile>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslKey>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpServer>
#include <QtTest/QtTest>

#include <memory>

#if QT_CONFIG(ssl)

// Accepts connections and starts TLS on each with the given certificate.
class TlsListener : public QTcpServer
{
    Q_OBJECT
public:
    TlsListener(const QSslCertificate& certificate, const QSslKey& key)
        : m_certificate(certificate), m_key(key) {}

    QSslSocket* socket() const { return m_socket; }
    int encryptedCount() const { return m_encrypted; }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setLocalCertificate(m_certificate);
        socket->setPrivateKey(m_key);
        socket->setProtocol(QSsl::TlsV1_2OrLater);
        connect(socket, &QSslSocket::encrypted, this, [this] { ++m_encrypted; });
        // The server's side of a refused handshake ends in an error; that is
        // the client's verdict to report, not this listener's.
        connect(socket, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors),
                socket, [socket] { socket->ignoreSslErrors(); });
        m_socket = socket;
        socket->startServerEncryption();
    }

private:
    QSslCertificate m_certificate;
    QSslKey m_key;
    QSslSocket* m_socket = nullptr;
    int m_encrypted = 0;
};

#endif

class tst_TlsRuntime : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void libraryLoads();
    void handshake_data();
    void handshake();

private:
#if QT_CONFIG(ssl)
    QSslCertificate m_certificate;
    QSslKey m_key;
#endif
};

void tst_TlsRuntime::initTestCase()
{
#if !QT_CONFIG(ssl)
#ifdef ZQ_EXPECT_TLS
    QFAIL("this build was given OpenSSL, but its Qt was configured without TLS");
#else
    QSKIP("this build's Qt has no TLS");
#endif
#else
    // Reading a certificate or a key already needs the OpenSSL library.
    QVERIFY2(QSslSocket::supportsSsl(), "OpenSSL did not load");
    QFile certFile(QStringLiteral("tls-cert.pem"));
    QFile keyFile(QStringLiteral("tls-key.pem"));
    QVERIFY2(certFile.open(QIODevice::ReadOnly), "no tls-cert.pem: run the test through CTest");
    QVERIFY2(keyFile.open(QIODevice::ReadOnly), "no tls-key.pem: run the test through CTest");
    const QList<QSslCertificate> certs = QSslCertificate::fromDevice(&certFile, QSsl::Pem);
    QCOMPARE(certs.size(), 1);
    m_certificate = certs.first();
    QVERIFY(!m_certificate.isNull());
    m_key = QSslKey(&keyFile, QSsl::Ec, QSsl::Pem);
    QVERIFY(!m_key.isNull());
#endif
}

void tst_TlsRuntime::libraryLoads()
{
#if QT_CONFIG(ssl)
    QVERIFY(QSslSocket::supportsSsl());
    const QString runtime = QSslSocket::sslLibraryVersionString();
    qInfo("Qt built against %s, running with %s",
          qPrintable(QSslSocket::sslLibraryBuildVersionString()), qPrintable(runtime));
    QVERIFY2(runtime.startsWith(QLatin1String("OpenSSL ")), qPrintable(runtime));
    // The runtime library is the major version Qt was built against: on
    // Windows Qt looks the DLLs up by that version's names.
    QCOMPARE(QSslSocket::sslLibraryVersionNumber() >> 28,
             QSslSocket::sslLibraryBuildVersionNumber() >> 28);
#endif
}

void tst_TlsRuntime::handshake_data()
{
#if QT_CONFIG(ssl)
    QTest::addColumn<bool>("trustCertificate");
    QTest::addColumn<QString>("peerName");
    QTest::addColumn<int>("expectedError"); // QSslError::SslError, NoError when it succeeds

    QTest::newRow("trusted certificate") << true << "localhost" << int(QSslError::NoError);
    QTest::newRow("trusted, address in the certificate") << true << "127.0.0.1"
                                                          << int(QSslError::NoError);
    QTest::newRow("self-signed, not trusted") << false << "localhost"
                                              << int(QSslError::SelfSignedCertificate);
    QTest::newRow("trusted, other name") << true << "other.invalid"
                                         << int(QSslError::HostNameMismatch);
#endif
}

void tst_TlsRuntime::handshake()
{
#if QT_CONFIG(ssl)
    QFETCH(bool, trustCertificate);
    QFETCH(QString, peerName);
    QFETCH(int, expectedError);

    TlsListener listener(m_certificate, m_key);
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));

    QSslSocket client;
    QSslConfiguration config = client.sslConfiguration();
    config.setProtocol(QSsl::TlsV1_2OrLater);
    // An empty list, not the system's: the outcome must not depend on
    // what the machine's store holds.
    config.setCaCertificates(trustCertificate ? QList<QSslCertificate>{m_certificate}
                                              : QList<QSslCertificate>{});
    client.setSslConfiguration(config);
    client.setPeerVerifyName(peerName);

    QList<QSslError> errors;
    const auto errorText = [&errors] {
        QStringList seen;
        for (const QSslError& e : qAsConst(errors))
            seen << e.errorString();
        return seen.join(QLatin1String("; "));
    };
    connect(&client, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors),
            this, [&errors](const QList<QSslError>& e) { errors += e; });
    QSignalSpy encrypted(&client, &QSslSocket::encrypted);
    QSignalSpy disconnected(&client, &QSslSocket::disconnected);
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), listener.serverPort(), peerName);

    if (expectedError == QSslError::NoError) {
        QVERIFY(encrypted.wait(20000));
        QTRY_COMPARE_WITH_TIMEOUT(listener.encryptedCount(), 1, 20000);
        QVERIFY2(errors.isEmpty(), qPrintable(errorText()));
        QVERIFY(client.isEncrypted());
        const QSsl::SslProtocol protocol = client.sessionProtocol();
        QVERIFY2(protocol == QSsl::TlsV1_2 || protocol == QSsl::TlsV1_3,
                 qPrintable(QString::number(int(protocol))));
        QCOMPARE(client.peerCertificate(), m_certificate);

        // Bytes each way through the encrypted channel.
        QSslSocket* server = listener.socket();
        QVERIFY(server);
        QCOMPARE(client.write("ping\n"), qint64(5));
        QTRY_VERIFY_WITH_TIMEOUT(server->canReadLine(), 20000);
        QCOMPARE(server->readLine(), QByteArray("ping\n"));
        QCOMPARE(server->write("pong\n"), qint64(5));
        QTRY_VERIFY_WITH_TIMEOUT(client.canReadLine(), 20000);
        QCOMPARE(client.readLine(), QByteArray("pong\n"));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(disconnected.count() > 0
                                     || client.state() == QAbstractSocket::UnconnectedState,
                                 20000);
        QCOMPARE(encrypted.count(), 0);
        QVERIFY(!client.isEncrypted());
        QCOMPARE(client.error(), QAbstractSocket::SslHandshakeFailedError);
        bool found = false;
        for (const QSslError& e : qAsConst(errors))
            found = found || int(e.error()) == expectedError;
        QVERIFY2(found, qPrintable(errorText()));
        QCOMPARE(listener.encryptedCount(), 0);
    }
#endif
}

QTEST_MAIN(tst_TlsRuntime)
#include "tst_tlsruntime.moc"
