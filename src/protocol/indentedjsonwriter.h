// Writer of message bodies in the indented JSON layout peers receive.
#ifndef INDENTEDJSONWRITER_H
#define INDENTEDJSONWRITER_H

#include <QtCore/QByteArray>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>

class PlainJsonText;

// Produces exactly the bytes of QJsonDocument(value).toJson(Indented): keys
// in the object's own (sorted) order, four spaces per level, the same string
// escapes (control characters, quote and backslash; a lone surrogate as
// \uXXXX; everything else as UTF-8), the same number forms (every number as
// a double with the fewest digits that read back: integral values below 2^64
// in fixed form, others in Qt's general form; inf and nan as null) and the
// trailing newline.
//
// It appends to a buffer the caller owns, a frame under construction for
// instance, growing it geometrically, so a body costs no intermediate text
// and, once the buffer has grown, no allocation beyond those Qt makes to
// hand out keys and strings.
class IndentedJsonWriter
{
public:
    // Appends the document text and returns the number of bytes appended.
    static int append(QByteArray& out, const QJsonObject& object);
    static int append(QByteArray& out, const QJsonArray& array);
    // The same bytes for the document of a plain text, written from the
    // text: what append(out, QJsonDocument::fromJson(text).object()) appends.
    static int append(QByteArray& out, const PlainJsonText& text);

    static QByteArray toJson(const QJsonObject& object);
    static QByteArray toJson(const QJsonArray& array);

private:
    explicit IndentedJsonWriter(QByteArray& out);
    int finish();

    void writeObjectContent(const QJsonObject& object, int level);
    void writeArrayContent(const QJsonArray& array, int level);
    void writeValue(const QJsonValue& value, int level);
    void writePlainContent(const PlainJsonText& text, int node, int level);
    void writePlainValue(const PlainJsonText& text, int node, int level);
    void writeString(const QString& text);
    void writeNumber(double d);
    void writeIndent(int level);
    void writeLiteral(const char* text, int size);
    void ensure(qsizetype bytes);

    QByteArray& m_out;
    int m_start;
    char* m_cursor;
    char* m_end;
};

#endif // INDENTEDJSONWRITER_H
