#include "packmessage.h"
#include "indentedjsonwriter.h"

#include <QtCore/QDataStream>

QSharedPointer<QByteArray> packMessage(ZQ_PROTOCOL_MESSAGE& message)
{
    const QByteArray body = IndentedJsonWriter::toJson(message.body);
    message.length = qint32(body.size());

    auto frame = QSharedPointer<QByteArray>::create();
    frame->reserve(ZqFrame::HeaderSize + body.size());
    {
        QDataStream out(frame.data(), QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_4_0);
        out << ZqFrame::Mark1 << ZqFrame::Mark2 << ZqFrame::Magic << message.length;
    }
    frame->append(body);
    return frame;
}
