// The layout of a control frame: an 8-byte big-endian header (the markers
// 77 and 88, the magic 9999, the body's length) followed by the JSON body.
#ifndef ZQFRAME_H
#define ZQFRAME_H

#include <QtCore/QtGlobal>

// Shared by the encoder and the decoder.
namespace ZqFrame {
constexpr qint8 Mark1 = 77;
constexpr qint8 Mark2 = 88;
constexpr qint16 Magic = 9999;
constexpr int HeaderSize = 8;
constexpr quint32 MaxLength = 104857600;   // 100 MiB, inclusive
// The default bound on the memory a decoded body may take (512 MiB, about
// five times MaxLength): the estimate JsonBodyParser makes from its scan.
constexpr qint64 DefaultMaxDecodedBytes = 512 * 1024 * 1024;
}

#endif // ZQFRAME_H
