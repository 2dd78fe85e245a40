// Stream decoder of control frames.
#ifndef PROTOCOLPARSER_H
#define PROTOCOLPARSER_H

#include "packmessage.h"

#include <QtCore/QVector>

// Fed the bytes of one connection in batches split anywhere, it queues one
// message per complete frame. A frame with wrong markers, a length above the
// limit, a body whose document would take more memory than its bound, or a
// body that is not JSON is refused: appendData() returns false
// and nothing more is decoded until reset(). Bytes that arrive after a
// refusal are dropped, so a refused peer cannot grow the buffer.
//
// Each call costs O(bytes fed): consumed bytes are tracked by an offset and
// dropped once at the end of the call, and a body arriving in many pieces is
// only appended until it is complete.
class ProtocolParser
{
public:
    ProtocolParser();

    // A received body's text: `size` bytes at `offset` of `bytes`, which it
    // shares with the read it came in.
    struct Text
    {
        QByteArray bytes;
        int offset = 0;
        int size = 0;
        const char* data() const { return bytes.constData() + offset; }
    };

    bool appendData(QByteArray data);
    bool isEmpty() const;
    QSharedPointer<ZQ_PROTOCOL_MESSAGE> first() const;
    // The text the first message's body was decoded from.
    Text firstText() const;
    void removeFirst();
    void reset();

    // The largest body length accepted, compared as unsigned. The default is
    // ZqFrame::MaxLength; a session lowers it until its peer has named itself.
    void setMaxLength(quint32 maxLength);
    quint32 maxLength() const { return m_maxLength; }
    // The most memory a decoded body may take, as JsonBodyParser estimates it
    // from its scan before Qt builds the document (Qt's document of
    // [[0],[0],...] takes 32 times its text). A body above it is refused like
    // an over-long frame, with the warning "Message body too large to
    // decode". 0 or less: no bound. Default ZqFrame::DefaultMaxDecodedBytes.
    void setMaxDecodedBytes(qint64 bytes) { m_maxDecodedBytes = bytes; }
    qint64 maxDecodedBytes() const { return m_maxDecodedBytes; }

    // Bytes received and not yet consumed: a partial header, or the part of
    // a body that has arrived.
    int bufferedBytes() const { return m_buffer.size(); }
    bool isRefused() const { return m_refused; }
    // The body length announced by the header of the frame being received,
    // 0 when no frame is under way or the stream was refused.
    quint32 pendingLength() const
    {
        return m_state == Body && !m_refused ? quint32(m_message.length) : 0;
    }
    // Refuses the stream from outside, as a frame over the limit would be:
    // the buffer is dropped and nothing more is decoded until reset().
    void refuse();

private:
    enum State { Initial = 0, Body = 1, Complete = 2 };

    struct Decoded
    {
        QSharedPointer<ZQ_PROTOCOL_MESSAGE> message;
        Text text;
    };

    ZQ_PROTOCOL_MESSAGE m_message;
    // The queue: taken from m_first on, emptied when all are taken, so that
    // its room serves the next read without an allocation per message.
    QVector<Decoded> m_messages;
    int m_first = 0;
    QByteArray m_buffer;
    int m_state = Initial;
    bool m_refused = false;
    quint32 m_maxLength = ZqFrame::MaxLength;
    qint64 m_maxDecodedBytes = ZqFrame::DefaultMaxDecodedBytes;
};

#endif // PROTOCOLPARSER_H
