// Writes received data to new files in one directory; both programs save
// through it.
//
// A file is named <name>-<yyyyMMdd-HHmmss-zzz>-<n>.bin, where <name> is the
// given name reduced to [A-Za-z0-9_-] without a leading '-', so no name can
// reach outside the directory or read as an option, and <n> counts up until a
// name is free.
//
// An existing file is never replaced, and nobody sees a partly written file
// under its final name. The final name is taken first by creating it empty
// with NewOnly: that is one atomic step, so two savers (in this program or
// another) can never pick the same name, and no test-then-open gap lets a
// file appear in between. The bytes then go to a QSaveFile of that name,
// that is to a temporary file beside it, and commit() renames it over the
// empty placeholder, which is ours. On any failure the temporary file is
// discarded and the placeholder removed.
#ifndef FILESAVER_H
#define FILESAVER_H

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QString>

#include <memory>

class QSaveFile;

class FileSaver
{
public:
    enum Error {
        NoError,
        DirectoryError,   // the directory cannot be created
        CreateError,      // the final name cannot be taken
        WriteError,       // the bytes cannot be written or committed
        NoFreeNameError   // MaxAttempts names were all taken
    };
    enum : int { MaxNameLength = 64, MaxAttempts = 1000 };

    // An empty directory disables saving.
    explicit FileSaver(const QString& directory);

    bool isEnabled() const { return m_enabled; }
    // Creates the directory if needed and makes its path absolute.
    bool prepare();
    // Saves the bytes to a new file and returns its absolute path, or an
    // empty text when that fails (see error()). `when` is the time in the
    // file name.
    QString save(const QString& name, const QByteArray& data,
                 const QDateTime& when = QDateTime::currentDateTime());

    // The same in steps, for bytes that arrive over time: open() takes a new
    // name as save() does and returns a QSaveFile open on it (null on failure,
    // see error()); write to it, then commit() it for its path (empty on
    // failure) or discard() it. Either way the placeholder does not outlive a
    // failure, and nothing appears under the name until commit().
    std::unique_ptr<QSaveFile> open(const QString& name,
                                    const QDateTime& when = QDateTime::currentDateTime());
    QString commit(std::unique_ptr<QSaveFile> file);
    void discard(std::unique_ptr<QSaveFile> file);

    Error error() const { return m_error; }
    // The file or directory that the last failure concerns.
    QString errorPath() const { return m_errorPath; }
    // The system's reason for the last failure; empty where there is none.
    QString errorString() const { return m_errorString; }
    QString directory() const { return m_dir.path(); }

    // The name as it may appear in a file name: only [A-Za-z0-9_-], never a
    // '-' first, at most MaxNameLength characters, "client" when nothing is
    // left.
    static QString safeName(const QString& name);

private:
    bool fail(Error error, const QString& path, const QString& reason);

    bool m_enabled;
    QDir m_dir;
    quint64 m_counter = 0;
    Error m_error = NoError;
    QString m_errorPath;
    QString m_errorString;
};

#endif // FILESAVER_H
