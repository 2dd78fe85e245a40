/*
 * Builds the deterministic bytes that the transfer tests send and compare.
 */
#include "transferfixture.h"

QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    char* p = bytes.data();
    for (int i = 0; i < size; ++i)
        p[i] = char((i * 13 + i / 509) & 0xff);
    return bytes;
}
