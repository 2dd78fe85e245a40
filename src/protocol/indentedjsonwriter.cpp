#include "indentedjsonwriter.h"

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
    // With every unit below 0x80, a lane below n borrows into its top bit.
    const auto hasBelow = [](quint64 x, quint64 n) { return ((x - n * Ones) & ~x & Highs) != 0; };
    return !hasBelow(w, 0x20) && !hasBelow(w ^ ('"' * Ones), 1) && !hasBelow(w ^ ('\\' * Ones), 1);
}

// 2^53: below it every integral double is exact and its shortest form is
// its plain digits.
constexpr double ExactIntegerLimit = 9007199254740992.0;
// 2^64: the integral values written without an exponent stop here.
constexpr double PlainIntegerLimit = 18446744073709551616.0;

}

IndentedJsonWriter::IndentedJsonWriter(QByteArray& out)
    : m_out(out)
    , m_start(out.size())
{
    m_cursor = m_out.data() + m_start;
    m_end = m_cursor;
}

int IndentedJsonWriter::finish()
{
    const int size = int(m_cursor - m_out.constData());
    // Shrinking never reallocates: the capacity stays for the next body.
    m_out.resize(size);
    return size - m_start;
}

void IndentedJsonWriter::ensure(qsizetype bytes)
{
    if (m_end - m_cursor >= bytes)
        return;
    const qsizetype used = m_cursor - m_out.constData();
    // The room the buffer already has comes first; beyond it, grow by half
    // again what is written so far, so the text is written once, whatever
    // its length.
    const qsizetype capacity = m_out.capacity();
    const qsizetype wanted = used + bytes <= capacity ? capacity : used + bytes + used / 2 + 64;
    m_out.resize(int(wanted));
    m_cursor = m_out.data() + used;
    m_end = m_out.data() + m_out.size();
}

void IndentedJsonWriter::writeLiteral(const char* text, int size)
{
    ensure(size);
    std::memcpy(m_cursor, text, size_t(size));
    m_cursor += size;
}

void IndentedJsonWriter::writeIndent(int level)
{
    const int spaces = 4 * level;
    ensure(spaces);
    std::memset(m_cursor, ' ', size_t(spaces));
    m_cursor += spaces;
}

int IndentedJsonWriter::append(QByteArray& out, const QJsonObject& object)
{
    IndentedJsonWriter writer(out);
    writer.writeLiteral("{\n", 2);
    writer.writeObjectContent(object, 1);
    writer.writeLiteral("}\n", 2);
    return writer.finish();
}

int IndentedJsonWriter::append(QByteArray& out, const QJsonArray& array)
{
    IndentedJsonWriter writer(out);
    writer.writeLiteral("[\n", 2);
    writer.writeArrayContent(array, 1);
    writer.writeLiteral("]\n", 2);
    return writer.finish();
}

QByteArray IndentedJsonWriter::toJson(const QJsonObject& object)
{
    QByteArray text;
    append(text, object);
    return text;
}

QByteArray IndentedJsonWriter::toJson(const QJsonArray& array)
{
    QByteArray text;
    append(text, array);
    return text;
}

void IndentedJsonWriter::writeObjectContent(const QJsonObject& object, int level)
{
    const QJsonObject::const_iterator end = object.constEnd();
    for (QJsonObject::const_iterator it = object.constBegin(); it != end;) {
        writeIndent(level);
        writeString(it.key());
        writeLiteral(": ", 2);
        writeValue(it.value(), level);
        ++it;
        if (it == end)
            writeLiteral("\n", 1);
        else
            writeLiteral(",\n", 2);
    }
}

void IndentedJsonWriter::writeArrayContent(const QJsonArray& array, int level)
{
    const QJsonArray::const_iterator end = array.constEnd();
    for (QJsonArray::const_iterator it = array.constBegin(); it != end;) {
        writeIndent(level);
        writeValue(*it, level);
        ++it;
        if (it == end)
            writeLiteral("\n", 1);
        else
            writeLiteral(",\n", 2);
    }
}

void IndentedJsonWriter::writeValue(const QJsonValue& value, int level)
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
        writeLiteral("[\n", 2);
        writeArrayContent(value.toArray(), level + 1);
        writeIndent(level);
        writeLiteral("]", 1);
        break;
    case QJsonValue::Object:
        writeLiteral("{\n", 2);
        writeObjectContent(value.toObject(), level + 1);
        writeIndent(level);
        writeLiteral("}", 1);
        break;
    case QJsonValue::Null:
    case QJsonValue::Undefined:
    default:
        writeLiteral("null", 4);
        break;
    }
}

void IndentedJsonWriter::writeNumber(double d)
{
    if (!std::isfinite(d)) {
        // JSON has no form for them; Qt writes null.
        writeLiteral("null", 4);
        return;
    }
    const double magnitude = std::fabs(d);
    if (magnitude < ExactIntegerLimit && magnitude == std::floor(magnitude)) {
        // The common case, ports, sizes and flags: plain digits, no sign for -0.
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
    // Integral values up to 2^64 keep Qt's fixed form, the rest its general
    // form, both with the fewest digits that read back.
    const bool integral =
        magnitude < PlainIntegerLimit && magnitude == double(quint64(magnitude));
    const QByteArray text =
        QByteArray::number(d, integral ? 'f' : 'g', QLocale::FloatingPointShortest);
    writeLiteral(text.constData(), text.size());
}

void IndentedJsonWriter::writeString(const QString& text)
{
    const ushort* src = text.utf16();
    const ushort* const end = src + text.size();
    // Each UTF-16 unit takes at most six bytes (a \u escape); a surrogate
    // pair takes four for two. Room is made a slice at a time so that a long
    // text never asks for six times its length at once.
    constexpr qsizetype Slice = 2048;
    ensure(1);
    *m_cursor++ = '"';
    while (src != end) {
        const ushort* const sliceEnd = end - src > Slice ? src + Slice : end;
        ensure(6 * (sliceEnd - src) + 6);
        char* p = m_cursor;
        while (src < sliceEnd) {
            // Four units at a time while they need no escape and no UTF-8
            // encoding, the usual run of a key or a name.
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
                // The pair may straddle the slice: the room made covers it.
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
    ensure(1);
    *m_cursor++ = '"';
}
