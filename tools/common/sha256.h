// SHA-256 of transferred data, for the "sha256" both programs print.
#ifndef SHA256_H
#define SHA256_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <memory>

// Fed in pieces as the bytes arrive or in one call. Uses libcrypto where the
// build found it (several times faster than QCryptographicHash on CPUs with
// SHA instructions) and QCryptographicHash otherwise.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void addData(const char* data, qint64 length);
    void addData(const QByteArray& data) { addData(data.constData(), data.size()); }
    // The digest as 64 lower-case hex digits; starts the hash over.
    QString hexResult();

    static QString hex(const QByteArray& data);
    // "openssl" or "qt": which implementation this build uses.
    static const char* backend();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

#endif // SHA256_H
