// An offer on its way to disk: the bytes go to a file of the FileSaver and
// through the SHA-256 as they arrive. A file that cannot take them does not
// end the transfer: the bytes are still counted and hashed, and the failure
// is reported with the offer once it is complete.
#ifndef SAVINGSINK_H
#define SAVINGSINK_H

#include "sha256.h"

#include <QtCore/QIODevice>
#include <QtCore/QSaveFile>

#include <memory>

class SavingSink : public QIODevice
{
    Q_OBJECT
public:
    // `file` is open for writing (FileSaver::open()).
    explicit SavingSink(std::unique_ptr<QSaveFile> file, QObject* parent = nullptr);

    bool isSequential() const override { return true; }
    // The file, to be committed or discarded through the FileSaver.
    std::unique_ptr<QSaveFile> takeFile() { return std::move(m_file); }
    QString hexDigest() { return m_hash.hexResult(); }
    // The reason the file could not take the bytes; null while it could.
    QString writeError() const { return m_writeError; }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 length) override;

private:
    std::unique_ptr<QSaveFile> m_file;
    Sha256 m_hash;
    QString m_writeError;
};

#endif // SAVINGSINK_H
