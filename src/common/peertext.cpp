#include "peertext.h"

QDebug operator<<(QDebug debug, const PeerText& peerText)
{
    const QString& text = peerText.text;
    if (text.size() <= PeerText::MaxLength) {
        debug << text;
        return debug;
    }
    int keep = PeerText::MaxLength;
    // Never split a surrogate pair.
    if (text.at(keep - 1).isHighSurrogate())
        --keep;
    debug << text.left(keep);
    debug << QStringLiteral("...(cut, %1 chars)").arg(text.size()).toUtf8().constData();
    return debug;
}
