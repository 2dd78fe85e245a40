// Encoder of control frames.
#ifndef PACKMESSAGE_H
#define PACKMESSAGE_H

#include "zqnetserver.h"

// Frame constants shared by the encoder and the decoder.
namespace ZqFrame {
constexpr qint8 Mark1 = 77;
constexpr qint8 Mark2 = 88;
constexpr qint16 Magic = 9999;
constexpr int HeaderSize = 8;
constexpr quint32 MaxLength = 104857600;   // 100 MiB, inclusive
}

// Returns the frame for `message`: the 8-byte header followed by the body as
// indented JSON. Writes the body's byte count into message.length.
QSharedPointer<QByteArray> packMessage(ZQ_PROTOCOL_MESSAGE& message);

#endif // PACKMESSAGE_H
