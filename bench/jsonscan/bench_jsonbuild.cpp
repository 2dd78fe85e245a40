// Whether a QJsonObject can be built from outside Qt's parser for less than
// QJsonDocument::fromJson costs, or than JsonBodyParser::parse (the scan,
// then fromJson) costs. Every way below builds the same document from the
// same body; the "build_*" ways start from the values already decoded (keys
// and strings as QString, numbers as double), so that they show what the
// public construction API alone costs, a floor for any parser of our own
// that builds through it:
//   fromjson        QJsonDocument::fromJson
//   today           JsonBodyParser::parse: the duplicate-key scan + fromJson
//   scan            the scan alone
//   build_insert    QJsonObject::insert / QJsonArray::append, members in text order
//   build_sorted    the same, members inserted in key order (appends at the end)
//   build_variant   QVariantMap / QVariantList, then QJsonObject::fromVariantMap
//   build_cbor      QCborMap / QCborArray, then QCborMap::toJsonObject
//   onepass         a plain one-pass parser (valid text only) building through insert
//
// Usage:
//   bench_jsonbuild [--reps N]                 median ns per body of interleaved runs
//   bench_jsonbuild --count WAY BODY ITERS     runs one way ITERS times with callgrind's
//                                              collection on only around the loop:
//   valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file=/dev/null
//       bench_jsonbuild --count today records_1KiB 200
//   (instructions per body: the "Collected" figure / ITERS)
#include "jsonbodies.h"
#include "protocol/jsonbodyparser.h"

#include <QtCore/QCborArray>
#include <QtCore/QCborMap>
#include <QtCore/QCborValue>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QVariantMap>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#  include <valgrind/callgrind.h>
#else
#  define CALLGRIND_TOGGLE_COLLECT
#endif

namespace {

QByteArray keys(int size)
{
    QByteArray body = "{";
    for (int i = 0; body.size() < size - 16; ++i)
        body += (i ? ",\"k" : "\"k") + QByteArray::number(i) + "\":0";
    return body + "}";
}

// A value already decoded.
struct Node
{
    QJsonValue::Type type = QJsonValue::Null;
    bool boolean = false;
    double number = 0;
    QString string;
    std::vector<std::pair<QString, Node>> members;   // in text order
    std::vector<Node> items;
};

Node toNode(const QJsonValue& v)
{
    Node n;
    n.type = v.type();
    switch (v.type()) {
    case QJsonValue::Bool:
        n.boolean = v.toBool();
        break;
    case QJsonValue::Double:
        n.number = v.toDouble();
        break;
    case QJsonValue::String:
        n.string = v.toString();
        break;
    case QJsonValue::Array:
        for (const QJsonValue& item : v.toArray())
            n.items.push_back(toNode(item));
        break;
    case QJsonValue::Object: {
        const QJsonObject o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it)
            n.members.emplace_back(it.key(), toNode(it.value()));
        break;
    }
    default:
        break;
    }
    return n;
}

// The members of every object back in the order of the text, which
// QJsonObject does not keep: the bodies name "items" first and "pad" last,
// their records "id", "name", "value", "on", "tags".
void toTextOrder(Node* n)
{
    static const QStringList order = {"heartbeat", "client_name", "client_ip", "server_ip",
                                      "items", "id", "name", "value", "on", "tags", "pad"};
    std::stable_sort(n->members.begin(), n->members.end(), [](const auto& a, const auto& b) {
        return order.indexOf(a.first) < order.indexOf(b.first);
    });
    for (auto& m : n->members)
        toTextOrder(&m.second);
    for (auto& i : n->items)
        toTextOrder(&i);
}

QJsonValue buildJson(const Node& n)
{
    switch (n.type) {
    case QJsonValue::Bool:
        return QJsonValue(n.boolean);
    case QJsonValue::Double:
        return QJsonValue(n.number);
    case QJsonValue::String:
        return QJsonValue(n.string);
    case QJsonValue::Array: {
        QJsonArray a;
        for (const Node& item : n.items)
            a.append(buildJson(item));
        return a;
    }
    case QJsonValue::Object: {
        QJsonObject o;
        for (const auto& m : n.members)
            o.insert(m.first, buildJson(m.second));
        return o;
    }
    default:
        return QJsonValue(QJsonValue::Null);
    }
}

