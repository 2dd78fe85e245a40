#include "filesaver.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSaveFile>

FileSaver::FileSaver(const QString& directory)
    : m_enabled(!directory.isEmpty())
    , m_dir(directory)
{
}

// Returns false so that prepare() can record an error and leave in one statement; the other
// callers ignore the result.
bool FileSaver::fail(Error error, const QString& path, const QString& reason)
{
    m_error = error;
    m_errorPath = path;
    m_errorString = reason;
    return false;
}

bool FileSaver::prepare()
{
    m_error = NoError;
    if (!isEnabled())
        return true;
    if (!m_dir.mkpath(QStringLiteral(".")))
        return fail(DirectoryError, m_dir.path(), QString());
    // A later change of the working directory no longer moves the saves.
    m_dir.makeAbsolute();
    return true;
}

QString FileSaver::safeName(const QString& name)
{
    QString safe;
    for (const QChar c : name) {
        if (safe.size() >= MaxNameLength)
            break;
        const ushort u = c.unicode();
        // Never a leading '-': a program given the file name would take it
        // for an option.
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_'
            || (u == '-' && !safe.isEmpty()))
            safe.append(c);
    }
    return safe.isEmpty() ? QStringLiteral("client") : safe;
}

QString FileSaver::save(const QString& name, const QByteArray& data, const QDateTime& when)
{
    std::unique_ptr<QSaveFile> file = open(name, when);
    if (!file)
        return QString();
    if (file->write(data) != data.size()) {
        // Path and reason are read before discard() takes the file and destroys it.
        const QString path = file->fileName();
        const QString reason = file->errorString();
        discard(std::move(file));
        fail(WriteError, path, reason);
        return QString();
    }
    return commit(std::move(file));
}

std::unique_ptr<QSaveFile> FileSaver::open(const QString& name, const QDateTime& when)
{
    m_error = NoError;
    const QString stem = safeName(name) + QLatin1Char('-') + when.toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    for (int attempt = 0; attempt < MaxAttempts; ++attempt) {
        // The counter runs on across attempts and calls, so a number is not tried twice by one
        // saver.
        const QString path = m_dir.absoluteFilePath(QStringLiteral("%1-%2.bin").arg(stem).arg(++m_counter));
        // NewOnly fails when the name exists: another writer's file is never
        // replaced, and a symbolic link, even one that points nowhere, is
        // never followed.
        QFile placeholder(path);
        if (!placeholder.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            // Only a taken name is worth another number; other causes, such as a missing write
            // permission, end the loop. exists() follows links and is false for a dangling one,
            // hence isSymLink().
            const QFileInfo taken(path);
            if (taken.exists() || taken.isSymLink())
                continue;
            fail(CreateError, path, placeholder.errorString());
            return nullptr;
        }
        placeholder.close();

        auto file = std::make_unique<QSaveFile>(path);
        if (!file->open(QIODevice::WriteOnly)) {
            const QString reason = file->errorString();
            discard(std::move(file));
            fail(WriteError, path, reason);
            return nullptr;
        }
        return file;
    }
    fail(NoFreeNameError, m_dir.path(), QString());
    return nullptr;
}

QString FileSaver::commit(std::unique_ptr<QSaveFile> file)
{
    const QString path = file->fileName();
    if (!file->commit()) {
        const QString reason = file->errorString();
        discard(std::move(file));
        fail(WriteError, path, reason);
        return QString();
    }
    return path;
}

void FileSaver::discard(std::unique_ptr<QSaveFile> file)
{
    if (!file)
        return;
    const QString path = file->fileName();
    // A cancelled QSaveFile drops its temporary file but leaves the target alone, so the
    // placeholder needs its own removal.
    file->cancelWriting();
    file.reset();
    // The empty placeholder is ours: no other writer could take its name.
    QFile::remove(path);
}
