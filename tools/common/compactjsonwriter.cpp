#include "compactjsonwriter.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonValue>
#include <QtCore/QLocale>
#include <QtCore/QString>

#include <cmath>
#include <cstring>

namespace {

// Lower-case hex digits, as Qt writes them in \u escapes.
inline char hexDigit(uint v)
{
    return char(v < 10 ? '0' + v : 'a' + v - 10);
}

// Whether none of the four UTF-16 units packed in w needs more than its low
// byte: each below 0x80, none below 0x20, none a quote or a backslash. The
// lanes are tested alike, so the byte order of the load does not matter.
inline bool isPlainAscii4(quint64 w)
{
    constexpr quint64 Ones = 0x0001000100010001ULL;
    constexpr quint64 Highs = 0x8000800080008000ULL;
    if (w & (0xff80 * Ones))
        return false;
    const auto hasBelow = [](quint64 x, quint64 n) { return ((x - n * Ones) & ~x & Highs) != 0; };
    return !hasBelow(w, 0x20) && !hasBelow(w ^ ('"' * Ones), 1) && !hasBelow(w ^ ('\\' * Ones), 1);
}

// 2^53: below it every integral double is exact and its shortest form is
// its plain digits.
constexpr double ExactIntegerLimit = 9007199254740992.0;
// 2^64: the integral values written without an exponent stop here.
constexpr double PlainIntegerLimit = 18446744073709551616.0;

// UTF-16 units escaped per step of a string: at most six bytes each, so a
// step always fits in an empty chunk.
constexpr int StringSlice = 2048;
static_assert(6 * StringSlice + 6 < CompactJsonWriter::ChunkSize, "a string step must fit in one chunk");

}

CompactJsonWriter::CompactJsonWriter(const Sink& sink)
    : m_sink(sink)
    , m_buffer(ChunkSize, Qt::Uninitialized)
{
    m_cursor = m_buffer.data();
    m_end = m_cursor + m_buffer.size();
}

bool CompactJsonWriter::writeLine(const QJsonObject& object, const Sink& sink)
{
    CompactJsonWriter writer(sink);
    writer.writeObject(object);
    writer.writeLiteral("\n", 1);
    writer.flush();
    return !writer.m_stopped;
}

QByteArray CompactJsonWriter::line(const QJsonObject& object)
{
    QByteArray text;
    writeLine(object, [&text](const QByteArray& chunk) {
        text += chunk;
        return true;
    });
    return text;
}

void CompactJsonWriter::flush()
{
    const int used = int(m_cursor - m_buffer.constData());
    m_cursor = m_buffer.data();
    if (used == 0 || m_stopped)
        return;
    // A copy of its own size: the chunk may wait in a queue for long, and
    // the last chunk of a short line is much smaller than the buffer.
    if (!m_sink(QByteArray(m_buffer.constData(), used)))
        m_stopped = true;
}

void CompactJsonWriter::ensure(int bytes)
{
    if (m_end - m_cursor < bytes)
        flush();
}

void CompactJsonWriter::writeLiteral(const char* text, int size)
{
    ensure(size);
    std::memcpy(m_cursor, text, size_t(size));
    m_cursor += size;
}

void CompactJsonWriter::writeObject(const QJsonObject& object)
{
    writeLiteral("{", 1);
    const QJsonObject::const_iterator end = object.constEnd();
    for (QJsonObject::const_iterator it = object.constBegin(); it != end && !m_stopped; ++it) {
        if (it != object.constBegin())
            writeLiteral(",", 1);
        writeString(it.key());
        writeLiteral(":", 1);
        writeValue(it.value());
    }
    writeLiteral("}", 1);
}

void CompactJsonWriter::writeArray(const QJsonArray& array)
{
    writeLiteral("[", 1);
    const QJsonArray::const_iterator end = array.constEnd();
    for (QJsonArray::const_iterator it = array.constBegin(); it != end && !m_stopped; ++it) {
        if (it != array.constBegin())
            writeLiteral(",", 1);
        writeValue(*it);
    }
    writeLiteral("]", 1);
}

