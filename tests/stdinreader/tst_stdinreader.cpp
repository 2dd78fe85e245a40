// StdinLineReader reading the test's own standard input, replaced for each
// case by a regular file, a pipe or /dev/null: the line limit holds to the
// byte however the reads split the input, and every kind of input is read
// to its end.
#include "stdinlinereader.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <fcntl.h>
#include <unistd.h>

namespace {
const int kLimit = 1000;

// Descriptor 0 is `source` for the lifetime of this object.
class StdinReplacement
{
public:
    explicit StdinReplacement(int source)
    {
        m_saved = ::dup(STDIN_FILENO);
        m_ok = m_saved >= 0 && source >= 0 && ::dup2(source, STDIN_FILENO) == STDIN_FILENO;
        if (source >= 0)
            ::close(source);
    }
    ~StdinReplacement()
    {
        if (m_saved >= 0) {
            ::dup2(m_saved, STDIN_FILENO);
            ::close(m_saved);
        }
    }
    bool ok() const { return m_ok; }

private:
    int m_saved = -1;
    bool m_ok = false;
};

// A descriptor from which `bytes` can be read to their end.
int inputOf(const QString& kind, const QByteArray& bytes, const QTemporaryDir& dir)
{
    if (kind == "null")
        return ::open("/dev/null", O_RDONLY);
    if (kind == "file") {
        QFile file(dir.filePath("input"));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return -1;
        file.close();
        return ::open(QFile::encodeName(file.fileName()).constData(), O_RDONLY);
    }
    // A pipe holds 64 KiB: the cases given one are smaller.
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    const ssize_t written = ::write(fds[1], bytes.constData(), size_t(bytes.size()));
    ::close(fds[1]);
    if (written != bytes.size()) {
        ::close(fds[0]);
        return -1;
    }
    return fds[0];
}
}

class tst_StdinReader : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void readToTheEnd_data();
    void readToTheEnd();
};

void tst_StdinReader::readToTheEnd_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("limit");   // 0: the reader's default
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::addColumn<int>("tooLong");

    const QByteArray at(kLimit, 'a');
    const QByteArray over(kLimit + 1, 'b');
    for (const QString& kind : QStringList{QStringLiteral("file"), QStringLiteral("pipe")}) {
        const QByteArray k = kind.toUtf8() + ": ";
        QTest::newRow(k + "lines, the last without newline")
            << kind << kLimit << QByteArray("one\r\ntwo\n\nthree") << QList<QByteArray>{"one", "two", "", "three"} << 0;
        QTest::newRow(k + "a line at the limit") << kind << kLimit << at + "\nnext\n"
                                                 << QList<QByteArray>{at, "next"} << 0;
        QTest::newRow(k + "a line at the limit before \\r\\n") << kind << kLimit << at + "\r\nnext"
                                                              << QList<QByteArray>{at, "next"} << 0;
        QTest::newRow(k + "a line one byte over, in one read") << kind << kLimit << "x\n" + over + "\nnext\n"
                                                              << QList<QByteArray>{"x", "next"} << 1;
        QTest::newRow(k + "a line one byte over before \\r\\n") << kind << kLimit << over + "\r\nnext"
                                                               << QList<QByteArray>{"next"} << 1;
        QTest::newRow(k + "two lines over, each reported") << kind << kLimit << over + "\n" + over + "\nnext"
                                                          << QList<QByteArray>{"next"} << 2;
        QTest::newRow(k + "the last line at the limit, ending in \\r") << kind << kLimit << "x\n" + at + "\r"
                                                                      << QList<QByteArray>{"x", at} << 0;
        QTest::newRow(k + "the last line one byte over") << kind << kLimit << "x\n" + over
                                                        << QList<QByteArray>{"x"} << 1;
    }
    // Far longer than one read and than the limit: dropped while it comes.
    QTest::newRow("file: a line over many reads") << "file" << kLimit
                                                  << QByteArray(300 * 1024, 'c') + "\nnext\n"
                                                  << QList<QByteArray>{"next"} << 1;
    QTest::newRow("file: a long line under the default limit") << "file" << 0
                                                               << QByteArray(300 * 1024, 'd') + "\nnext"
                                                               << QList<QByteArray>{QByteArray(300 * 1024, 'd'), "next"}
                                                               << 0;
    QTest::newRow("/dev/null") << "null" << kLimit << QByteArray() << QList<QByteArray>() << 0;
    QTest::newRow("an empty file") << "file" << kLimit << QByteArray() << QList<QByteArray>() << 0;
}

void tst_StdinReader::readToTheEnd()
{
    QFETCH(QString, kind);
    QFETCH(int, limit);
    QFETCH(QByteArray, input);
    QFETCH(QList<QByteArray>, lines);
    QFETCH(int, tooLong);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    StdinReplacement replacement(inputOf(kind, input, dir));
    QVERIFY(replacement.ok());

    StdinLineReader reader(nullptr, limit);
    QList<QByteArray> received;
    int dropped = 0;
    bool ended = false;
    connect(&reader, &StdinLineReader::lineReceived, [&](const QByteArray& line) {
        QVERIFY(!ended);
        received << line;
    });
    connect(&reader, &StdinLineReader::lineTooLong, [&]() { ++dropped; });
    connect(&reader, &StdinLineReader::endOfInput, [&]() { ended = true; });
    reader.start();
    QTRY_VERIFY_WITH_TIMEOUT(ended, 10000);
    reader.stop();

    QCOMPARE(received.size(), lines.size());
    for (int i = 0; i < lines.size(); ++i)
        QVERIFY2(received.at(i) == lines.at(i),
                 qPrintable(QStringLiteral("line %1: %2 bytes, expected %3").arg(i).arg(received.at(i).size())
                                .arg(lines.at(i).size())));
    QCOMPARE(dropped, tooLong);
}

QTEST_GUILESS_MAIN(tst_StdinReader)
#include "tst_stdinreader.moc"
