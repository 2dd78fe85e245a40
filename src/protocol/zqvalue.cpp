/*
 * Reads whole numbers out of JSON values, with the outcome reported apart from the number so that
 * a valid 0 can be told from a failure.
 */
#include "zqvalue.h"
#include "zqkey.h"

#include <climits>
#include <cmath>

qint64 ZqValue::wholeNumber(const QJsonValue& value, qint64 min, qint64 max, bool* ok)
{
    *ok = false;
    // Qt holds every JSON number as a double.
    if (!value.isDouble())
        return 0;
    const double d = value.toDouble();
    // For dataSize(), 5.0 passes, 5.5 differs from its floor 5, and 3e9 exceeds INT_MAX.
    if (!std::isfinite(d) || d != std::floor(d) || d < double(min) || d > double(max))
        return 0;
    *ok = true;
    return qint64(d);
}

int ZqValue::dataSize(const QJsonObject& body)
{
    bool ok = false;
    const qint64 size = wholeNumber(body.value(ZqKey::DataSize), INT_MIN, INT_MAX, &ok);
    return ok ? int(size) : 0;
}
