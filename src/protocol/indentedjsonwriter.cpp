#include "indentedjsonwriter.h"
#include "jsontext.h"
#include "plainjsontext.h"

#include <QtCore/QString>

#include <cstring>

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

int IndentedJsonWriter::append(QByteArray& out, const PlainJsonText& text)
{
    IndentedJsonWriter writer(out);
    writer.writeLiteral("{\n", 2);
    writer.writePlainContent(text, 0, 1);
    writer.writeLiteral("}\n", 2);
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

void IndentedJsonWriter::writePlainContent(const PlainJsonText& text, int node, int level)
{
    const bool object = text.kind(node) == PlainJsonText::Object;
    const int count = text.childCount(node);
    for (int i = 0; i < count; ++i) {
        const int child = text.child(node, i);
        writeIndent(level);
        if (object) {
            writeLiteral(text.keyBegin(child), int(text.keyEnd(child) - text.keyBegin(child)));
            writeLiteral(": ", 2);
        }
        writePlainValue(text, child, level);
        if (i + 1 == count)
            writeLiteral("\n", 1);
        else
            writeLiteral(",\n", 2);
    }
}

void IndentedJsonWriter::writePlainValue(const PlainJsonText& text, int node, int level)
{
    switch (text.kind(node)) {
    case PlainJsonText::Literal:
        writeLiteral(text.begin(node), int(text.end(node) - text.begin(node)));
        break;
    case PlainJsonText::SlashedString: {
        // Written as the text has it, but for the solidus Qt never escapes.
        const char* from = text.begin(node);
        const char* const end = text.end(node);
        ensure(end - from);
        while (from != end) {
            const char c = *from++;
            if (c == '\\') {
                // An escape is two bytes, the second always before the
                // closing quote; of \/ only the solidus stays.
                const char escaped = *from++;
                if (escaped != '/')
                    *m_cursor++ = c;
                *m_cursor++ = escaped;
                continue;
            }
            *m_cursor++ = c;
        }
        break;
    }
    case PlainJsonText::Object:
        writeLiteral("{\n", 2);
        writePlainContent(text, node, level + 1);
        writeIndent(level);
        writeLiteral("}", 1);
        break;
    case PlainJsonText::Array:
        writeLiteral("[\n", 2);
        writePlainContent(text, node, level + 1);
        writeIndent(level);
        writeLiteral("]", 1);
        break;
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
    ensure(JsonText::MaxNumberBytes);
    m_cursor += JsonText::numberText(d, m_cursor);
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
        ensure(JsonText::MaxBytesPerUnit * (sliceEnd - src + 1));
        m_cursor = JsonText::escapeSlice(src, sliceEnd, end, m_cursor);
    }
    ensure(1);
    *m_cursor++ = '"';
}
