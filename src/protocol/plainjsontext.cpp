#include "plainjsontext.h"

#include <QtCore/QtAlgorithms>
#include <QtCore/QtEndian>

#include <algorithm>
#include <cstring>

namespace {

constexpr quint64 Ones = 0x0101010101010101ULL;
constexpr quint64 Highs = 0x8080808080808080ULL;

// Eight bytes read at once, little-endian: the high bit of each that is no
// plain string byte as it stands (a control character, a byte above 0x7f,
// '"' or '\\'). Bytes above the first such byte may be marked wrongly, so
// only the lowest mark counts.
constexpr quint64 stopBytes(quint64 w)
{
    const quint64 quote = w ^ (Ones * '"');
    const quint64 backslash = w ^ (Ones * '\\');
    return (w | ((w - Ones * 0x20) & ~w) | ((quote - Ones) & ~quote) | ((backslash - Ones) & ~backslash)) & Highs;
}

// What a key compares by: its bytes without the quotes. Keys are ASCII, so
// the order of their bytes is the order of their UTF-16 units, the order
// Qt keeps an object's keys in.
int compareKeys(const char* a, const char* aEnd, const char* b, const char* bEnd)
{
    // Keys are short: byte by byte beats a call of memcmp.
    const qsizetype aSize = aEnd - a - 2;
    const qsizetype bSize = bEnd - b - 2;
    const qsizetype common = qMin(aSize, bSize);
    for (qsizetype i = 1; i <= common; ++i) {
        if (a[i] != b[i])
            return uchar(a[i]) < uchar(b[i]) ? -1 : 1;
    }
    return aSize < bSize ? -1 : (aSize > bSize ? 1 : 0);
}

} // namespace

// Called between any two tokens, mostly to find no space at all.
Q_ALWAYS_INLINE void PlainJsonText::skipSpace()
{
    while (m_at != m_end && (*m_at == ' ' || *m_at == '\n' || *m_at == '\r' || *m_at == '\t'))
        ++m_at;
}

bool PlainJsonText::read(const char* text, qsizetype size)
{
    m_nodes.clear();
    m_order.clear();
    m_at = text;
    m_end = text + size;
    skipSpace();
    if (m_at == m_end || *m_at != '{')
        return false;
    if (readValue(0) != 0)
        return false;
    skipSpace();
    return m_at == m_end;
}

int PlainJsonText::readValue(int depth)
{
    if (m_at == m_end)
        return -1;
    const char* const begin = m_at;
    bool slashed = false;
    bool ok = false;
    switch (*m_at) {
    case '{':
        return readContainer(Object, depth + 1);
    case '[':
        return readContainer(Array, depth + 1);
    case '"':
        ok = readString(false, &slashed);
        break;
    case 't':
        ok = readWord("true", 4);
        break;
    case 'f':
        ok = readWord("false", 5);
        break;
    case 'n':
        ok = readWord("null", 4);
        break;
    default:
        ok = readNumber();
        break;
    }
    if (!ok || m_nodes.size() >= MaxValues)
        return -1;
    Node node;
    node.begin = begin;
    node.end = m_at;
    node.kind = slashed ? SlashedString : Literal;
    m_nodes.append(node);
    return int(m_nodes.size()) - 1;
}

int PlainJsonText::readContainer(Kind kind, int depth)
{
    if (depth > MaxDepth || m_nodes.size() >= MaxValues)
        return -1;
    const int index = int(m_nodes.size());
    Node container;
    container.kind = kind;
    m_nodes.append(container);
    ++m_at;   // the bracket
    const char close = kind == Object ? '}' : ']';
    QVarLengthArray<int, 16> children;
    skipSpace();
    if (m_at != m_end && *m_at == close) {
        ++m_at;
    } else {
        for (;;) {
            const char* keyBegin = nullptr;
            if (kind == Object) {
                keyBegin = m_at;
                if (m_at == m_end || *m_at != '"' || !readString(true, nullptr))
                    return -1;
                const char* const keyEnd = m_at;
                skipSpace();
                if (m_at == m_end || *m_at != ':')
                    return -1;
                ++m_at;
                skipSpace();
                const int child = readValue(depth);
                if (child < 0)
                    return -1;
                m_nodes[child].keyBegin = keyBegin;
                m_nodes[child].keyEnd = keyEnd;
                children.append(child);
            } else {
                const int child = readValue(depth);
                if (child < 0)
                    return -1;
                children.append(child);
            }
            skipSpace();
            if (m_at == m_end)
                return -1;
            if (*m_at == close) {
                ++m_at;
                break;
            }
            if (*m_at != ',')
                return -1;
            ++m_at;
            skipSpace();
        }
    }
    if (kind == Object && !sortMembers(children.data(), int(children.size())))
        return -1;
    m_nodes[index].first = int(m_order.size());
    m_nodes[index].count = int(children.size());
    m_order.append(children.constData(), children.size());
    return index;
}

