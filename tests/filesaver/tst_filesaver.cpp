// FileSaver on real directories: names that try to leave the directory,
// names that are taken, and writes that fail half way.
#include "filesaver.h"
#include "savedirectory.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>
#endif

namespace {
// One fixed instant for the saves, so that file names are known in advance. The milliseconds are
// 89, which shows that the stamp pads them to three digits.
const QDateTime kWhen(QDate(2026, 3, 4), QTime(5, 6, 7, 89));
// kWhen as it appears in file names: date, time and milliseconds joined by dashes. The two must
// change together, and noFreeName() also spells out the stamp one millisecond later.
const QString kStamp = QStringLiteral("20260304-050607-089");

// Test data that depends on the size alone. i * 7 by itself would repeat every 256 bytes; the i /
// 251 term shifts it, so byte 0 is 0 but byte 256 is 1 (1792 + 1, modulo 256). A block written
// twice or left out therefore shows up in a comparison.
QByteArray bytes(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char(i * 7 + i / 251);
    return data;
}

// An unreadable file gives a marker text instead of an empty array, so a missing file cannot pass
// for an empty one.
QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Creates or truncates the file; its directory must exist. Empty data counts as success, because
// write() then returns 0, which equals the size.
bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

using SaveDirectory::entries;

#ifdef Q_OS_UNIX
// Limits the size of the files this process writes; a write past it fails
// with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit
{
public:
    // The limit and the signal handler belong to the whole process, so an instance should live
    // just around the write under test.
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_ok = ::getrlimit(RLIMIT_FSIZE, &m_saved) == 0;
        // Ignored before the limit drops: with the default action, a write past the limit would
        // end the test program.
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        // Copied from the saved limits so that the hard limit stays as it was. An unprivileged
        // process may raise its soft limit again only up to the hard one, and the destructor
        // relies on that.
        struct rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        m_ok = m_ok && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    // Undone in reverse order: the limit goes up before the old handler returns, so a low limit
    // never meets the default action.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_handler);
    }
    // To be checked before the write: without the limit the write would succeed and the test would
    // fail for the wrong reason.
    bool isActive() const { return m_ok; }

private:
    struct rlimit m_saved = {};
    void (*m_handler)(int) = nullptr;
    bool m_ok = false;
};
#endif
}

class tst_FileSaver : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void safeName_data();
    void safeName();
    void staysInsideTheDirectory_data();
    void staysInsideTheDirectory();
    void takenNamesAreSkipped_data();
    void takenNamesAreSkipped();
    void twoSaversAtTheSameInstant();
    void noFreeName();
    void failedWriteLeavesNothing_data();
    void failedWriteLeavesNothing();
    void prepare();
    void disabled();
};

void tst_FileSaver::safeName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("safe");
    QTest::newRow("plain") << "alice" << "alice";
    QTest::newRow("dash, underscore, digits") << "bob_2-x" << "bob_2-x";
    QTest::newRow("parent directory") << "../evil" << "evil";
    QTest::newRow("only dots") << ".." << "client";
    QTest::newRow("slash") << "a/b" << "ab";
    QTest::newRow("backslash") << "a\\b" << "ab";
    QTest::newRow("absolute path") << "/etc/passwd" << "etcpasswd";
    QTest::newRow("drive letter") << "C:\\Windows" << "CWindows";
    QTest::newRow("space and dot") << "odd name.bin" << "oddnamebin";
    QTest::newRow("not ASCII") << QStringLiteral("s") + QChar(0xe9) + QStringLiteral("ance") << "sance";
    QTest::newRow("leading dash") << "-rf" << "rf";
    QTest::newRow("only dashes") << "--" << "client";
    QTest::newRow("dash after dropped characters") << "./-x-y" << "x-y";
    QTest::newRow("empty") << "" << "client";
    QTest::newRow("cut to 64") << QString(100, QLatin1Char('n')) << QString(64, QLatin1Char('n'));
    QTest::newRow("cut after cleaning") << "/" + QString(70, QLatin1Char('m')) << QString(64, QLatin1Char('m'));
}

