// A reference for decoded bodies, written apart from JsonBodyParser and
// sharing nothing with it: whether Qt accepts a body is Qt's own answer, and
// the body itself is built here by a plain recursive reader, with the last
// value of a key winning.
//
// Qt's parser leaks when a key comes twice, so Qt is never given a text with
// a key twice: every scalar and every key is decoded by Qt alone, wrapped in
// a one-element array or object, so that numbers, escapes, surrogates and
// invalid UTF-8 come out exactly as Qt reads them, and whether Qt accepts the
// whole text is its answer for a copy in which every key is replaced by one
// of its own ("k0", "k1", ...), which it reads the same way. The reader
// here only follows the structure; where it cannot, Qt is asked about the
// text itself (with leak detection off), and must refuse it.
//
// Keys are one key when their UTF-16 is the same, except that keys holding
// U+0000 are compared up to the first U+0000 and by their length, as Qt
// compares keys written without escapes (the decoder keeps one member of
// such keys; where Qt would keep both, that is the documented exception).
#ifndef REFERENCEBODY_H
#define REFERENCEBODY_H

#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    include <sanitizer/lsan_interface.h>
#    define REFERENCE_LSAN 1
#  endif
#endif

namespace reference {

// Qt's parse of a text that may name a key twice.
inline QJsonDocument qtParseUnchecked(const QByteArray& text)
{
#ifdef REFERENCE_LSAN
    __lsan_disable();
#endif
    QJsonDocument doc = QJsonDocument::fromJson(text);
#ifdef REFERENCE_LSAN
    __lsan_enable();
#endif
    return doc;
}

struct Value
{
    enum Kind { Scalar, Array, Object };
    Kind kind = Scalar;
    QJsonValue scalar;
    std::vector<Value> elements;
    std::vector<std::pair<QString, Value>> members;   // keys unique, last value kept
};

inline QString identity(const QString& key)
{
    const int nul = key.indexOf(QChar(0));
    if (nul < 0)
        return key;
    return key.left(nul) + QString(key.size() - nul, QChar(0));
}

class Reader
{
public:
    explicit Reader(const QByteArray& text)
        : m_text(text.constData()), m_p(m_text), m_end(m_text + text.size())
    {
    }

    // The text with every key replaced by one of its own; after document().
    QByteArray uniqueKeys()
    {
        m_unique.append(m_text + m_copied, int(m_end - m_text) - m_copied);
        m_copied = int(m_end - m_text);
        return m_unique;
    }

    // False where the text is not JSON as far as this reader sees, or a
    // scalar or key is one Qt refuses.
    bool document(Value* out)
    {
        if (m_end - m_p >= 3 && uchar(m_p[0]) == 0xEF && uchar(m_p[1]) == 0xBB
            && uchar(m_p[2]) == 0xBF)
            m_p += 3;
        space();
        if (m_p == m_end || (*m_p != '{' && *m_p != '['))
            return false;
        if (!value(out))
            return false;
        space();
        return m_p == m_end;
    }

private:
    void space()
    {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r'))
            ++m_p;
    }

    // The raw text of a string, quotes included.
    bool rawString(QByteArray* raw)
    {
        const char* begin = m_p++;
        while (m_p < m_end && *m_p != '"')
            m_p += *m_p == '\\' ? 2 : 1;
        if (m_p >= m_end)
            return false;
        ++m_p;
        *raw = QByteArray(begin, int(m_p - begin));
        return true;
    }

    bool value(Value* out)
    {
        space();
        if (m_p == m_end)
            return false;
        if (*m_p == '{')
            return object(out);
        if (*m_p == '[')
            return array(out);
        QByteArray raw;
        if (*m_p == '"') {
            if (!rawString(&raw))
                return false;
        } else {
            const char* begin = m_p;
            while (m_p < m_end && !std::strchr(" \t\n\r,]}", *m_p))
                ++m_p;
            raw = QByteArray(begin, int(m_p - begin));
        }
        const QJsonDocument one = QJsonDocument::fromJson("[" + raw + "]");
        if (!one.isArray() || one.array().size() != 1)
            return false;
        out->kind = Value::Scalar;
        out->scalar = one.array().at(0);
        return true;
    }