QVariant buildVariant(const Node& n)
{
    switch (n.type) {
    case QJsonValue::Bool:
        return QVariant(n.boolean);
    case QJsonValue::Double:
        return QVariant(n.number);
    case QJsonValue::String:
        return QVariant(n.string);
    case QJsonValue::Array: {
        QVariantList a;
        a.reserve(int(n.items.size()));
        for (const Node& item : n.items)
            a.append(buildVariant(item));
        return a;
    }
    case QJsonValue::Object: {
        QVariantMap o;
        for (const auto& m : n.members)
            o.insert(m.first, buildVariant(m.second));
        return o;
    }
    default:
        return QVariant::fromValue(nullptr);
    }
}

QCborValue buildCbor(const Node& n)
{
    switch (n.type) {
    case QJsonValue::Bool:
        return QCborValue(n.boolean);
    case QJsonValue::Double:
        return QCborValue(n.number);
    case QJsonValue::String:
        return QCborValue(n.string);
    case QJsonValue::Array: {
        QCborArray a;
        for (const Node& item : n.items)
            a.append(buildCbor(item));
        return a;
    }
    case QJsonValue::Object: {
        QCborMap o;
        for (const auto& m : n.members)
            o.insert(m.first, buildCbor(m.second));
        return o;
    }
    default:
        return QCborValue(QCborValue::Null);
    }
}

// A plain recursive parser of valid JSON without escapes in its strings,
// enough for these bodies; it builds through QJsonObject::insert.
class OnePass
{
public:
    explicit OnePass(const QByteArray& text) : m_p(text.constData()), m_end(m_p + text.size()) {}

    QJsonValue value()
    {
        space();
        switch (*m_p) {
        case '{': {
            ++m_p;
            QJsonObject o;
            space();
            if (*m_p == '}') {
                ++m_p;
                return o;
            }
            for (;;) {
                space();
                const QString key = string();
                space();
                ++m_p;   // ':'
                o.insert(key, value());
                space();
                if (*m_p++ == '}')
                    return o;
            }
        }
        case '[': {
            ++m_p;
            QJsonArray a;
            space();
            if (*m_p == ']') {
                ++m_p;
                return a;
            }
            for (;;) {
                a.append(value());
                space();
                if (*m_p++ == ']')
                    return a;
            }
        }
        case '"':
            return string();
        case 't':
            m_p += 4;
            return true;
        case 'f':
            m_p += 5;
            return false;
        case 'n':
            m_p += 4;
            return QJsonValue(QJsonValue::Null);
        default: {
            char* stop = nullptr;
            const double d = std::strtod(m_p, &stop);
            m_p = stop;
            return d;
        }
        }
    }

private:
    void space()
    {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t'))
            ++m_p;
    }
    QString string()
    {
        const char* begin = ++m_p;
        const char* quote = static_cast<const char*>(std::memchr(m_p, '"', size_t(m_end - m_p)));
        m_p = quote + 1;
        return QString::fromUtf8(begin, int(quote - begin));
    }

    const char* m_p;
    const char* m_end;
};

struct Case
{
    const char* name;
    QByteArray body;
    Node textOrder;
    Node keyOrder;
};

struct Way
{
    const char* name;
    std::function<bool(const Case&)> run;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    const int KiB = 1024;
    const QByteArray heartbeat =
        R"({"heartbeat":1,"client_name":"alice","client_ip":"127.0.0.1","server_ip":"127.0.0.1"})";
    std::vector<Case> cases = {
        {"heartbeat", heartbeat, {}, {}},
        {"records_1KiB", bench::recordsBody(KiB), {}, {}},
        {"records_64KiB", bench::recordsBody(64 * KiB), {}, {}},
        {"records_1MiB", bench::recordsBody(KiB * KiB), {}, {}},
        // As packMessage writes them: Qt's indented layout.
        {"heartbeat_indented", QJsonDocument::fromJson(heartbeat).toJson(), {}, {}},
        {"records_1KiB_indented", QJsonDocument::fromJson(bench::recordsBody(KiB)).toJson(), {}, {}},
        // One object of many members, each with a key of its own.
        {"keys_64KiB", keys(64 * KiB), {}, {}},
    };
    for (Case& c : cases) {
        const QJsonDocument doc = QJsonDocument::fromJson(c.body);
        if (doc.isNull() || JsonBodyParser::hasDuplicateKeys(c.body)) {
            std::fprintf(stderr, "bad body for %s\n", c.name);
            return 1;
        }
        c.keyOrder = toNode(doc.object());
        c.textOrder = c.keyOrder;
        toTextOrder(&c.textOrder);
    }

