/*
 * Generates repeatable bytes from a seed and hashes buffers for comparison; a negative size gives
 * an empty array.
 */
#include "testdata.h"

#include <QtCore/QCryptographicHash>

namespace TestData {

QByteArray pattern(int size, quint32 seed)
{
    QByteArray bytes(qMax(size, 0), Qt::Uninitialized);
    // xorshift32 must not start at zero, where it stays.
    quint32 x = seed * 2654435761u + 2463534242u;
    // The sum wraps at 32 bits, so one seed does reach zero; seed 0 starts at 2463534242.
    if (x == 0)
        x = 2463534242u;
    char* p = bytes.data();
    for (int i = 0; i < bytes.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p[i] = char(x >> 24);
    }
    return bytes;
}

QString sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

}
