// The values of control messages and how a receiver checks them.
#ifndef ZQVALUE_H
#define ZQVALUE_H

#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>

namespace ZqValue {
// Flags such as "heartbeat" or "accept_data_sending" are the JSON number 1,
// not the boolean true.
constexpr int Flag = 1;

// Ports and sizes are JSON integers. Returns the whole number `value` holds
// when it is one within [min, max]; otherwise sets *ok to false and returns 0.
// A text, a fraction, infinity or a number out of the range is not accepted.
qint64 wholeNumber(const QJsonValue& value, qint64 min, qint64 max, bool* ok);

// "data_size" of a body as a receiving data session reads it: a whole number
// within the int range (negative ones too, which no transfer ever matches),
// otherwise 0.
int dataSize(const QJsonObject& body);
}

#endif // ZQVALUE_H
