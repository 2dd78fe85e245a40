// Writes completed uploads to files in one directory, never overwriting.
#ifndef UPLOADSTORE_H
#define UPLOADSTORE_H

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QString>

class UploadStore
{
public:
    explicit UploadStore(const QString& directory);

    bool isEnabled() const { return m_enabled; }
    // Creates the directory if needed.
    bool prepare(QString* error);
    // Saves the bytes to a new file and returns its absolute path, or an empty
    // text (with *error set) when that fails.
    QString save(const QString& clientName, const QByteArray& data, QString* error);

    // The client name as it may appear in a file name: only [A-Za-z0-9_-].
    static QString safeName(const QString& clientName);

private:
    bool m_enabled;
    QDir m_dir;
    quint64 m_counter = 0;
};

#endif // UPLOADSTORE_H
