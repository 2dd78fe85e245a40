#include "compactjsonwriter.h"

#include "protocol/jsontext.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonValue>
#include <QtCore/QString>

#include <cstring>

namespace {

// UTF-16 units escaped per step of a string: at most six bytes each, so a
// step always fits in an empty chunk.
constexpr int StringSlice = 2048;
static_assert(JsonText::MaxBytesPerUnit * (StringSlice + 1) < CompactJsonWriter::ChunkSize, "a string step must fit in one chunk");

}

CompactJsonWriter::CompactJsonWriter(const Sink& sink)
    : m_sink(sink)
    , m_buffer(ChunkSize, Qt::Uninitialized)
{
    m_cursor = m_buffer.data();
    m_end = m_cursor + m_buffer.size();
}

bool CompactJsonWriter::writeLine(const QJsonObject& object, const Sink& sink)
{
    CompactJsonWriter writer(sink);
    writer.writeObject(object);
    writer.writeLiteral("\n", 1);
    writer.flush();
    return !writer.m_stopped;
}

QByteArray CompactJsonWriter::line(const QJsonObject& object)
{
    QByteArray text;
    writeLine(object, [&text](const QByteArray& chunk) {
        text += chunk;
        return true;
    });
    return text;
}

void CompactJsonWriter::flush()
{
    const int used = int(m_cursor - m_buffer.constData());
    m_cursor = m_buffer.data();
    if (used == 0 || m_stopped)
        return;
    // A copy of its own size: the chunk may wait in a queue for long, and
    // the last chunk of a short line is much smaller than the buffer.
    if (!m_sink(QByteArray(m_buffer.constData(), used)))
        m_stopped = true;
}

void CompactJsonWriter::ensure(int bytes)
{
    if (m_end - m_cursor < bytes)
        flush();
}

void CompactJsonWriter::writeLiteral(const char* text, int size)
{
    ensure(size);
    std::memcpy(m_cursor, text, size_t(size));
    m_cursor += size;
}

void CompactJsonWriter::writeObject(const QJsonObject& object)
{
    writeLiteral("{", 1);
    const QJsonObject::const_iterator end = object.constEnd();
    for (QJsonObject::const_iterator it = object.constBegin(); it != end && !m_stopped; ++it) {
        if (it != object.constBegin())
            writeLiteral(",", 1);
        writeString(it.key());
        writeLiteral(":", 1);
        writeValue(it.value());
    }
    writeLiteral("}", 1);
}

void CompactJsonWriter::writeArray(const QJsonArray& array)
{
    writeLiteral("[", 1);
    const QJsonArray::const_iterator end = array.constEnd();
    for (QJsonArray::const_iterator it = array.constBegin(); it != end && !m_stopped; ++it) {
        if (it != array.constBegin())
            writeLiteral(",", 1);
        writeValue(*it);
    }
    writeLiteral("]", 1);
}

void CompactJsonWriter::writeValue(const QJsonValue& value)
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
        writeArray(value.toArray());
        break;
    case QJsonValue::Object:
        writeObject(value.toObject());
        break;
    case QJsonValue::Null:
    case QJsonValue::Undefined:
    default:
        writeLiteral("null", 4);
        break;
    }
}

void CompactJsonWriter::writeNumber(double d)
{
    ensure(JsonText::MaxNumberBytes);
    m_cursor += JsonText::numberText(d, m_cursor);
}

void CompactJsonWriter::writeString(const QString& text)
{
    const ushort* src = text.utf16();
    const ushort* const end = src + text.size();
    writeLiteral("\"", 1);
    while (src != end && !m_stopped) {
        const ushort* const sliceEnd = end - src > StringSlice ? src + StringSlice : end;
        // One more unit than the slice: a surrogate pair may straddle it.
        ensure(int(JsonText::MaxBytesPerUnit * (sliceEnd - src + 1)));
        m_cursor = JsonText::escapeSlice(src, sliceEnd, end, m_cursor);
    }
    writeLiteral("\"", 1);
}