void tst_FileSaver::safeName()
{
    QFETCH(QString, name);
    QFETCH(QString, safe);
    QCOMPARE(FileSaver::safeName(name), safe);
}

// Expected file names are the cleaned name, the stamp and the counter, which is 1 in a directory
// where that name is free.
void tst_FileSaver::staysInsideTheDirectory_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("fileName");
    QTest::newRow("plain") << "alice" << "alice-" + kStamp + "-1.bin";
    QTest::newRow("../") << "../evil" << "evil-" + kStamp + "-1.bin";
    QTest::newRow("../../..") << "../../.." << "client-" + kStamp + "-1.bin";
    QTest::newRow("/") << "sub/dir" << "subdir-" + kStamp + "-1.bin";
    QTest::newRow("absolute") << "/tmp/x" << "tmpx-" + kStamp + "-1.bin";
    QTest::newRow("\\") << "..\\..\\win" << "win-" + kStamp + "-1.bin";
}

void tst_FileSaver::staysInsideTheDirectory()
{
    QFETCH(QString, name);
    QFETCH(QString, fileName);
    // The save directory is one level below the temporary one, so a file that escaped through
    // "../" would land in root and be seen there.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString dir = root.filePath("save");
    // "sub" exists beforehand: a save that kept the slash of "sub/dir" would find a place to write
    // to.
    QVERIFY(QDir(root.path()).mkpath("save/sub"));

    FileSaver saver(dir);
    QVERIFY(saver.prepare());
    const QByteArray data = bytes(5000);
    const QString path = saver.save(name, data, kWhen);
    QCOMPARE(saver.error(), FileSaver::NoError);
    QCOMPARE(path, QDir(dir).absoluteFilePath(fileName));
    QCOMPARE(contents(path), data);
    // Nothing anywhere else: not beside the directory, not below it.
    QCOMPARE(entries(root.path()), QStringList{"save"});
    // The comparison depends on order, and "sub" does not sort to the same place in each row:
    // after "alice-...", but before "subdir-...".
    QStringList expected{fileName, "sub"};
    expected.sort();
    QCOMPARE(entries(dir), expected);
    QCOMPARE(entries(dir + "/sub"), QStringList());
}

void tst_FileSaver::takenNamesAreSkipped_data()
{
    QTest::addColumn<QString>("taken");   // what is at <name>-<stamp>-1.bin already
    QTest::newRow("a file") << "file";
    QTest::newRow("an empty file") << "empty";
    QTest::newRow("a directory") << "directory";
#ifdef Q_OS_UNIX
    QTest::newRow("a link to a file outside") << "link";
    // QFileInfo::exists() follows links and reports false for this one, although the name is
    // taken.
    QTest::newRow("a link to nothing") << "dangling";
#endif
}

void tst_FileSaver::takenNamesAreSkipped()
{
    QFETCH(QString, taken);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString dir = root.filePath("save");
    QVERIFY(QDir().mkpath(dir));
    const QString first = dir + "/alice-" + kStamp + "-1.bin";
    const QString outside = root.filePath("outside.txt");
    const QByteArray old("a file that must survive");
    if (taken == "file")
        QVERIFY(writeFile(first, old));
    else if (taken == "empty")
        QVERIFY(writeFile(first, QByteArray()));
    else if (taken == "directory")
        QVERIFY(QDir().mkpath(first));
    else if (taken == "link") {
        QVERIFY(writeFile(outside, old));
        QVERIFY(QFile::link(outside, first));
    } else {
        // The target is not created, so a save that wrote through the link would make outside.txt
        // appear.
        QVERIFY(QFile::link(outside, first));
    }

    FileSaver saver(dir);
    QVERIFY(saver.prepare());
    const QByteArray data = bytes(70000);
    const QString path = saver.save("alice", data, kWhen);
    QCOMPARE(path, dir + "/alice-" + kStamp + "-2.bin");
    QCOMPARE(contents(path), data);

    // Whatever held the first name must be as it was, and for the links that includes the target
    // outside the directory.
    if (taken == "file")
        QCOMPARE(contents(first), old);
    else if (taken == "empty")
        QCOMPARE(QFileInfo(first).size(), qint64(0));
    else if (taken == "directory")
        QVERIFY(QFileInfo(first).isDir());
    else if (taken == "link")
        QCOMPARE(contents(outside), old);
    else
        QVERIFY(!QFileInfo::exists(outside));
    // The entry that was there and the new file; a temporary file left behind would make three.
    QCOMPARE(entries(dir).size(), 2);
    QCOMPARE(entries(root.path()), taken == "link" ? (QStringList{"outside.txt", "save"}) : QStringList{"save"});
}

