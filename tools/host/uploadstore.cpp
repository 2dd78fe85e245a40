/*
 * Each save builds a name from the filtered client name, the local time and a running counter,
 * then creates that file exclusively. A taken name leads to another try with the next counter
 * value, while other errors end the save with a message. Call prepare first, since it creates the
 * directory and fixes its absolute path.
 */
#include "uploadstore.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>

namespace {
const int kMaxNameLength = 64;
const int kMaxAttempts = 1000;
}

UploadStore::UploadStore(const QString& directory)
    : m_enabled(!directory.isEmpty())
    , m_dir(directory)
{
}

bool UploadStore::prepare(QString* error)
{
    if (!isEnabled())
        return true;
    if (!m_dir.mkpath(QStringLiteral("."))) {
        *error = QStringLiteral("cannot create directory %1").arg(m_dir.path());
        return false;
    }
    // Later changes of the working directory no longer affect where files go.
    m_dir.makeAbsolute();
    return true;
}

QString UploadStore::safeName(const QString& clientName)
{
    QString name;
    for (const QChar c : clientName) {
        // The limit counts kept characters, not input ones. "../a b" gives "ab", and "../" leaves
        // nothing and becomes "client".
        if (name.size() >= kMaxNameLength)
            break;
        const ushort u = c.unicode();
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_'
            || u == '-')
            name.append(c);
    }
    return name.isEmpty() ? QStringLiteral("client") : name;
}

QString UploadStore::save(const QString& clientName, const QByteArray& data, QString* error)
{
    const QString stem = safeName(clientName) + QLatin1Char('-')
        + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        // The counter is never reset, so two saves in the same millisecond still differ, for
        // example by ending in -1.bin and -2.bin.
        const QString path = m_dir.filePath(QStringLiteral("%1-%2.bin").arg(stem).arg(++m_counter));
        QFile file(path);
        // NewOnly fails when the name exists: another writer's file is never replaced.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            if (file.exists())
                continue;
            *error = QStringLiteral("cannot create %1: %2").arg(path, file.errorString());
            return QString();
        }
        // Flushing here brings buffered write errors to light while the partial file can still be
        // removed.
        if (file.write(data) != data.size() || !file.flush()) {
            *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
            file.close();
            file.remove();
            return QString();
        }
        file.close();
        return path;
    }
    *error = QStringLiteral("no free file name in %1").arg(m_dir.path());
    return QString();
}
