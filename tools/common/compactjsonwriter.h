// The compact JSON text of an object, written a chunk at a time.
#ifndef COMPACTJSONWRITER_H
#define COMPACTJSONWRITER_H

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>

#include <functional>

// Produces exactly the bytes of QJsonDocument(object).toJson(Compact): keys
// in the object's own (sorted) order, no spaces, the string escapes Qt
// writes (\" \\ \b \f \n \r \t, other control characters as \u00XX, a lone
// surrogate as \uXXXX, everything else as UTF-8) and Qt's number forms
// (every number as a double with the fewest digits that read back; integral
// values below 2^64 without an exponent; inf and nan as null).
//
// The text is handed to a sink in chunks of at most ChunkSize bytes as it is
// produced, so a line of any length is never held whole: one long string
// costs its QString and one chunk, not the escaped text (up to six bytes per
// character) on top of it, nor the copies a growing buffer makes.
class CompactJsonWriter
{
public:
    enum : int { ChunkSize = 64 * 1024 };

    // Takes one chunk; returns false to stop the writing.
    using Sink = std::function<bool(const QByteArray& chunk)>;

    // Writes the object's text and a newline; false when the sink stopped it.
    static bool writeLine(const QJsonObject& object, const Sink& sink);
    // The same line as one array.
    static QByteArray line(const QJsonObject& object);

private:
    explicit CompactJsonWriter(const Sink& sink);

    void writeObject(const QJsonObject& object);
    void writeArray(const QJsonArray& array);
    void writeValue(const QJsonValue& value);
    void writeString(const QString& text);
    void writeNumber(double d);
    void writeLiteral(const char* text, int size);
    void ensure(int bytes);
    void flush();

    const Sink& m_sink;
    QByteArray m_buffer;
    char* m_cursor;
    char* m_end;
    bool m_stopped = false;
};

#endif // COMPACTJSONWRITER_H
