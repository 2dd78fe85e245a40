#include "packmessage.h"
#include "indentedjsonwriter.h"
#include "plainjsontext.h"

#include <QtCore/QtEndian>

void appendFrame(QByteArray& out, ZQ_PROTOCOL_MESSAGE& message)
{
    appendFrame(out, message, nullptr);
}

void appendFrame(QByteArray& out, ZQ_PROTOCOL_MESSAGE& message, const PlainJsonText* plain)
{
    // The header goes first with a zero length, patched once the body's
    // size is known: big-endian, as a QDataStream writes these types.
    const int headerAt = out.size();
    const char header[ZqFrame::HeaderSize] = {
        char(ZqFrame::Mark1), char(ZqFrame::Mark2),
        char(quint16(ZqFrame::Magic) >> 8), char(quint16(ZqFrame::Magic) & 0xff),
        0, 0, 0, 0};
    out.append(header, ZqFrame::HeaderSize);
    message.length = qint32(plain ? IndentedJsonWriter::append(out, *plain)
                                  : IndentedJsonWriter::append(out, message.body));
    qToBigEndian<qint32>(message.length, out.data() + headerAt + 4);
}

QSharedPointer<QByteArray> packMessage(ZQ_PROTOCOL_MESSAGE& message)
{
    auto frame = QSharedPointer<QByteArray>::create();
    // Most bodies fit: one allocation for the whole frame.
    frame->reserve(256);
    appendFrame(*frame, message);
    return frame;
}