void CompactJsonWriter::writeValue(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        if (value.toBool())
            writeLiteral("true", 4);
        else
            writeLiteral("false", 5);
        break;
    case QJsonValue::Double:
        writeNumber(value.toDouble());
        break;
    case QJsonValue::String:
        writeString(value.toString());
        break;
    case QJsonValue::Array:
        writeArray(value.toArray());
        break;
    case QJsonValue::Object:
        writeObject(value.toObject());
        break;
    case QJsonValue::Null:
    case QJsonValue::Undefined:
    default:
        writeLiteral("null", 4);
        break;
    }
}

void CompactJsonWriter::writeNumber(double d)
{
    if (!std::isfinite(d)) {
        // JSON has no form for them; Qt writes null.
        writeLiteral("null", 4);
        return;
    }
    const double magnitude = std::fabs(d);
    if (magnitude < ExactIntegerLimit && magnitude == std::floor(magnitude)) {
        // Ports, sizes and flags: plain digits, no sign for -0.
        quint64 n = quint64(magnitude);
        char digits[20];
        int count = 0;
        do {
            digits[count++] = char('0' + n % 10);
            n /= 10;
        } while (n != 0);
        ensure(count + 1);
        if (d < 0)
            *m_cursor++ = '-';
        while (count > 0)
            *m_cursor++ = digits[--count];
        return;
    }
    const bool integral = magnitude < PlainIntegerLimit && magnitude == double(quint64(magnitude));
    const QByteArray text = QByteArray::number(d, integral ? 'f' : 'g', QLocale::FloatingPointShortest);
    writeLiteral(text.constData(), text.size());
}

void CompactJsonWriter::writeString(const QString& text)
{
    const ushort* src = text.utf16();
    const ushort* const end = src + text.size();
    writeLiteral("\"", 1);
    while (src != end && !m_stopped) {
        const ushort* const sliceEnd = end - src > StringSlice ? src + StringSlice : end;
        // One more unit than the slice: a surrogate pair may straddle it.
        ensure(int(6 * (sliceEnd - src) + 6));
        char* p = m_cursor;
        while (src < sliceEnd) {
            while (sliceEnd - src >= 4) {
                quint64 w;
                std::memcpy(&w, src, sizeof w);
                if (!isPlainAscii4(w))
                    break;
                p[0] = char(src[0]);
                p[1] = char(src[1]);
                p[2] = char(src[2]);
                p[3] = char(src[3]);
                p += 4;
                src += 4;
            }
            if (src == sliceEnd)
                break;
            const ushort u = *src++;
            if (u < 0x80) {
                if (u >= 0x20 && u != '"' && u != '\\') {
                    *p++ = char(u);
                    continue;
                }
                *p++ = '\\';
                switch (u) {
                case '"': *p++ = '"'; break;
                case '\\': *p++ = '\\'; break;
                case '\b': *p++ = 'b'; break;
                case '\f': *p++ = 'f'; break;
                case '\n': *p++ = 'n'; break;
                case '\r': *p++ = 'r'; break;
                case '\t': *p++ = 't'; break;
                default:
                    *p++ = 'u';
                    *p++ = '0';
                    *p++ = '0';
                    *p++ = hexDigit(u >> 4);
                    *p++ = hexDigit(u & 0xf);
                    break;
                }
            } else if (u < 0x800) {
                *p++ = char(0xc0 | (u >> 6));
                *p++ = char(0x80 | (u & 0x3f));
            } else if (!QChar::isSurrogate(u)) {
                *p++ = char(0xe0 | (u >> 12));
                *p++ = char(0x80 | ((u >> 6) & 0x3f));
                *p++ = char(0x80 | (u & 0x3f));
            } else if (QChar::isHighSurrogate(u) && src != end && QChar::isLowSurrogate(*src)) {
                const uint ucs4 = QChar::surrogateToUcs4(u, *src++);
                *p++ = char(0xf0 | (ucs4 >> 18));
                *p++ = char(0x80 | ((ucs4 >> 12) & 0x3f));
                *p++ = char(0x80 | ((ucs4 >> 6) & 0x3f));
                *p++ = char(0x80 | (ucs4 & 0x3f));
            } else {
                // A lone surrogate has no UTF-8 form: escaped, as Qt does.
                *p++ = '\\';
                *p++ = 'u';
                *p++ = hexDigit((u >> 12) & 0xf);
                *p++ = hexDigit((u >> 8) & 0xf);
                *p++ = hexDigit((u >> 4) & 0xf);
                *p++ = hexDigit(u & 0xf);
            }
        }
        m_cursor = p;
    }
    writeLiteral("\"", 1);
}
