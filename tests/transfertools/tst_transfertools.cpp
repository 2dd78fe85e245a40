// The progress meter's rate on a clock the test moves, and the SHA-256 helper
// against known digests and Qt's.
#include "progressmeter.h"
#include "sha256.h"
#include "testdata.h"

#include <QtCore/QCryptographicHash>
#include <QtTest/QtTest>

namespace {
const qint64 MiB = 1024 * 1024;

// A meter whose clock and output the test holds.
struct MeterRig
{
    qint64 now = 0;
    QByteArray output;
    // Both callbacks hold the address of this rig, so it must not be copied or moved. The meter is
    // declared last because members are built in order and destroyed in reverse: the clock and the
    // output outlive it.
    ProgressMeter meter{QStringLiteral("upload"),
                        [this](const QByteArray& text) { output += text; },
                        [this] { return now; }};

    // The rate of the last line shown, in MiB/s.
    double lastRate() const
    {
        // A shown line starts with '\r', so the last piece is the newest line. Empty output still
        // splits into one empty piece, which matches nothing and gives -1.
        const QList<QByteArray> lines = output.split('\r');
        const QRegularExpression re(QStringLiteral("([0-9.]+) MiB/s"));
        const QRegularExpressionMatch m = re.match(QString::fromLatin1(lines.last()));
        return m.hasMatch() ? m.captured(1).toDouble() : -1.0;
    }
};
}

class tst_TransferTools : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void rateIsTheTransfersOwn_data();
    void rateIsTheTransfersOwn();
    void secondTransferStartsAfresh();
    void lineFormat_data();
    void lineFormat();
    void smallTransfersAreSilent();
    void knownDigests_data();
    void knownDigests();
    void piecesMatchQt_data();
    void piecesMatchQt();
};

// The rate must count the transfer's own time only: 50 MiB in 0.54 s is 92.59, shown as 92.6. With
// the 30 s of idling counted in, it would be about 1.6.
void tst_TransferTools::rateIsTheTransfersOwn_data()
{
    QTest::addColumn<qint64>("idleMs");
    QTest::addColumn<bool>("explicitBegin");
    QTest::addColumn<qint64>("durationMs");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<double>("rate");   // MiB/s, to one decimal
    QTest::newRow("30 s idle, begin, 50 MiB in 0.54 s") << qint64(30000) << true << qint64(540)
                                                        << 50 * MiB << 92.6;
    QTest::newRow("30 s idle, no begin, 50 MiB in 0.54 s") << qint64(30000) << false << qint64(540)
                                                           << 50 * MiB << 92.6;
    QTest::newRow("no idle, 8 MiB in 2 s") << qint64(0) << true << qint64(2000) << 8 * MiB << 4.0;
    QTest::newRow("an hour idle, 2 MiB in 1 s") << qint64(3600000) << true << qint64(1000)
                                                << 2 * MiB << 2.0;
}

void tst_TransferTools::rateIsTheTransfersOwn()
{
    QFETCH(qint64, idleMs);
    QFETCH(bool, explicitBegin);
    QFETCH(qint64, durationMs);
    QFETCH(qint64, bytes);
    QFETCH(double, rate);
    MeterRig rig;
    rig.now = idleMs;
    if (explicitBegin)
        rig.meter.begin();
    else
        rig.meter.update(0, bytes);   // the first progress report starts the clock
    // Half the bytes in half the time give the same rate as the whole: 25 MiB in 270 ms is 92.6 as
    // well.
    rig.now += durationMs / 2;
    rig.meter.update(bytes / 2, bytes);
    QCOMPARE(rig.lastRate(), rate);
    // Set from the start rather than by adding another half, so that an odd duration would lose
    // nothing to the division.
    rig.now = idleMs + durationMs;
    rig.meter.update(bytes, bytes);
    QCOMPARE(rig.lastRate(), rate);
    rig.meter.finish();
    QVERIFY(rig.output.endsWith('\n'));
}

void tst_TransferTools::secondTransferStartsAfresh()
{
    MeterRig rig;
    rig.now = 1000;
    rig.meter.begin();
    rig.now += 1000;
    rig.meter.update(10 * MiB, 10 * MiB);
    QCOMPARE(rig.lastRate(), 10.0);
    rig.meter.finish();

    // Idle for a minute, then a transfer of 4 MiB in a quarter second.
    rig.now += 60000;
    // With no begin() after the finish() above, this report has to restart the clock: 4 MiB in 250
    // ms is 16 MiB/s, while the minute of idling would bring it down to about 0.1.
    rig.meter.update(0, 4 * MiB);
    rig.now += 250;
    rig.meter.update(4 * MiB, 4 * MiB);
    QCOMPARE(rig.lastRate(), 16.0);
    rig.meter.finish();
    // One line end for each finish() so far.
    QCOMPARE(rig.output.count('\n'), 2);

    // begin() during a shown transfer ends its line first.
    rig.meter.begin();
    rig.now += 100;
    rig.meter.update(3 * MiB, 4 * MiB);
    rig.meter.begin();
    QCOMPARE(rig.output.count('\n'), 3);
}

