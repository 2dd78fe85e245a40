// Text a peer supplied, as it goes into a log line.
#ifndef PEERTEXT_H
#define PEERTEXT_H

#include <QtCore/QDebug>
#include <QtCore/QString>

// Streams like the QString itself (quoted, escaped) when it is at most
// MaxLength characters long. A longer text is cut to its first MaxLength
// characters and followed, outside the quotes, by "...(cut, N chars)" with
// N the full length, so one line costs the same whatever the peer sent.
struct PeerText
{
    enum : int { MaxLength = 256 };

    explicit PeerText(const QString& text) : text(text) {}
    const QString& text;
};

QDebug operator<<(QDebug debug, const PeerText& peerText);

#endif // PEERTEXT_H
