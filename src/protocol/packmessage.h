// Encoder of control frames.
#ifndef PACKMESSAGE_H
#define PACKMESSAGE_H

#include "zqframe.h"
#include "zqnetrecords.h"

// Returns the frame for `message`: the 8-byte header followed by the body as
// indented JSON. Writes the body's byte count into message.length.
QSharedPointer<QByteArray> packMessage(ZQ_PROTOCOL_MESSAGE& message);

// The same frame appended to `out`, which may already hold other frames:
// header and body are written in place, with no copy of either. Writes the
// body's byte count into message.length.
void appendFrame(QByteArray& out, ZQ_PROTOCOL_MESSAGE& message);

class PlainJsonText;

// The same frame with its body written from `plain`, the outline of the text
// message.body was decoded from (the same bytes, at a fraction of the cost).
// Without an outline, the body is written from the document.
void appendFrame(QByteArray& out, ZQ_PROTOCOL_MESSAGE& message, const PlainJsonText* plain);

#endif // PACKMESSAGE_H