void tst_FileSaver::twoSaversAtTheSameInstant()
{
    // Two programs saving into one directory count from 1 each.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    FileSaver one(dir.path());
    FileSaver two(dir.path());
    QVERIFY(one.prepare() && two.prepare());
    const QByteArray a = bytes(3000);
    const QByteArray b = bytes(4000);
    // The third save must give 3 whether saver one goes on counting at 2 or starts again at 1,
    // since both names are taken by then.
    const QString first = one.save("alice", a, kWhen);
    const QString second = two.save("alice", b, kWhen);
    const QString third = one.save("alice", a, kWhen);
    QCOMPARE(first, dir.filePath("alice-" + kStamp + "-1.bin"));
    QCOMPARE(second, dir.filePath("alice-" + kStamp + "-2.bin"));
    QCOMPARE(third, dir.filePath("alice-" + kStamp + "-3.bin"));
    QCOMPARE(contents(first), a);
    QCOMPARE(contents(second), b);
    QCOMPARE(contents(third), a);
    QCOMPARE(entries(dir.path()).size(), 3);
}

void tst_FileSaver::noFreeName()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Occupies each number that save() may try for this instant, from 1 to MaxAttempts.
    for (int n = 1; n <= FileSaver::MaxAttempts; ++n)
        QVERIFY(writeFile(dir.filePath(QStringLiteral("bob-%1-%2.bin").arg(kStamp).arg(n)), "x"));
    FileSaver saver(dir.path());
    QVERIFY(saver.prepare());
    QCOMPARE(saver.save("bob", bytes(10), kWhen), QString());
    QCOMPARE(saver.error(), FileSaver::NoFreeNameError);
    // No single file is at fault here, so the error names the directory.
    QCOMPARE(saver.errorPath(), QDir(dir.path()).absolutePath());
    QCOMPARE(entries(dir.path()).size(), FileSaver::MaxAttempts);
    QCOMPARE(contents(dir.filePath("bob-" + kStamp + "-1.bin")), QByteArray("x"));
    // The next instant has names free again.
    const QString path = saver.save("bob", bytes(10), kWhen.addMSecs(1));
    // Just the part before the counter is compared: the saver may go on counting or start from 1
    // again.
    QVERIFY2(path.startsWith(dir.filePath("bob-20260304-050607-090-")), qPrintable(path));
    QCOMPARE(saver.error(), FileSaver::NoError);
}

void tst_FileSaver::failedWriteLeavesNothing_data()
{
    QTest::addColumn<QString>("cause");
    // The error travels as int, a type QTest knows without registering the enum.
    QTest::addColumn<int>("error");
    QTest::newRow("read-only directory") << "read-only" << int(FileSaver::CreateError);
#ifdef Q_OS_UNIX
    QTest::newRow("file size limit half way") << "size limit" << int(FileSaver::WriteError);
#endif
    QTest::newRow("directory gone") << "gone" << int(FileSaver::CreateError);
}

