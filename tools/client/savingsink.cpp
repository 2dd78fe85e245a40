/*
 * Hashes all bytes written while storing them in the file until a write fails.
 */
#include "savingsink.h"

SavingSink::SavingSink(std::unique_ptr<QSaveFile> file, QObject* parent)
    : QIODevice(parent)
    , m_file(std::move(file))
{
    open(QIODevice::WriteOnly);
}

qint64 SavingSink::writeData(const char* data, qint64 length)
{
    // Once an error is recorded the file is left alone.
    if (m_writeError.isNull() && m_file && m_file->write(data, length) != length)
        m_writeError = m_file->errorString();
    m_hash.addData(data, length);
    return length;
}
