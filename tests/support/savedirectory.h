// Setups for the tests of the programs' and FileSaver's save directories.
#ifndef SAVEDIRECTORY_H
#define SAVEDIRECTORY_H

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtTest/QTest>

namespace SaveDirectory {

// Every entry of the directory, by name, hidden ones and links included.
QStringList entries(const QString& path);

// The saved files are named <stem>-<yyyyMMdd-HHmmss-zzz>-<n>.bin after the
// time to the millisecond. Takes the first name (n = 1) of every millisecond
// from now until `aheadMs` ahead of the clock, each file holding `marker`.
// Returns how many names were taken, 0 when a file could not be created,
// and -1 when files are created too slowly here to keep ahead of the clock.
int takeNamesAhead(const QString& dir, const QString& stem, const QByteArray& marker,
                   int aheadMs = 3000);

// Takes the write permission from `dir`. Unguarded, with the permission
// given back, when the directory still takes new files (as root, or on
// Windows, where the read-only attribute does not guard a directory).
enum class ReadOnly { Guarded, Unguarded, Failed };
ReadOnly makeReadOnly(const QString& dir);
void makeWritable(const QString& dir);

} // namespace SaveDirectory

// The save-directory setups the programs' tests share, inside a test
// function: "existing" takes the file names ahead of the clock (their count
// in `takenNames`), "read-only" takes the write permission; each skips the
// test where this machine cannot make it.
#define ZQ_PREPARE_SAVE_DIRECTORY(setup, dir, stem, marker, takenNames)                          \
    do {                                                                                        \
        if ((setup) == QLatin1String("existing")) {                                             \
            (takenNames) = SaveDirectory::takeNamesAhead((dir), (stem), (marker));              \
            if ((takenNames) < 0)                                                               \
                QSKIP("files are created too slowly here to keep ahead of the clock");          \
            QVERIFY((takenNames) > 0);                                                          \
        } else if ((setup) == QLatin1String("read-only")) {                                     \
            const SaveDirectory::ReadOnly readOnly = SaveDirectory::makeReadOnly(dir);          \
            QVERIFY(readOnly != SaveDirectory::ReadOnly::Failed);                               \
            if (readOnly == SaveDirectory::ReadOnly::Unguarded)                                 \
                QSKIP("a directory without write permission takes files here (root; Windows, " \
                      "where the read-only attribute does not guard a directory)");             \
        }                                                                                       \
    } while (false)

#endif // SAVEDIRECTORY_H