void tst_TransferTools::lineFormat_data()
{
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("elapsed");
    QTest::addColumn<QString>("line");
    // 5 MiB in 1000 ms is 5.0 MiB/s, at which the other 5 MiB take 1 s. The blanks at the end
    // belong to the line: after a '\r' they cover what a longer line left behind.
    QTest::newRow("half way") << 5 * MiB << 10 * MiB << qint64(1000)
                              << "download 5.0 / 10.0 MiB  5.0 MiB/s  1 s left   ";
    // With no time elapsed there is nothing to divide by: the rate is shown as 0.0 and the time
    // left as unknown.
    QTest::newRow("at once") << qint64(0) << 10 * MiB << qint64(0)
                             << "download 0.0 / 10.0 MiB  0.0 MiB/s  ? s left   ";
}

void tst_TransferTools::lineFormat()
{
    QFETCH(qint64, done);
    QFETCH(qint64, total);
    QFETCH(qint64, elapsed);
    QFETCH(QString, line);
    QCOMPARE(ProgressMeter::line(QStringLiteral("download"), done, total, elapsed), line);
}

void tst_TransferTools::smallTransfersAreSilent()
{
    MeterRig rig;
    rig.meter.begin();
    rig.now = 10;
    // A transfer of exactly Threshold bytes is still silent, and finish() writes no line end when
    // no line was shown.
    rig.meter.update(ProgressMeter::Threshold, ProgressMeter::Threshold);
    rig.meter.finish();
    QVERIFY(rig.output.isEmpty());
    // And at most one line per interval while a large one runs.
    rig.meter.begin();
    for (int i = 1; i <= 10; ++i) {
        // A quarter of the interval is 50 ms, so the ten reports cover 500 ms. The first is shown
        // at once, and then each one that comes a full interval after the last shown.
        rig.now += ProgressMeter::Interval / 4;
        rig.meter.update(i * MiB, 20 * MiB);
    }
    QCOMPARE(rig.output.count('\r'), 3);   // at 50, 250 and 450 ms
}

void tst_TransferTools::knownDigests_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("digest");
    // No bytes at all: the loop over single bytes in knownDigests() never calls addData(), and the
    // digest must still be right.
    QTest::newRow("empty") << QByteArray()
                           << "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    QTest::newRow("abc") << QByteArray("abc")
                         << "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    // 56 bytes, the shortest length whose padding needs a second block: one marker byte and the
    // 8-byte length make 65, one more than the 64 of a block.
    QTest::newRow("two blocks")
        << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
        << "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
}

void tst_TransferTools::knownDigests()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, digest);
    QCOMPARE(Sha256::hex(data), digest);
    // Fed one byte at a time, the hash has to keep an unfinished block from call to call.
    Sha256 hash;
    for (char c : data)
        hash.addData(&c, 1);
    QCOMPARE(hash.hexResult(), digest);
    // The result starts the hash over.
    hash.addData(data);
    QCOMPARE(hash.hexResult(), digest);
}

void tst_TransferTools::piecesMatchQt_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("piece");
    // Each piece is 128 whole blocks of 64 bytes, so no call ends inside a block.
    QTest::newRow("1 MiB in 8192-byte pieces") << 1024 * 1024 << 8192;
    // 196625 bytes in pieces of 1000, which is 15 blocks and 40 bytes: calls keep ending at other
    // places within a block, and the last piece is 625 bytes.
    QTest::newRow("odd size in odd pieces") << 3 * 65536 + 17 << 1000;
    QTest::newRow("one piece") << 5 * 1024 * 1024 + 3 << 5 * 1024 * 1024 + 3;
}

void tst_TransferTools::piecesMatchQt()
{
    QFETCH(int, size);
    QFETCH(int, piece);
    const QByteArray data = TestData::pattern(size, 7);
    Sha256 hash;
    for (int at = 0; at < size; at += piece)
        hash.addData(data.constData() + at, qMin(piece, size - at));
    const QString digest = hash.hexResult();
    // Compared with the test helper and with Qt directly, so that a mistake in the helper cannot
    // hide one in the hash.
    QCOMPARE(digest, TestData::sha256(data));
    QCOMPARE(digest, QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex()));
}

QTEST_GUILESS_MAIN(tst_TransferTools)
#include "tst_transfertools.moc"
