// The kit's example host (examples/kithost), in both of its builds, driven
// by the command-line client: a message echoed, an upload and an offer of
// a few MiB, compared byte for byte, and an orderly end when the client
// leaves.
//
// In this build the hosts are this build's. With ZQ_KIT_HOSTS set (name=path
// pairs separated by ';') the hosts are those programs instead, run by
// ZQ_KIT_RUNNER when it is set: the Windows kit's consumer test builds them
// from the unpacked zips and runs them under Wine against this program.
#include "jsonlineprocess.h"
#include "testdata.h"
#include "testports.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

namespace {
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A path a Windows program reported: Wine's drive Z: is the Unix root.
QByteArray readFile(QString path)
{
    if (path.size() > 2 && path.at(1) == QLatin1Char(':') && path.at(0).toUpper() == QLatin1Char('Z'))
        path = path.mid(2).replace(QLatin1Char('\\'), QLatin1Char('/'));
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
}

class tst_KitHost : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void messageUploadOffer_data();
    void messageUploadOffer();
};

void tst_KitHost::messageUploadOffer_data()
{
    QTest::addColumn<QStringList>("host");
    const QString given = qEnvironmentVariable("ZQ_KIT_HOSTS");
    if (given.isEmpty()) {
        QTest::newRow("linked") << QStringList{QStringLiteral(ZQ_KIT_HOST_LINKED)};
        QTest::newRow("loaded at run time") << QStringList{QStringLiteral(ZQ_KIT_HOST_LOADED)};
        return;
    }
    const QString runner = qEnvironmentVariable("ZQ_KIT_RUNNER");
    for (const QString& pair : given.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const int equals = pair.indexOf(QLatin1Char('='));
        QVERIFY2(equals > 0, qPrintable("ZQ_KIT_HOSTS: not name=path: " + pair));
        QStringList command;
        if (!runner.isEmpty())
            command << runner;
        command << pair.mid(equals + 1);
        QTest::newRow(qPrintable(pair.left(equals))) << command;
    }
}

void tst_KitHost::messageUploadOffer()
{
    QFETCH(QStringList, host);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const quint16 port = TestPorts::freePort();

    JsonLineProcess kitHost;
    // This build's loading host finds the library on the library path (a
    // run path would not do under ASan, whose dlopen() interceptor is the
    // caller dlopen() sees); Windows finds it beside the program or on PATH.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (qEnvironmentVariableIsEmpty("ZQ_KIT_HOSTS")) {
        const QString path = environment.value(QStringLiteral("LD_LIBRARY_PATH"));
        environment.insert(QStringLiteral("LD_LIBRARY_PATH"),
                           QStringLiteral(ZQ_LIBRARY_DIR) + (path.isEmpty() ? QString() : ":" + path));
    }
    kitHost.process().setProcessEnvironment(environment);
    QVERIFY(kitHost.start(host.first(), host.mid(1) + QStringList{QString::number(port), dir.path()}));
    QVERIFY2(!kitHost.next(JsonLineProcess::event("started"), 30000).isEmpty(), qPrintable(kitHost.errorText()));

    JsonLineProcess alice;
    QVERIFY(alice.start(QStringLiteral(ZQ_CLIENT_PATH),
                        {"--host", "127.0.0.1", "--port", QString::number(port), "--name", "alice",
                         "--save-dir", dir.filePath("client")}));
    QVERIFY(!alice.next(JsonLineProcess::event("connected")).isEmpty());
    QVERIFY(!kitHost.next(JsonLineProcess::event("online", "alice")).isEmpty());

    // A message, and its echo.
    const QJsonObject hello{{"text", "hello kit"}, {"n", 7}};
    alice.send({{"cmd", "send"}, {"body", hello}});
    QCOMPARE(kitHost.next(JsonLineProcess::event("message", "alice")).value("body").toObject(), hello);
    QCOMPARE(alice.next(JsonLineProcess::event("message")).value("body").toObject(),
             (QJsonObject{{"echo", hello}}));

    // An upload, saved by the host.
    const QByteArray up = TestData::pattern(3 * 1024 * 1024 + 17, 5);
    QVERIFY(writeFile(dir.filePath("up.bin"), up));
    alice.send({{"cmd", "upload"}, {"file", dir.filePath("up.bin")}, {"body", QJsonObject{{"label", "photos"}}}});
    const QJsonObject received = kitHost.next(JsonLineProcess::event("data_received", "alice"), 60000);
    QCOMPARE(received.value("size").toInt(-1), up.size());
    QVERIFY(readFile(received.value("file").toString()) == up);
    QCOMPARE(alice.next(JsonLineProcess::event("upload_done"), 30000).value("size").toInt(-1), up.size());

    // An offer the client asked for, fetched by the client.
    const QByteArray down = TestData::pattern(2 * 1024 * 1024 + 999, 6);
    QVERIFY(writeFile(dir.filePath("down.bin"), down));
    alice.send({{"cmd", "send"}, {"body", QJsonObject{{"want", "down.bin"}}}});
    QCOMPARE(kitHost.next(JsonLineProcess::event("offered")).value("body").toObject().value("data_size").toInt(-1),
             down.size());
    const QJsonObject fetched = alice.next(JsonLineProcess::event("data_received"), 60000);
    QCOMPARE(fetched.value("size").toInt(-1), down.size());
    QCOMPARE(fetched.value("body").toObject().value("label").toString(), QString("down.bin"));
    QVERIFY(readFile(fetched.value("file").toString()) == down);
    QVERIFY(!kitHost.next(JsonLineProcess::event("data_send_end"), 30000).isEmpty());

    // The host's view of all this, read from the library through its header
    // (a cross-module dynamic_cast, which a Windows host also does).
    alice.send({{"cmd", "send"}, {"body", QJsonObject{{"stats", 1}}}});
    const QJsonObject stats = kitHost.next(JsonLineProcess::event("stats")).value("stats").toObject();
    QCOMPARE(stats.value("clients_online").toInt(-1), 1);
    QCOMPARE(stats.value("claims_accepted").toInt(-1), 1);
    QCOMPARE(stats.value("uploads_completed").toInt(-1), 1);
    QCOMPARE(stats.value("upload_received_bytes").toInt(-1), up.size());
    QCOMPARE(stats.value("offers_completed").toInt(-1), 1);
    QCOMPARE(stats.value("offer_sent_bytes").toInt(-1), down.size());

    // The client leaves; the host frees the server and ends.
    alice.send({{"cmd", "quit"}});
    QVERIFY(alice.waitForFinished(30000));
    QVERIFY(!kitHost.next(JsonLineProcess::event("offline", "alice"), 30000).isEmpty());
    QVERIFY(kitHost.waitForFinished(30000));
    QCOMPARE(kitHost.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(kitHost.process().exitCode(), 0);
    QCOMPARE(kitHost.count(JsonLineProcess::event("error")), 0);
    QCOMPARE(kitHost.badLines(), QList<QByteArray>());
    QCOMPARE(alice.badLines(), QList<QByteArray>());
}

QTEST_GUILESS_MAIN(tst_KitHost)
#include "tst_kithost.moc"
