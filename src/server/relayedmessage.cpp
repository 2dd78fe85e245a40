#include "relayedmessage.h"

#include <cstring>

RelayedMessage::RelayedMessage(const QJsonObject& body, const ProtocolParser::Text& text)
    : m_body(body)
    , m_text(text)
    , m_state(Unread)
{
}

const PlainJsonText* RelayedMessage::plainTextOf(const QJsonObject& body)
{
    if (m_state == NotPlain)
        return nullptr;
    // Equal bytes are the same shared document, which nothing changes while
    // two hold it: any change detaches a copy first. Qt offers no cheaper
    // test of that; operator== compares whole documents.
    if (std::memcmp(static_cast<const void*>(&body), static_cast<const void*>(&m_body), sizeof(QJsonObject)) != 0)
        return nullptr;
    if (m_state == Unread)
        m_state = m_plain.read(m_text.data(), m_text.size) ? Plain : NotPlain;
    return m_state == Plain ? &m_plain : nullptr;
}
