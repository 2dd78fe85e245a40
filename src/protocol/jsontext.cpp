#include "jsontext.h"

#include <QtCore/QByteArray>
#include <QtCore/QChar>
#include <QtCore/QLocale>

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

namespace JsonText {

int numberText(double d, char* out)
{
    if (!std::isfinite(d)) {
        // JSON has no form for them; Qt writes null.
        std::memcpy(out, "null", 4);
        return 4;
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
        char* p = out;
        if (d < 0)
            *p++ = '-';
        while (count > 0)
            *p++ = digits[--count];
        return int(p - out);
    }
    // Integral values up to 2^64 keep Qt's fixed form, the rest its general
    // form, both with the fewest digits that read back.
    const bool integral =
        magnitude < PlainIntegerLimit && magnitude == double(quint64(magnitude));
    const QByteArray text =
        QByteArray::number(d, integral ? 'f' : 'g', QLocale::FloatingPointShortest);
    std::memcpy(out, text.constData(), size_t(text.size()));
    return text.size();
}

char* escapeSlice(const ushort*& src, const ushort* sliceEnd, const ushort* end, char* out)
{
    char* p = out;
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
    return p;
}

}
