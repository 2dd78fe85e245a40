#include "jsonbodyparser.h"

#include <QtCore/QString>
#include <QtCore/QtEndian>
#include <QtCore/qalgorithms.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Qt's parser fails on documents nested deeper than this.
constexpr int NestingLimit = 1024;

// Keys are compared in one canonical byte form: the UTF-8 of the UTF-16
// units Qt stores for the key, a surrogate pair written as its code point and
// a lone surrogate in three bytes. A key without escapes is already in that
// form, because Qt accepts only valid UTF-8 there.
void appendCodePoint(std::string& out, uint cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

bool isHexDigit(char c, uint* value)
{
    if (c >= '0' && c <= '9')
        *value = (*value << 4) | uint(c - '0');
    else if (c >= 'a' && c <= 'f')
        *value = (*value << 4) | uint(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
        *value = (*value << 4) | uint(c - 'A' + 10);
    else
        return false;
    return true;
}

// One character of UTF-8 at p, not reading at or past end, with the checks
// Qt's parser makes: no overlong forms, no surrogates, nothing above
// U+10FFFF; noncharacters are accepted.
bool decodeUtf8(const char*& p, const char* end, uint* ch)
{
    const auto* s = reinterpret_cast<const uchar*>(p);
    const uchar b = s[0];
    if (b < 0x80) {
        *ch = b;
        ++p;
        return true;
    }
    int need;
    uint min;
    uint uc;
    if (b <= 0xC1)
        return false;
    if (b < 0xE0) {
        need = 2;
        min = 0x80;
        uc = b & 0x1F;
    } else if (b < 0xF0) {
        need = 3;
        min = 0x800;
        uc = b & 0x0F;
    } else if (b < 0xF5) {
        need = 4;
        min = 0x10000;
        uc = b & 0x07;
    } else {
        return false;
    }
    if (end - p < need)
        return false;
    for (int i = 1; i < need; ++i) {
        if ((s[i] & 0xC0) != 0x80)
            return false;
        uc = (uc << 6) | (s[i] & 0x3F);
    }
    if (uc < min || (uc >= 0xD800 && uc <= 0xDFFF) || uc > 0x10FFFF)
        return false;
    p += need;
    *ch = uc;
    return true;
}

bool isValidUtf8(const char* p, const char* end)
{
    while (p < end) {
        if (uchar(*p) < 0x80) {
            ++p;
            continue;
        }
        uint ch;
        if (!decodeUtf8(p, end, &ch))
            return false;
    }
    return true;
}

// What the scan asks of a byte, one table lookup each.
enum ByteClass : unsigned char {
    // In a key that is compared as written: ASCII without '"', '\\' and NUL.
    PlainKeyByte = 1,
    // A structural token, as Qt's parser reads one after space.
    TokenByte = 2,
    // Ends a stretch of a string: '"' or '\\'.
    StringStopByte = 4,
};

struct ByteClassTable
{
    unsigned char of[256];
    constexpr ByteClassTable() : of()
    {
        for (int c = 1; c < 0x80; ++c)
            of[c] = (c != '"' && c != '\\') ? PlainKeyByte : 0;
        for (const char c : {'[', '{', ':', ',', ']', '}', '"'})
            of[uchar(c)] |= TokenByte;
        of[uchar('"')] |= StringStopByte;
        of[uchar('\\')] |= StringStopByte;
#if defined(ZQ_JSONSCAN_FAULT) && ZQ_JSONSCAN_FAULT == 1
        // Broken variants, built only for the decoder fuzzer to show that it
        // catches them. 1: a raw NUL passes as plain, so keys that differ
        // only after one are no longer taken as one key.
        of[0] |= PlainKeyByte;
#endif
    }
};
constexpr ByteClassTable ByteClasses;

// Eight bytes at a time, read little-endian: the high bit of every byte that
// is zero. Bytes above the lowest zero byte may be marked wrongly, so only
// the lowest mark counts.
constexpr quint64 zeroBytes(quint64 word)
{
    return (word - 0x0101010101010101ULL) & ~word & 0x8080808080808080ULL;
}

// The lowest mark is the first byte that is not PlainKeyByte.
constexpr quint64 nonPlainKeyBytes(quint64 word)
{
    return (word & 0x8080808080808080ULL) | zeroBytes(word ^ 0x2222222222222222ULL)
        | zeroBytes(word ^ 0x5C5C5C5C5C5C5C5CULL)
#if !defined(ZQ_JSONSCAN_FAULT) || ZQ_JSONSCAN_FAULT != 1
        | zeroBytes(word)
#endif
        ;
}

// The first '"' or '\\' at or after p, or end. Short strings, the most
// common ones, are looked through here; long ones by memchr. *quote keeps
// the next '"' found that way, so that a long string with many escapes is
// not searched to its end once per escape.
const char* findQuoteOrEscape(const char* p, const char* end, const char** quote)
{
    const char* const stop = std::min(end, p + 24);
    for (; p < stop; ++p) {
        if (ByteClasses.of[uchar(*p)] & StringStopByte)
            return p;
    }
    if (p == end)
        return end;
    if (!*quote || *quote < p) {
        *quote = static_cast<const char*>(std::memchr(p, '"', size_t(end - p)));
        if (!*quote)
            *quote = end;
    }
    const auto* escape = static_cast<const char*>(std::memchr(p, '\\', size_t(*quote - p)));
    return escape ? escape : *quote;
}

// FNV-1a over the canonical form of a key, with a final mix so that the low
// bits, which pick the slot, depend on every byte.
size_t hashKey(const char* key, size_t size)
{
    quint64 h = 0xCBF29CE484222325ULL;
    for (size_t i = 0; i < size; ++i)
        h = (h ^ uchar(key[i])) * 0x100000001B3ULL;
    h ^= h >> 29;
    return size_t(h);
}

struct Member
{
    int keyBegin;   // the key's text between its quotes
    int keyEnd;
    int end;   // just past the comma after the value; -1 for the last member
    int canonical;   // offset of the canonical form in the arena; -1: the text itself
    int canonicalSize;
};

// The members of the objects being read: a body of every day needs no
// allocation for them.
class MemberStack
{
public:
    MemberStack() = default;
    MemberStack(const MemberStack&) = delete;
    MemberStack& operator=(const MemberStack&) = delete;

    size_t size() const { return m_size; }
    Member& operator[](size_t i) { return m_data[i]; }
    const Member& operator[](size_t i) const { return m_data[i]; }
    void resize(size_t size) { m_size = size; }   // only ever shrinks
    void push_back(const Member& member)
    {
        if (m_size == m_capacity) {
            m_capacity *= 2;
            std::unique_ptr<Member[]> grown(new Member[m_capacity]);
            std::copy(m_data, m_data + m_size, grown.get());
            m_heap = std::move(grown);
            m_data = m_heap.get();
        }
        m_data[m_size++] = member;
    }

private:
    static constexpr size_t InlineCapacity = 32;
    Member m_inline[InlineCapacity];
    std::unique_ptr<Member[]> m_heap;
    Member* m_data = m_inline;
    size_t m_size = 0;
    size_t m_capacity = InlineCapacity;
};

struct Rename
{
    int keyBegin;
    int keyEnd;
    QByteArray key;
};

// An earlier duplicate, from the opening quote of its key to just past the
// comma after its value.
struct Drop
{
    int begin;
    int end;
};

// Walks the text as QJsonPrivate::Parser (Qt 5.15) reads it. Every function
// returns false where that parser may fail, and on bodies Qt rejects the walk
// may go further than Qt's parser does, never less far: a duplicate found
// past the point of failure changes nothing, because Qt then fails on the
// rewritten text at the same place.
class Scanner
{
public:
    Scanner(const QByteArray& text, bool collect)
        : m_text(text.constData()), m_p(m_text), m_end(m_text + text.size()), m_collect(collect)
    {
    }

    bool scan();
    bool foundDuplicate() const { return m_duplicate; }
    // The text with every earlier duplicate under a key of its own.
    QByteArray renamed(const QByteArray& text);
    // The text without the earlier duplicates.
    QByteArray stripped(const QByteArray& text);
    qint64 decodedBytes() const;

private:
    inline bool eatSpace();
    inline char nextToken();
    bool parseValue();
    bool parseObject();
    bool parseArray();
    bool parseKey(Member* member);
    void blankAfterNul(const Member* member);
    bool skipString();
    bool skipNumber();
    bool endObject(size_t first);
    bool hasDuplicate(size_t first, size_t count);
    bool hasDuplicateSorted(size_t first, size_t count);
    bool renameDuplicates(size_t first, size_t count);
    const char* keyData(const Member& m) const
    {
        return m.canonical < 0 ? m_text + m.keyBegin : m_arena.data() + m.canonical;
    }
    int compareKeys(const Member& a, const Member& b) const;
    void sortByKey(size_t first, size_t count);

    const char* m_text;
    const char* m_p;
    const char* m_end;
    const bool m_collect;
    bool m_duplicate = false;
    int m_depth = 0;
    // What the scan has read, for the estimate of Qt's memory.
    qint64 m_values = 0;   // array elements, members and the top level
    qint64 m_members = 0;
    qint64 m_containers = 0;   // that hold something
    qint64 m_strings = 0;   // string values and keys
    qint64 m_stringBytes = 0;   // their text, quotes included
    MemberStack m_open;   // members of the objects being read, innermost last
    std::vector<int> m_order;
    std::vector<int> m_slots;   // hash set of members, in hasDuplicate
    std::string m_arena;
    std::vector<Rename> m_renames;
    std::vector<Drop> m_drops;
};

bool Scanner::eatSpace()
{
    // Most tokens follow one another directly, or after one line break and
    // its indentation; every byte above ' ' ends the space.
    if (m_p < m_end && uchar(*m_p) > ' ')
        return true;
    for (;;) {
        // Runs of ' ' (indentation) eight bytes at a time: the first byte of
        // the eight that is not ' ' is the lowest nonzero byte of the
        // difference, read little-endian.
        if (m_end - m_p >= 8) {
            const quint64 diff = qFromLittleEndian<quint64>(m_p) ^ 0x2020202020202020ULL;
            if (diff == 0) {
                m_p += 8;
                continue;
            }
            m_p += qCountTrailingZeroBits(diff) / 8;
        }
        if (m_p == m_end)
            return false;
        const char c = *m_p;
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return true;
        ++m_p;
    }
}

char Scanner::nextToken()
{
    if (!eatSpace())
        return 0;
    const char token = *m_p++;
    return (ByteClasses.of[uchar(token)] & TokenByte) ? token : 0;
}

bool Scanner::scan()
{
    if (m_end - m_p > 3 && uchar(m_p[0]) == 0xEF && uchar(m_p[1]) == 0xBB
        && uchar(m_p[2]) == 0xBF)
        m_p += 3;
    const char token = nextToken();
    m_values = 1;
    if (token == '[')
        return parseArray();
    if (token == '{')
        return parseObject();
    return false;
}

bool Scanner::parseValue()
{
    // The caller has made sure that a byte follows.
    ++m_values;
    switch (*m_p++) {
    case 'n':
        if (m_end - m_p < 3 || m_p[0] != 'u' || m_p[1] != 'l' || m_p[2] != 'l')
            return false;
        m_p += 3;
        return true;
    case 't':
        if (m_end - m_p < 3 || m_p[0] != 'r' || m_p[1] != 'u' || m_p[2] != 'e')
            return false;
        m_p += 3;
        return true;
    case 'f':
        if (m_end - m_p < 4 || m_p[0] != 'a' || m_p[1] != 'l' || m_p[2] != 's' || m_p[3] != 'e')
            return false;
        m_p += 4;
        return true;
    case '"': {
        const char* begin = m_p;
        const bool ok = skipString();
        ++m_strings;
        m_stringBytes += m_p - begin + 1;
        return ok;
    }
    case '[':
        return parseArray();
    case '{':
        return parseObject();
    case ',':
    case ']':
    case '}':
        return false;
    default:
        --m_p;
        return skipNumber();
    }
}

bool Scanner::parseObject()
{
    if (++m_depth > NestingLimit)
        return false;
    const size_t first = m_open.size();
    char token = nextToken();
    if (token == '"')
        ++m_containers;
    while (token == '"') {
        Member member;
        if (!parseKey(&member))
            return false;
        if (nextToken() != ':' || !eatSpace())
            return false;
        ++m_members;
        ++m_strings;
        m_stringBytes += member.keyEnd - member.keyBegin + 2;
        const size_t index = m_open.size();
        m_open.push_back(member);
        if (!parseValue())
            return false;
        token = nextToken();
        if (token != ',')
            break;
        m_open[index].end = int(m_p - m_text);
        token = nextToken();
        if (token == '}')
            return false;
    }
    if (token != '}')
        return false;
    --m_depth;
    return endObject(first);
}

bool Scanner::parseArray()
{
    if (++m_depth > NestingLimit)
        return false;
    if (!eatSpace())
        return false;
    if (*m_p == ']') {
        ++m_p;
    } else {
        ++m_containers;
        for (;;) {
            if (!eatSpace())
                return false;
            if (!parseValue())
                return false;
            const char token = nextToken();
            if (token == ']')
                break;
            if (token != ',')
                return false;
        }
    }
    --m_depth;
    return true;
}

// After the opening quote of a key.
bool Scanner::parseKey(Member* member)
{
    const char* begin = m_p;
    const char* quote = begin;
    // The keys of every day: ASCII, no escape, no NUL. Such a key is its own
    // canonical form and needs no further look.
    while (m_end - quote >= 8) {
        const quint64 stops = nonPlainKeyBytes(qFromLittleEndian<quint64>(quote));
        if (stops) {
            quote += qCountTrailingZeroBits(stops) / 8;
            break;
        }
        quote += 8;
    }
    if (m_end - quote < 8) {
        while (quote < m_end && (ByteClasses.of[uchar(*quote)] & PlainKeyByte))
            ++quote;
    }
    member->keyBegin = int(begin - m_text);
    member->end = -1;
    if (quote < m_end && *quote == '"') {
        member->keyEnd = int(quote - m_text);
        member->canonical = -1;
        member->canonicalSize = int(quote - begin);
        m_p = quote + 1;
        return true;
    }

    quote = begin;
    uchar bits = 0;
    while (quote < m_end && *quote != '"' && *quote != '\\')
        bits |= uchar(*quote++);
    if (quote == m_end)
        return false;
    member->keyBegin = int(begin - m_text);
    member->end = -1;
    if (*quote == '"') {
        if ((bits & 0x80) && !isValidUtf8(begin, quote))
            return false;
        member->keyEnd = int(quote - m_text);
        member->canonical = -1;
        member->canonicalSize = int(quote - begin);
        if (std::memchr(begin, 0, size_t(quote - begin))) {
            member->canonical = int(m_arena.size());
            m_arena.append(begin, size_t(quote - begin));
            blankAfterNul(member);
        }
        m_p = quote + 1;
        return true;
    }

    // Decoded as Qt decodes a string with escapes, unit by unit.
    const size_t at = m_arena.size();
    uint high = 0;   // a high surrogate waiting for its low one
    auto appendUnit = [this, &high](uint unit) {
        if (high) {
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                appendCodePoint(m_arena, QChar::surrogateToUcs4(ushort(high), ushort(unit)));
                high = 0;
                return;
            }
            appendCodePoint(m_arena, high);
            high = 0;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF)
            high = unit;
        else
            appendCodePoint(m_arena, unit);
    };
    const char* p = begin;
    for (;;) {
        if (p >= m_end)
            return false;
        uint ch = 0;
        if (*p == '"') {
            break;
        } else if (*p == '\\') {
            if (++p >= m_end)
                return false;
            // Read as a plain char, as Qt's parser reads it.
            const uint escaped = uint(*p++);
            switch (escaped) {
            case 'b':
                ch = 0x8;
                break;
            case 'f':
                ch = 0xC;
                break;
            case 'n':
                ch = 0xA;
                break;
            case 'r':
                ch = 0xD;
                break;
            case 't':
                ch = 0x9;
                break;
            case 'u':
                if (m_end - p < 4)
                    return false;
                for (int i = 0; i < 4; ++i) {
                    if (!isHexDigit(*p++, &ch))
                        return false;
                }
                break;
            default:
                // '"', '\\', '/' and anything else stand for themselves.
                ch = escaped;
                break;
            }
        } else if (!decodeUtf8(p, m_end, &ch)) {
            return false;
        }
        if (QChar::requiresSurrogates(ch)) {
            appendUnit(QChar::highSurrogate(ch));
            appendUnit(QChar::lowSurrogate(ch));
        } else {
            appendUnit(ushort(ch));
        }
    }
    if (high)
        appendCodePoint(m_arena, high);
    member->keyEnd = int(p - m_text);
    member->canonical = int(at);
    member->canonicalSize = int(m_arena.size() - at);
    blankAfterNul(member);
    m_p = p + 1;
    return true;
}

// Qt compares two keys written without escapes only up to a NUL in them (and
// by their length), so {"a\0x":[1],"a\0y":2}, with raw NULs, names one key
// twice and leaks the array. Every key with a U+0000 is compared in that form:
// the units after the first NUL count only by their number. Keys that differ
// after a NUL then count as one even where Qt keeps them apart (keys with
// escapes), and the earlier member is dropped: a loss in bodies no peer
// sends, where the other way round leaks.
void Scanner::blankAfterNul(const Member* member)
{
    char* key = &m_arena[size_t(member->canonical)];
    char* nul = static_cast<char*>(std::memchr(key, 0, size_t(member->canonicalSize)));
    if (nul)
        std::fill(nul, key + member->canonicalSize, '\0');
}

// After the opening quote of a string value. Only its end matters here.
bool Scanner::skipString()
{
    const char* quote = nullptr;
    for (;;) {
        const char* stop = findQuoteOrEscape(m_p, m_end, &quote);
        if (stop == m_end)
            return false;
        m_p = stop + 1;
        if (*stop == '"')
            return true;
        if (m_p >= m_end)
            return false;
        if (*m_p++ == 'u') {
            if (m_end - m_p < 4)
                return false;
            m_p += 4;
        }
    }
}

bool Scanner::skipNumber()
{
    const char* start = m_p;
    auto digits = [this] {
        while (m_p < m_end && *m_p >= '0' && *m_p <= '9')
            ++m_p;
    };
    if (m_p < m_end && *m_p == '-')
        ++m_p;
    if (m_p < m_end && *m_p == '0')
        ++m_p;
    else
        digits();
    if (m_p < m_end && *m_p == '.') {
        ++m_p;
        digits();
    }
    if (m_p < m_end && (*m_p == 'e' || *m_p == 'E')) {
        ++m_p;
        if (m_p < m_end && (*m_p == '-' || *m_p == '+'))
            ++m_p;
        digits();
    }
    return m_p != start;
}

int Scanner::compareKeys(const Member& a, const Member& b) const
{
    const int size = std::min(a.canonicalSize, b.canonicalSize);
    const int c = std::memcmp(keyData(a), keyData(b), size_t(size));
    if (c != 0)
        return c;
    return a.canonicalSize - b.canonicalSize;
}

// m_order: the members first .. first + count - 1 of m_open, by key. Equal
// keys sort by their position, so that the last one of a run is the one
// that Qt keeps.
void Scanner::sortByKey(size_t first, size_t count)
{
    m_order.resize(count);
    for (size_t i = 0; i < count; ++i)
        m_order[i] = int(first + i);
    std::sort(m_order.begin(), m_order.end(), [this](int a, int b) {
        const int c = compareKeys(m_open[size_t(a)], m_open[size_t(b)]);
        return c != 0 ? c < 0 : a < b;
    });
}

bool Scanner::hasDuplicateSorted(size_t first, size_t count)
{
    sortByKey(first, count);
    for (size_t i = 0; i + 1 < count; ++i) {
        if (compareKeys(m_open[size_t(m_order[i])], m_open[size_t(m_order[i + 1])]) == 0)
            return true;
    }
    return false;
}

bool Scanner::hasDuplicate(size_t first, size_t count)
{
    if (count <= 8) {
        // Equal keys have equal sizes and first bytes: where no two members
        // share the bit of those, no key comes twice.
        quint64 seen = 0;
        bool clash = false;
        for (size_t i = first; i < first + count; ++i) {
            const Member& m = m_open[i];
            const uint size = uint(m.canonicalSize);
            const uint head = size ? uchar(keyData(m)[0]) : 0;
            const quint64 bit = quint64(1) << ((size * 5 + head) & 63);
            clash = clash || (seen & bit);
            seen |= bit;
        }
        if (!clash)
            return false;
        for (size_t i = first; i + 1 < first + count; ++i) {
            const Member& a = m_open[i];
            const char* aKey = keyData(a);
            for (size_t j = i + 1; j < first + count; ++j) {
                const Member& b = m_open[j];
                if (a.canonicalSize != b.canonicalSize)
                    continue;
                const char* bKey = keyData(b);
                if (a.canonicalSize == 0
                    || (aKey[0] == bKey[0]
                        && std::memcmp(aKey, bKey, size_t(a.canonicalSize)) == 0))
                    return true;
            }
        }
        return false;
    }
    // Larger objects: every key into a hash set, open addressing with
    // linear probing, at most half full. Cheaper than sorting the keys.
    // Keys chosen to collide (the hash has no secret) would make it
    // quadratic: past a few probes a key on average, the keys are sorted.
    size_t slotCount = 32;
    while (slotCount < 2 * count)
        slotCount *= 2;
    m_slots.assign(slotCount, -1);
    const size_t mask = slotCount - 1;
    size_t probesLeft = 4 * count;
    for (size_t i = first; i < first + count; ++i) {
        const Member& m = m_open[i];
        const char* key = keyData(m);
        const size_t size = size_t(m.canonicalSize);
        for (size_t slot = hashKey(key, size) & mask;; slot = (slot + 1) & mask) {
            if (probesLeft-- == 0)
                return hasDuplicateSorted(first, count);
            const int held = m_slots[slot];
            if (held < 0) {
                m_slots[slot] = int(i);
                break;
            }
            const Member& other = m_open[size_t(held)];
            if (size_t(other.canonicalSize) == size && std::memcmp(keyData(other), key, size) == 0)
                return true;
#if defined(ZQ_JSONSCAN_FAULT) && ZQ_JSONSCAN_FAULT == 2
            // Broken variant 2: a collision replaces the key held instead
            // of probing on, so that key's later duplicate goes unseen.
            m_slots[slot] = int(i);
            break;
#endif
        }
    }
    return false;
}

// Gives every member but the last of a key a new key, one that no member of
// the object has, and marks it to be dropped. False when every key is
// named once.
bool Scanner::renameDuplicates(size_t first, size_t count)
{
    sortByKey(first, count);
    const auto taken = [this](const QByteArray& key) {
        const auto it = std::lower_bound(m_order.begin(), m_order.end(), key,
                                         [this](int index, const QByteArray& k) {
            const Member& m = m_open[size_t(index)];
            const int size = std::min(m.canonicalSize, k.size());
            const int c = std::memcmp(keyData(m), k.constData(), size_t(size));
            return c != 0 ? c < 0 : m.canonicalSize < k.size();
        });
        if (it == m_order.end())
            return false;
        const Member& m = m_open[size_t(*it)];
        return m.canonicalSize == key.size()
            && std::memcmp(keyData(m), key.constData(), size_t(key.size())) == 0;
    };
    qint64 next = 0;
    bool renamed = false;
    for (size_t i = 0; i + 1 < count; ++i) {
        Member& member = m_open[size_t(m_order[i])];
        if (compareKeys(member, m_open[size_t(m_order[i + 1])]) != 0)
            continue;
        QByteArray key;
        do {
            key = QByteArray::number(next++);
        } while (taken(key));
        m_renames.push_back({member.keyBegin, member.keyEnd, key});
        // Never the last member: a later one has the same key.
        m_drops.push_back({member.keyBegin - 1, member.end});
        renamed = true;
    }
    return renamed;
}

bool Scanner::endObject(size_t first)
{
    const size_t count = m_open.size() - first;
    if (count >= 2) {
        if (!m_collect) {
            if (hasDuplicate(first, count)) {
                m_duplicate = true;
                return false;   // the answer is known
            }
        } else if (hasDuplicate(first, count) && renameDuplicates(first, count)) {
            // Found first without the sort, which only renaming needs.
            m_duplicate = true;
        }
    }
    m_open.resize(first);
    return true;
}

// Measured on Qt 5.15.8 (glibc, 64-bit), what its document holds once
// built: 16 bytes an element, which the doubling of its vector may make 32;
// a member is two elements, its key and its value; a container that holds
// something about 64 bytes of its own (an empty one none); a string its
// text, in UTF-16 at most, behind a header of 8 bytes. An estimate from
// above: [[0],[0],...] is 32 times its text, [0,0,...] 16 times, a long
// string at most twice; the document itself a few KiB.
qint64 Scanner::decodedBytes() const
{
    return 8192 + 32 * (m_values + m_members) + 64 * m_containers + 16 * m_strings
        + 2 * m_stringBytes;
}

QByteArray Scanner::renamed(const QByteArray& text)
{
    std::sort(m_renames.begin(), m_renames.end(),
              [](const Rename& a, const Rename& b) { return a.keyBegin < b.keyBegin; });
    qint64 size = text.size();
    for (const Rename& r : m_renames)
        size += r.key.size() - (r.keyEnd - r.keyBegin);
    QByteArray out;
    out.reserve(int(size));
    int at = 0;
    for (const Rename& r : m_renames) {
        out.append(text.constData() + at, r.keyBegin - at);
        out.append(r.key);
        at = r.keyEnd;
    }
    out.append(text.constData() + at, text.size() - at);
    return out;
}

// One pass over the text: an earlier duplicate inside one already dropped
// goes with it.
QByteArray Scanner::stripped(const QByteArray& text)
{
    std::sort(m_drops.begin(), m_drops.end(),
              [](const Drop& a, const Drop& b) { return a.begin < b.begin; });
    QByteArray out;
    out.reserve(text.size());
    int at = 0;
    for (const Drop& d : m_drops) {
        if (d.begin < at)
            continue;
        out.append(text.constData() + at, d.begin - at);
        at = d.end;
    }
    out.append(text.constData() + at, text.size() - at);
    return out;
}

} // namespace

