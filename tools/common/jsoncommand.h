// Both programs take one JSON object per line as a command and answer with
// the same two replies; the texts for lines that are no command live here.
#ifndef JSONCOMMAND_H
#define JSONCOMMAND_H

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

namespace JsonCommand {
// The object on the line. False for a blank line (*error left empty) and for
// a line that is not a JSON object (*error says why).
bool parse(const QByteArray& line, QJsonObject* command, QString* error);
// {"reply":"ok","cmd":cmd}
QJsonObject okReply(const QString& cmd);
// {"reply":"error","error":text}
QJsonObject errorReply(const QString& text);
// The error for a line that StdinLineReader dropped as too long.
QString lineTooLongError();
}

#endif // JSONCOMMAND_H
