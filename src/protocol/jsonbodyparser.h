// JSON body parsing that builds what QJsonDocument::fromJson builds, without
// its leak on duplicate keys.
#ifndef JSONBODYPARSER_H
#define JSONBODYPARSER_H

#include <QtCore/QByteArray>
#include <QtCore/QJsonDocument>

// Qt 5.15's parser keeps the last value of a key named twice in one object,
// but when the earlier value is an array or an object it never frees that
// value: every such body leaks, for good, memory in proportion to its size.
//
// parse() first scans the text along the grammar of Qt's parser, as far as
// that parser would read it, and compares the keys of every object as Qt
// decodes them (escapes such as "\u0061" or "\q", surrogates, one key
// spelled in UTF-8 and in escapes). A text without duplicate keys, the
// common case, goes to QJsonDocument::fromJson unchanged. Otherwise Qt
// reads the text once with each earlier duplicate under a key of its own,
// unique in its object, so that it parses the very same values and fails
// exactly where it would have failed; if it accepts that, the result is
// Qt's parse of the text with the earlier duplicate members cut out. The
// document is the one Qt builds from the text without the earlier
// duplicates, and nothing is leaked. Each step is one pass over the text.
// (Qt itself keeps the last value only in objects of up to about 17
// members: in larger ones its sort loses the order of equal keys.)
//
// The scan also counts what Qt would build (values, members, containers,
// string bytes), so that a body whose document would take more memory than
// a bound can be refused before Qt builds it.
class JsonBodyParser
{
public:
    static QJsonDocument parse(const QByteArray& text);
    // With a bound (0: none) on the estimate of decodedSizeEstimate(): a text
    // above it gives a null document and *tooLarge true, and Qt never reads it.
    static QJsonDocument parse(const QByteArray& text, qint64 maxDecodedBytes, bool* tooLarge);

    // An estimate from above of the memory Qt's document of text takes, in
    // bytes, from the scan of the whole text (as far as Qt would read it).
    static qint64 decodedSizeEstimate(const QByteArray& text);

    // The scan alone: whether some object of text, as far as Qt's parser
    // would read the text, names a key twice.
    static bool hasDuplicateKeys(const QByteArray& text);
};

#endif // JSONBODYPARSER_H
