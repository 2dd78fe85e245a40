/*
 * Computes SHA-256 piece by piece behind one interface with two implementations, chosen at build
 * time by ZQ_HAVE_OPENSSL; callers feed addData() and finish with hexResult(), which leaves the
 * object ready for the next message.
 */
#include "sha256.h"

#ifdef ZQ_HAVE_OPENSSL
#  include <openssl/evp.h>
#else
#  include <QtCore/QCryptographicHash>
#endif

#include <limits>

#ifdef ZQ_HAVE_OPENSSL
struct Sha256::State
{
    State() : ctx(EVP_MD_CTX_new()) { reset(); }
    ~State() { EVP_MD_CTX_free(ctx); }
    void reset() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    EVP_MD_CTX* ctx;
};

Sha256::Sha256() : m_state(new State) {}
// Defined here because unique_ptr needs the complete State to delete it.
Sha256::~Sha256() = default;

void Sha256::addData(const char* data, qint64 length)
{
    if (length > 0)
        EVP_DigestUpdate(m_state->ctx, data, size_t(length));
}

QString Sha256::hexResult()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(m_state->ctx, digest, &size);
    // A finalised context takes no more data until it is initialised again.
    m_state->reset();
    // fromRawData() only borrows the stack buffer; toHex() makes the copy that leaves the
    // function.
    return QString::fromLatin1(
        QByteArray::fromRawData(reinterpret_cast<const char*>(digest), int(size)).toHex());
}

const char* Sha256::backend()
{
    return "openssl";
}
#else
struct Sha256::State
{
    QCryptographicHash hash{QCryptographicHash::Sha256};
};

Sha256::Sha256() : m_state(new State) {}
Sha256::~Sha256() = default;

void Sha256::addData(const char* data, qint64 length)
{
    // QCryptographicHash takes an int length.
    while (length > 0) {
        // For 3 GiB (3221225472 bytes) the first round takes 2147483647 and the second the
        // remaining 1073741825.
        const int n = int(qMin<qint64>(length, std::numeric_limits<int>::max()));
        m_state->hash.addData(data, n);
        data += n;
        length -= n;
    }
}

QString Sha256::hexResult()
{
    const QByteArray digest = m_state->hash.result();
    m_state->hash.reset();
    return QString::fromLatin1(digest.toHex());
}

const char* Sha256::backend()
{
    return "qt";
}
#endif

QString Sha256::hex(const QByteArray& data)
{
    Sha256 hash;
    hash.addData(data);
    return hash.hexResult();
}