    bool array(Value* out)
    {
        out->kind = Value::Array;
        ++m_p;
        space();
        if (m_p < m_end && *m_p == ']') {
            ++m_p;
            return true;
        }
        for (;;) {
            Value element;
            if (!value(&element))
                return false;
            out->elements.push_back(std::move(element));
            space();
            if (m_p == m_end)
                return false;
            if (*m_p++ == ']')
                return true;
            if (m_p[-1] != ',')
                return false;
        }
    }

    bool object(Value* out)
    {
        out->kind = Value::Object;
        QHash<QString, size_t> index;   // identity of a key: its member
        ++m_p;
        space();
        if (m_p < m_end && *m_p == '}') {
            ++m_p;
            return true;
        }
        for (;;) {
            space();
            QByteArray raw;
            if (m_p == m_end || *m_p != '"' || !rawString(&raw))
                return false;
            const QJsonDocument one = QJsonDocument::fromJson("{" + raw + ":0}");
            if (!one.isObject() || one.object().size() != 1)
                return false;
            const QString key = one.object().begin().key();
            const int keyBegin = int(m_p - m_text) - raw.size();
            m_unique.append(m_text + m_copied, keyBegin - m_copied);
            m_unique += "\"k" + QByteArray::number(m_keys++) + '"';
            m_copied = int(m_p - m_text);
            space();
            if (m_p == m_end || *m_p++ != ':')
                return false;
            Value member;
            if (!value(&member))
                return false;
            const QString id = identity(key);
            const auto it = index.constFind(id);
            if (it != index.constEnd()) {
                out->members[*it] = {key, std::move(member)};   // the last one wins
            } else {
                index.insert(id, out->members.size());
                out->members.emplace_back(key, std::move(member));
            }
            space();
            if (m_p == m_end)
                return false;
            if (*m_p++ == '}')
                return true;
            if (m_p[-1] != ',')
                return false;
        }
    }

    const char* m_text;
    const char* m_p;
    const char* m_end;
    QByteArray m_unique;
    int m_copied = 0;
    qint64 m_keys = 0;
};

// Qt's acceptance of text and, if it accepts it, the body built here.
// *readable is false when the reader could not follow a text Qt accepted.
inline bool parse(const QByteArray& text, Value* out, bool* readable)
{
    *readable = true;
    Reader reader(text);
    if (reader.document(out))
        return !QJsonDocument::fromJson(reader.uniqueKeys()).isNull();
    *out = Value();
    if (qtParseUnchecked(text).isNull())
        return false;
    *readable = false;
    return true;
}

// Compares without QJsonObject's lookups, which miss keys in objects that
// mix keys stored as UTF-8 and as UTF-16.
inline bool matches(const QJsonValue& v, const Value& r)
{
    switch (r.kind) {
    case Value::Scalar:
        return v.type() == r.scalar.type() && v == r.scalar;
    case Value::Array: {
        if (!v.isArray())
            return false;
        const QJsonArray a = v.toArray();
        if (size_t(a.size()) != r.elements.size())
            return false;
        for (int i = 0; i < a.size(); ++i) {
            if (!matches(a.at(i), r.elements[size_t(i)]))
                return false;
        }
        return true;
    }
    case Value::Object: {
        if (!v.isObject())
            return false;
        const QJsonObject o = v.toObject();
        if (size_t(o.size()) != r.members.size())
            return false;
        std::vector<std::pair<QString, QJsonValue>> got;
        for (auto it = o.begin(); it != o.end(); ++it)
            got.emplace_back(it.key(), it.value());
        std::vector<const std::pair<QString, Value>*> want;
        for (const auto& m : r.members)
            want.push_back(&m);
        std::sort(got.begin(), got.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        std::sort(want.begin(), want.end(),
                  [](const auto* a, const auto* b) { return a->first < b->first; });
        for (size_t i = 0; i < got.size(); ++i) {
            if (got[i].first != want[i]->first || !matches(got[i].second, want[i]->second))
                return false;
        }
        return true;
    }
    }
    return false;
}

// The body a frame carries: the top-level object, or an empty one for an array.
inline bool matchesBody(const QJsonObject& body, const Value& r)
{
    if (r.kind == Value::Array)
        return body.isEmpty();
    return matches(QJsonValue(body), r);
}

} // namespace reference

#endif // REFERENCEBODY_H
