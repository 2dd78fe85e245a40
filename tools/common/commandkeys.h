// The keys of the JSON lines both programs read and write: their commands,
// replies and events.
#ifndef COMMANDKEYS_H
#define COMMANDKEYS_H

#include <QtCore/QString>

namespace CommandKeys {
inline const QString kCmd = QStringLiteral("cmd");
inline const QString kEvent = QStringLiteral("event");
inline const QString kClient = QStringLiteral("client");
inline const QString kBody = QStringLiteral("body");
inline const QString kFile = QStringLiteral("file");
inline const QString kDataBase64 = QStringLiteral("data_base64");
}

#endif // COMMANDKEYS_H