QJsonDocument JsonBodyParser::parse(const QByteArray& text)
{
    return parse(text, 0, nullptr);
}

QJsonDocument JsonBodyParser::parse(const QByteArray& text, qint64 maxDecodedBytes,
                                    bool* tooLarge)
{
    if (tooLarge)
        *tooLarge = false;
    const auto overBound = [&](const Scanner& scanner) {
        if (maxDecodedBytes <= 0 || scanner.decodedBytes() <= maxDecodedBytes)
            return false;
        if (tooLarge)
            *tooLarge = true;
        return true;
    };
    // One scan finds every duplicate and counts what Qt would build.
    Scanner scanner(text, true);
    scanner.scan();
    if (overBound(scanner))
        return QJsonDocument();
    if (!scanner.foundDuplicate())
        return QJsonDocument::fromJson(text);
    // Qt accepts the text exactly when it accepts it with the earlier
    // duplicates under keys of their own: it reads the same values. The text
    // without them then gives the object Qt builds with the last value
    // winning, whatever order Qt keeps its keys in.
    if (QJsonDocument::fromJson(scanner.renamed(text)).isNull())
        return QJsonDocument();
    return QJsonDocument::fromJson(scanner.stripped(text));
}

bool JsonBodyParser::hasDuplicateKeys(const QByteArray& text)
{
    Scanner scanner(text, false);
    scanner.scan();
    return scanner.foundDuplicate();
}

qint64 JsonBodyParser::decodedSizeEstimate(const QByteArray& text)
{
    Scanner scanner(text, true);
    scanner.scan();
    return scanner.decodedBytes();
}
