#include "jsonbodyparser.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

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

// The UTF-16 key of a canonical form.
QString keyOf(const char* data, int size)
{
    QString key;
    key.reserve(size);
    const auto* p = reinterpret_cast<const uchar*>(data);
    const uchar* end = p + size;
    while (p < end) {
        uint cp = *p;
        if (cp < 0x80) {
            p += 1;
        } else if (cp < 0xE0) {
            cp = ((cp & 0x1F) << 6) | (p[1] & 0x3F);
            p += 2;
        } else if (cp < 0xF0) {
            cp = ((cp & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
            p += 3;
        } else {
            cp = ((cp & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6)
                | (p[3] & 0x3F);
            p += 4;
        }
        if (QChar::requiresSurrogates(cp)) {
            key.append(QChar(QChar::highSurrogate(cp)));
            key.append(QChar(QChar::lowSurrogate(cp)));
        } else {
            key.append(QChar(ushort(cp)));
        }
    }
    return key;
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

// The first '"' or '\\' at or after p, or end. Short strings, the most
// common ones, are looked through here; long ones by memchr. *quote keeps
// the next '"' found that way, so that a long string with many escapes is
// not searched to its end once per escape.
const char* findQuoteOrEscape(const char* p, const char* end, const char** quote)
{
    const char* const stop = std::min(end, p + 24);
    for (; p < stop; ++p) {
        if (*p == '"' || *p == '\\')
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

struct Member
{
    int keyBegin;   // the key's text between its quotes
    int keyEnd;
    int canonical;   // offset of the canonical form in the arena; -1: the text itself
    int canonicalSize;
    int fix;   // repairs inside the member's value, -1 for none
    bool renamed;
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

// What to repair in one array or object of Qt's result.
struct Fix
{
    std::vector<QString> removed;   // the keys given to earlier duplicates
    std::vector<std::pair<QString, int>> members;   // key of a member with repairs inside
    std::vector<std::pair<int, int>> elements;   // index of an element with repairs inside
};

struct Rename
{
    int keyBegin;
    int keyEnd;
    QByteArray key;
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
    QByteArray rewritten(const QByteArray& text);
    QJsonDocument repaired(const QJsonDocument& doc) const;

private:
    inline bool eatSpace();
    inline char nextToken();
    bool parseValue(int* fix);
    bool parseObject(int* fix);
    bool parseArray(int* fix);
    bool parseKey(Member* member);
    void blankAfterNul(const Member* member);
    bool skipString();
    bool skipNumber();
    bool endObject(size_t first, int* fix);
    bool hasDuplicate(size_t first, size_t count);
    void renameDuplicates(size_t first, size_t count, Fix* fix);
    const char* keyData(const Member& m) const
    {
        return m.canonical < 0 ? m_text + m.keyBegin : m_arena.data() + m.canonical;
    }
    int compareKeys(const Member& a, const Member& b) const;
    int newFix()
    {
        m_fixes.emplace_back();
        return int(m_fixes.size()) - 1;
    }
    void repairObject(QJsonObject& object, int fix) const;
    void repairArray(QJsonArray& array, int fix) const;

    const char* m_text;
    const char* m_p;
    const char* m_end;
    const bool m_collect;
    bool m_duplicate = false;
    int m_depth = 0;
    int m_rootFix = -1;
    MemberStack m_members;   // of the objects being read, innermost last
    std::vector<int> m_order;
    std::string m_arena;
    std::vector<Fix> m_fixes;
    std::vector<Rename> m_renames;
};

bool Scanner::eatSpace()
{
    while (m_p < m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r'))
        ++m_p;
    return m_p < m_end;
}

char Scanner::nextToken()
{
    if (!eatSpace())
        return 0;
    const char token = *m_p++;
    switch (token) {
    case '[':
    case '{':
    case ':':
    case ',':
    case ']':
    case '}':
    case '"':
        return token;
    default:
        return 0;
    }
}

bool Scanner::scan()
{
    if (m_end - m_p > 3 && uchar(m_p[0]) == 0xEF && uchar(m_p[1]) == 0xBB
        && uchar(m_p[2]) == 0xBF)
        m_p += 3;
    const char token = nextToken();
    if (token == '[')
        return parseArray(&m_rootFix);
    if (token == '{')
        return parseObject(&m_rootFix);
    return false;
}

bool Scanner::parseValue(int* fix)
{
    // The caller has made sure that a byte follows.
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
    case '"':
        return skipString();
    case '[':
        return parseArray(fix);
    case '{':
        return parseObject(fix);
    case ',':
    case ']':
    case '}':
        return false;
    default:
        --m_p;
        return skipNumber();
    }
}

bool Scanner::parseObject(int* fix)
{
    if (++m_depth > NestingLimit)
        return false;
    const size_t first = m_members.size();
    char token = nextToken();
    while (token == '"') {
        Member member;
        if (!parseKey(&member))
            return false;
        if (nextToken() != ':' || !eatSpace())
            return false;
        const size_t index = m_members.size();
        m_members.push_back(member);
        int valueFix = -1;
        if (!parseValue(&valueFix))
            return false;
        m_members[index].fix = valueFix;
        token = nextToken();
        if (token != ',')
            break;
        token = nextToken();
        if (token == '}')
            return false;
    }
    if (token != '}')
        return false;
    --m_depth;
    return endObject(first, fix);
}

bool Scanner::parseArray(int* fix)
{
    if (++m_depth > NestingLimit)
        return false;
    if (!eatSpace())
        return false;
    if (*m_p == ']') {
        ++m_p;
    } else {
        for (int index = 0;; ++index) {
            if (!eatSpace())
                return false;
            int elementFix = -1;
            if (!parseValue(&elementFix))
                return false;
            if (elementFix >= 0) {
                if (*fix < 0)
                    *fix = newFix();
                m_fixes[size_t(*fix)].elements.emplace_back(index, elementFix);
            }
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
    uchar bits = 0;
    while (quote < m_end && *quote != '"' && *quote != '\\')
        bits |= uchar(*quote++);
    if (quote == m_end)
        return false;
    member->keyBegin = int(begin - m_text);
    member->fix = -1;
    member->renamed = false;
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

bool Scanner::hasDuplicate(size_t first, size_t count)
{
    if (count <= 8) {
        for (size_t i = first; i + 1 < first + count; ++i) {
            const Member& a = m_members[i];
            const char* aKey = keyData(a);
            for (size_t j = i + 1; j < first + count; ++j) {
                const Member& b = m_members[j];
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
    m_order.resize(count);
    for (size_t i = 0; i < count; ++i)
        m_order[i] = int(first + i);
    // Equal keys sort by their position, so that the last one of a run is the
    // one that Qt keeps.
    std::sort(m_order.begin(), m_order.end(), [this](int a, int b) {
        const int c = compareKeys(m_members[size_t(a)], m_members[size_t(b)]);
        return c != 0 ? c < 0 : a < b;
    });
    for (size_t i = 0; i + 1 < count; ++i) {
        if (compareKeys(m_members[size_t(m_order[i])], m_members[size_t(m_order[i + 1])]) == 0)
            return true;
    }
    return false;
}

// Gives every member but the last of a key a new key, one that no member of
// the object has.
void Scanner::renameDuplicates(size_t first, size_t count, Fix* fix)
{
    m_order.resize(count);
    for (size_t i = 0; i < count; ++i)
        m_order[i] = int(first + i);
    std::sort(m_order.begin(), m_order.end(), [this](int a, int b) {
        const int c = compareKeys(m_members[size_t(a)], m_members[size_t(b)]);
        return c != 0 ? c < 0 : a < b;
    });
    const auto taken = [this](const QByteArray& key) {
        const auto it = std::lower_bound(m_order.begin(), m_order.end(), key,
                                         [this](int index, const QByteArray& k) {
            const Member& m = m_members[size_t(index)];
            const int size = std::min(m.canonicalSize, k.size());
            const int c = std::memcmp(keyData(m), k.constData(), size_t(size));
            return c != 0 ? c < 0 : m.canonicalSize < k.size();
        });
        if (it == m_order.end())
            return false;
        const Member& m = m_members[size_t(*it)];
        return m.canonicalSize == key.size()
            && std::memcmp(keyData(m), key.constData(), size_t(key.size())) == 0;
    };
    qint64 next = 0;
    for (size_t i = 0; i + 1 < count; ++i) {
        Member& member = m_members[size_t(m_order[i])];
        if (compareKeys(member, m_members[size_t(m_order[i + 1])]) != 0)
            continue;
        QByteArray key;
        do {
            key = QByteArray::number(next++);
        } while (taken(key));
        member.renamed = true;
        fix->removed.push_back(QString::fromLatin1(key));
        m_renames.push_back({member.keyBegin, member.keyEnd, key});
    }
}

bool Scanner::endObject(size_t first, int* fix)
{
    const size_t count = m_members.size() - first;
    const bool duplicate = count >= 2 && hasDuplicate(first, count);
    if (duplicate) {
        m_duplicate = true;
        if (!m_collect)
            return false;   // the answer is known
        *fix = newFix();
        renameDuplicates(first, count, &m_fixes[size_t(*fix)]);
    }
    if (m_collect) {
        for (size_t i = first; i < first + count; ++i) {
            const Member& member = m_members[i];
            // A renamed member's value goes as a whole, repairs and all.
            if (member.fix < 0 || member.renamed)
                continue;
            if (*fix < 0)
                *fix = newFix();
            m_fixes[size_t(*fix)].members.emplace_back(
                keyOf(keyData(member), member.canonicalSize), member.fix);
        }
    }
    m_members.resize(first);
    return true;
}

QByteArray Scanner::rewritten(const QByteArray& text)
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

void Scanner::repairObject(QJsonObject& object, int fix) const
{
    const Fix& f = m_fixes[size_t(fix)];
    for (const QString& key : f.removed)
        object.remove(key);
    for (const auto& member : f.members) {
        const QJsonValue value = object.value(member.first);
        if (value.isObject()) {
            QJsonObject child = value.toObject();
            repairObject(child, member.second);
            object.insert(member.first, child);
        } else if (value.isArray()) {
            QJsonArray child = value.toArray();
            repairArray(child, member.second);
            object.insert(member.first, child);
        }
    }
}

void Scanner::repairArray(QJsonArray& array, int fix) const
{
    for (const auto& element : m_fixes[size_t(fix)].elements) {
        const QJsonValue value = array.at(element.first);
        if (value.isObject()) {
            QJsonObject child = value.toObject();
            repairObject(child, element.second);
            array.replace(element.first, child);
        } else if (value.isArray()) {
            QJsonArray child = value.toArray();
            repairArray(child, element.second);
            array.replace(element.first, child);
        }
    }
}

QJsonDocument Scanner::repaired(const QJsonDocument& doc) const
{
    if (m_rootFix < 0)
        return doc;
    if (doc.isObject()) {
        QJsonObject object = doc.object();
        repairObject(object, m_rootFix);
        return QJsonDocument(object);
    }
    QJsonArray array = doc.array();
    repairArray(array, m_rootFix);
    return QJsonDocument(array);
}

} // namespace

QJsonDocument JsonBodyParser::parse(const QByteArray& text)
{
    if (!hasDuplicateKeys(text))
        return QJsonDocument::fromJson(text);
    Scanner scanner(text, true);
    scanner.scan();
    const QJsonDocument doc = QJsonDocument::fromJson(scanner.rewritten(text));
    if (doc.isNull())
        return doc;
    return scanner.repaired(doc);
}

bool JsonBodyParser::hasDuplicateKeys(const QByteArray& text)
{
    Scanner scanner(text, false);
    scanner.scan();
    return scanner.foundDuplicate();
}
