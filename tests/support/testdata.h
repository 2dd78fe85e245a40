// Deterministic test data and its digest.
#ifndef TESTDATA_H
#define TESTDATA_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace TestData {
// `size` bytes of a fixed pseudo-random sequence (xorshift32): the same
// arguments give the same bytes in every run and on every platform, another
// `seed` gives another sequence. No short period, so a chunk delivered at
// the wrong offset, twice or not at all changes the digest.
QByteArray pattern(int size, quint32 seed = 0);
// Lower-case hex SHA-256, for comparing large buffers with a readable failure.
QString sha256(const QByteArray& bytes);
}

#endif // TESTDATA_H
