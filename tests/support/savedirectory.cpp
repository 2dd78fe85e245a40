/*
 * Lists save directories and puts them into awkward states: names already taken, or no write
 * permission. After makeReadOnly() reports Guarded, makeWritable() has to be called before files
 * can be created or removed there again.
 */
#include "savedirectory.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>

namespace SaveDirectory {

QStringList entries(const QString& path)
{
    return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                QDir::Name);
}

int takeNamesAhead(const QString& dir, const QString& stem, const QByteArray& marker, int aheadMs)
{
    int taken = 0;
    QDateTime next = QDateTime::currentDateTime();
    QElapsedTimer spent;
    spent.start();
    // The goal moves with the clock. At half a millisecond per file, 3000 ms ahead takes about
    // 6000 files and three seconds.
    while (next < QDateTime::currentDateTime().addMSecs(aheadMs)) {
        if (spent.hasExpired(20000))
            return -1;
        QFile file(QStringLiteral("%1/%2-%3-1.bin").arg(dir, stem, next.toString("yyyyMMdd-HHmmss-zzz")));
        // NewOnly makes an existing file a failure instead of overwriting it.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(marker) != marker.size())
            return 0;
        next = next.addMSecs(1);
        ++taken;
    }
    return taken;
}

ReadOnly makeReadOnly(const QString& dir)
{
    if (!QFile::setPermissions(dir, QFile::ReadOwner | QFile::ExeOwner))
        return ReadOnly::Failed;
    // Permission bits do not bind root, so only creating a file shows whether the directory is
    // guarded.
    QFile probe(dir + QStringLiteral("/probe"));
    if (probe.open(QIODevice::WriteOnly)) {
        probe.remove();
        makeWritable(dir);
        return ReadOnly::Unguarded;
    }
    return ReadOnly::Guarded;
}

void makeWritable(const QString& dir)
{
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace SaveDirectory