bool PlainJsonText::sortMembers(int* children, int count) const
{
    const auto less = [this](int a, int b) {
        return compareKeys(m_nodes[a].keyBegin, m_nodes[a].keyEnd, m_nodes[b].keyBegin, m_nodes[b].keyEnd) < 0;
    };
    // Senders mostly write a handful of keys, often already in order.
    if (count <= 16) {
        for (int i = 1; i < count; ++i) {
            const int moving = children[i];
            int j = i;
            while (j > 0 && less(moving, children[j - 1])) {
                children[j] = children[j - 1];
                --j;
            }
            children[j] = moving;
        }
    } else {
        std::sort(children, children + count, less);
    }
    // A key given twice would leave only its last value in the document.
#if defined(ZQ_PLAINTEXT_FAULT) && ZQ_PLAINTEXT_FAULT == 2
    // Broken on purpose for the fuzzer's check of itself: twice is let through.
    return true;
#endif
    for (int i = 1; i < count; ++i) {
        if (!less(children[i - 1], children[i]))
            return false;
    }
    return true;
}

bool PlainJsonText::readString(bool key, bool* slashed)
{
    ++m_at;   // the opening quote
    while (m_at != m_end) {
        // Runs of plain bytes, most of most strings, eight at a time, up to
        // the first byte that needs a look of its own.
        while (m_end - m_at >= 8) {
            quint64 w;
            std::memcpy(&w, m_at, sizeof w);
            w = qFromLittleEndian(w);
            if (const quint64 stops = stopBytes(w)) {
                m_at += qCountTrailingZeroBits(stops) / 8;
                break;
            }
            m_at += 8;
        }
        if (m_at == m_end)
            break;
        const uchar c = uchar(*m_at);
        if (c == '"') {
            ++m_at;
            return true;
        }
        // Control characters are never raw in JSON text; other bytes would
        // need decoding and encoding again.
        if (c < 0x20 || c > 0x7f)
            return false;
        if (c == '\\') {
            // A key's escapes would change the order of the keys.
            if (key || m_end - m_at < 2)
                return false;
            switch (m_at[1]) {
            case '/':
                *slashed = true;
                break;
            case '"':
            case '\\':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                break;
            default:
                return false;
            }
            m_at += 2;
            continue;
        }
        ++m_at;
    }
    return false;
}

bool PlainJsonText::readNumber()
{
    const char* p = m_at;
    const bool negative = p != m_end && *p == '-';
    if (negative)
        ++p;
    const char* const digits = p;
    while (p != m_end && *p >= '0' && *p <= '9')
        ++p;
    const qsizetype count = p - digits;
    // Up to 15 digits every whole number is a double exactly, written back
    // as it came. A leading zero is no JSON, and -0 is written as 0.
#if defined(ZQ_PLAINTEXT_FAULT) && ZQ_PLAINTEXT_FAULT == 1
    // Broken on purpose for the fuzzer's check of itself: -0 taken as written.
    if (count == 0 || count > 15 || (digits[0] == '0' && count > 1))
        return false;
#else
    if (count == 0 || count > 15 || (digits[0] == '0' && (count > 1 || negative)))
        return false;
#endif
    if (p != m_end && (*p == '.' || *p == 'e' || *p == 'E'))
        return false;
    m_at = p;
    return true;
}

bool PlainJsonText::readWord(const char* word, int size)
{
    if (m_end - m_at < size || std::memcmp(m_at, word, size_t(size)) != 0)
        return false;
    m_at += size;
    return true;
}