    const std::vector<Way> ways = {
        {"fromjson", [](const Case& c) { return !QJsonDocument::fromJson(c.body).isNull(); }},
        {"today", [](const Case& c) { return !JsonBodyParser::parse(c.body).isNull(); }},
        {"scan", [](const Case& c) { return !JsonBodyParser::hasDuplicateKeys(c.body); }},
        {"build_insert", [](const Case& c) { return !buildJson(c.textOrder).toObject().isEmpty(); }},
        {"build_sorted", [](const Case& c) { return !buildJson(c.keyOrder).toObject().isEmpty(); }},
        {"build_variant", [](const Case& c) {
             return !QJsonObject::fromVariantMap(buildVariant(c.textOrder).toMap()).isEmpty(); }},
        {"build_cbor", [](const Case& c) {
             return !buildCbor(c.textOrder).toMap().toJsonObject().isEmpty(); }},
        {"onepass", [](const Case& c) { return !OnePass(c.body).value().toObject().isEmpty(); }},
    };

    // Every way must give Qt's own document.
    for (const Case& c : cases) {
        const QJsonObject qt = QJsonDocument::fromJson(c.body).object();
        const bool same = buildJson(c.textOrder).toObject() == qt
            && buildJson(c.keyOrder).toObject() == qt
            && QJsonObject::fromVariantMap(buildVariant(c.textOrder).toMap()) == qt
            && buildCbor(c.textOrder).toMap().toJsonObject() == qt
            && OnePass(c.body).value().toObject() == qt;
        if (!same) {
            std::fprintf(stderr, "a way built another document for %s\n", c.name);
            return 1;
        }
    }

    if (argc == 5 && !std::strcmp(argv[1], "--count")) {
        const auto way = std::find_if(ways.begin(), ways.end(),
                                      [&](const Way& w) { return !std::strcmp(w.name, argv[2]); });
        const auto c = std::find_if(cases.begin(), cases.end(),
                                    [&](const Case& k) { return !std::strcmp(k.name, argv[3]); });
        const int iterations = std::atoi(argv[4]);
        if (way == ways.end() || c == cases.end() || iterations < 1) {
            std::fprintf(stderr, "unknown way or body\n");
            return 2;
        }
        bool ok = way->run(*c);   // warm: first-use allocations are not counted
        CALLGRIND_TOGGLE_COLLECT;
        for (int i = 0; i < iterations; ++i)
            ok = way->run(*c) && ok;
        CALLGRIND_TOGGLE_COLLECT;
        return ok ? 0 : 1;
    }

    int reps = 9;
    if (argc == 3 && !std::strcmp(argv[1], "--reps")) {
        reps = std::max(1, std::atoi(argv[2]));
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: bench_jsonbuild [--reps N] | --count WAY BODY ITERS\n");
        return 2;
    }
    std::vector<std::vector<std::vector<double>>> ns(
        cases.size(), std::vector<std::vector<double>>(ways.size()));
    bool ok = true;
    for (int rep = 0; rep < reps; ++rep) {
        for (size_t ci = 0; ci < cases.size(); ++ci) {
            const Case& c = cases[ci];
            const int iterations = c.body.size() > 4096 ? (c.body.size() > 100000 ? 5 : 100) : 5000;
            for (size_t k = 0; k < ways.size(); ++k) {
                const size_t wi = (k + size_t(rep)) % ways.size();
                QElapsedTimer timer;
                timer.start();
                for (int i = 0; i < iterations; ++i)
                    ok = ways[wi].run(c) && ok;
                ns[ci][wi].push_back(double(timer.nsecsElapsed()) / iterations);
            }
        }
    }
    if (!ok) {
        std::fprintf(stderr, "a run gave a wrong result\n");
        return 1;
    }
    std::printf("median ns per body of %d interleaved runs; in brackets the ratio to fromjson\n",
                reps);
    std::printf("%-14s", "way");
    for (const Case& c : cases)
        std::printf(" %24s", c.name);
    std::printf("\n");
    for (size_t wi = 0; wi < ways.size(); ++wi) {
        std::printf("%-14s", ways[wi].name);
        for (size_t ci = 0; ci < cases.size(); ++ci) {
            const double m = median(ns[ci][wi]);
            std::printf(" %15.0f (%6.3f)", m, m / median(ns[ci][0]));
        }
        std::printf("\n");
    }
    return 0;
}