// The saver is prepared before the cause is set up, so the failure has to come out of save() and
// not out of prepare().
void tst_FileSaver::failedWriteLeavesNothing()
{
    QFETCH(QString, cause);
    QFETCH(int, error);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString dir = root.filePath("save");
    FileSaver saver(dir);
    QVERIFY(saver.prepare());
    const QByteArray data = bytes(1024 * 1024);
    const QString expected = dir + "/carol-" + kStamp + "-1.bin";

    QString path;
    if (cause == "read-only") {
        const SaveDirectory::ReadOnly readOnly = SaveDirectory::makeReadOnly(dir);
        QVERIFY(readOnly != SaveDirectory::ReadOnly::Failed);
        if (readOnly == SaveDirectory::ReadOnly::Unguarded)
            QSKIP("a directory without write permission takes files here (root; Windows, where the read-only attribute does not guard a directory)");
        path = saver.save("carol", data, kWhen);
        // Restored before the checks below, since a failed check leaves the function at once and
        // the temporary directory must still be removable.
        SaveDirectory::makeWritable(dir);
    } else if (cause == "gone") {
        QVERIFY(QDir(dir).removeRecursively());
        path = saver.save("carol", data, kWhen);
    } else {
#ifdef Q_OS_UNIX
        // The temporary file takes 64 KiB of the megabyte, then the write fails.
        FileSizeLimit limit(64 * 1024);
        QVERIFY(limit.isActive());
        path = saver.save("carol", data, kWhen);
#endif
    }
    QCOMPARE(path, QString());
    QCOMPARE(int(saver.error()), error);
    QCOMPARE(saver.errorPath(), expected);
    QVERIFY(!saver.errorString().isEmpty());
    // Neither the final name nor a temporary file is left behind.
    QVERIFY(!QFileInfo::exists(expected));
    QCOMPARE(entries(dir), QStringList());
    // In the "gone" row root stays empty: save() must not create the directory anew. That is left
    // to the prepare() call below.
    QCOMPARE(entries(root.path()), cause == "gone" ? QStringList() : QStringList{"save"});

    // The same saver works again once the cause is gone.
    QVERIFY(saver.prepare());
    path = saver.save("carol", data, kWhen);
    QVERIFY2(!path.isEmpty(), qPrintable(saver.errorString()));
    QCOMPARE(contents(path), data);
}

void tst_FileSaver::prepare()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // The working directory belongs to the whole process. It is put back before the first check on
    // the saver, because a failing QVERIFY would return without restoring it.
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(root.path()));
    FileSaver saver(QStringLiteral("a/b/c"));
    const bool prepared = saver.prepare();
    QVERIFY(QDir::setCurrent(previous));
    QVERIFY(prepared);
    QVERIFY(QFileInfo(root.filePath("a/b/c")).isDir());
    // Absolute from here on: a later change of the working directory moves nothing.
    QCOMPARE(saver.directory(), QDir(root.filePath("a/b/c")).absolutePath());
    const QString path = saver.save("dave", bytes(10), kWhen);
    QCOMPARE(QFileInfo(path).absolutePath(), QDir(root.filePath("a/b/c")).absolutePath());

    // A file where the directory should be.
    QVERIFY(writeFile(root.filePath("file"), "x"));
    // A plain file stands where a parent directory is needed, so the path cannot be created.
    FileSaver blocked(root.filePath("file/sub"));
    QVERIFY(!blocked.prepare());
    QCOMPARE(blocked.error(), FileSaver::DirectoryError);
    QCOMPARE(blocked.errorPath(), root.filePath("file/sub"));
}

void tst_FileSaver::disabled()
{
    // Braces, because FileSaver saver(QString()) would declare a function. An empty directory
    // turns saving off, and prepare() must still report success.
    FileSaver saver{QString()};
    QVERIFY(!saver.isEnabled());
    QVERIFY(saver.prepare());
    QVERIFY(FileSaver(QStringLiteral("x")).isEnabled());
}

// Runs the tests under a QCoreApplication, without a display. The .moc file is included because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(tst_FileSaver)
#include "tst_filesaver.moc"
