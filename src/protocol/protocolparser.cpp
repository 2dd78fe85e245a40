#include "protocolparser.h"

#include "jsonbodyparser.h"

#include <QtCore/QDebug>
#include <QtCore/QJsonDocument>
#include <QtCore/QtEndian>

ProtocolParser::ProtocolParser() = default;

bool ProtocolParser::appendData(QByteArray data)
{
    if (data.isEmpty())
        return false;
    if (m_refused)
        return false;

    if (m_buffer.isEmpty())
        m_buffer = std::move(data);   // the common case: no copy at all
    else
        m_buffer.append(data);

    const char* base = m_buffer.constData();
    const int size = m_buffer.size();
    int consumed = 0;
    bool refused = false;

    while (consumed < size) {
        const int remaining = size - consumed;
        if (m_state != Body) {
            if (remaining < ZqFrame::HeaderSize)
                break;
            // Big-endian, as QDataStream writes them; read in place because a
            // QDataStream costs a QBuffer per header, as much as a small body.
            const uchar* head = reinterpret_cast<const uchar*>(base + consumed);
            m_message.mark1 = qint8(head[0]);
            m_message.mark2 = qint8(head[1]);
            m_message.magic = qFromBigEndian<qint16>(head + 2);
            if (m_message.mark1 != ZqFrame::Mark1 || m_message.mark2 != ZqFrame::Mark2
                || m_message.magic != ZqFrame::Magic) {
                refused = true;
                break;
            }
            m_message.length = qFromBigEndian<qint32>(head + 4);
            if (quint32(m_message.length) > m_maxLength) {
                QMessageLogger().warning() << "Message length too long";
                refused = true;
                break;
            }
            consumed += ZqFrame::HeaderSize;
            m_state = Body;
            // Straight on to the body: a length-0 body is refused even when
            // the header ends the batch.
        }

        const quint32 length = quint32(m_message.length);
        if (quint32(size - consumed) < length)
            break;
        bool tooLarge = false;
        const QJsonDocument doc = JsonBodyParser::parse(
            QByteArray::fromRawData(base + consumed, int(length)), m_maxDecodedBytes, &tooLarge);
        if (tooLarge)
            QMessageLogger().warning() << "Message body too large to decode";
        if (doc.isNull()) {
            refused = true;
            break;
        }
        m_message.body = doc.object();
        consumed += int(length);
        m_state = Complete;

        m_messages.append(Decoded{QSharedPointer<ZQ_PROTOCOL_MESSAGE>::create(m_message),
                                  Text{m_buffer, consumed - int(length), int(length)}});
    }

    if (refused) {
        // The refused frame can never be decoded: keep nothing of this stream.
        m_refused = true;
        m_buffer = QByteArray();
        return false;
    }

    if (consumed == size)
        m_buffer.clear();
    else if (consumed > 0)
        // The decoded texts share the whole buffer: only its rest is copied.
        m_buffer = QByteArray(base + consumed, size - consumed);
    return true;
}

bool ProtocolParser::isEmpty() const
{
    return m_first == m_messages.size();
}

QSharedPointer<ZQ_PROTOCOL_MESSAGE> ProtocolParser::first() const
{
    return m_messages.at(m_first).message;
}

ProtocolParser::Text ProtocolParser::firstText() const
{
    return m_messages.at(m_first).text;
}

void ProtocolParser::removeFirst()
{
    m_messages[m_first] = Decoded();   // lets go of the message and its read
    if (++m_first == m_messages.size()) {
        m_messages.clear();
        m_first = 0;
    } else if (m_first >= 64 && m_first > m_messages.size() / 2) {
        // A reader that never empties the queue does not leave it growing.
        m_messages.remove(0, m_first);
        m_first = 0;
    }
}

void ProtocolParser::reset()
{
    m_state = Initial;
    m_buffer.clear();
    m_refused = false;
}

void ProtocolParser::refuse()
{
    m_refused = true;
    m_buffer = QByteArray();
}

void ProtocolParser::setMaxLength(quint32 maxLength)
{
    m_maxLength = maxLength;
}
