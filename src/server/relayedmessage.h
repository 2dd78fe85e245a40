// The message being handed to the host, with the text it arrived as.
#ifndef RELAYEDMESSAGE_H
#define RELAYEDMESSAGE_H

#include "protocol/plainjsontext.h"
#include "protocol/protocolparser.h"

#include <QtCore/QJsonObject>

// Hosts mostly pass a message on as it came, from OnMessage. Its frame is
// then written from the text the body arrived as, which costs a fraction of
// walking the document, whenever that text is plain (see PlainJsonText):
// the bytes are the same either way.
class RelayedMessage
{
public:
    RelayedMessage() = default;
    RelayedMessage(const QJsonObject& body, const ProtocolParser::Text& text);

    // The outline to write `body` from, or null. Non-null only when `body`
    // shares this message's very document (a copy the host changed has
    // detached from it, and so has a body with a secret taken out) and
    // the text is plain. Read once, however many clients the host sends to.
    const PlainJsonText* plainTextOf(const QJsonObject& body);

private:
    enum State { Unread, Plain, NotPlain };

    // Holds the document, so that no other can take its place while the
    // host may still send it.
    QJsonObject m_body;
    ProtocolParser::Text m_text;
    PlainJsonText m_plain;
    State m_state = NotPlain;
};

#endif // RELAYEDMESSAGE_H
