/*
 * Parses a command line into a JSON object and builds the reply objects; nothing is written here,
 * the callers pass the replies on to their output.
 */
#include "jsoncommand.h"
#include "stdinlinereader.h"

#include <QtCore/QJsonDocument>

namespace JsonCommand {

bool parse(const QByteArray& line, QJsonObject* command, QString* error)
{
    // Cleared first, so that false with an empty text can only mean a blank line.
    error->clear();
    if (line.trimmed().isEmpty())
        return false;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("not JSON: %1 at offset %2").arg(parseError.errorString()).arg(parseError.offset);
        return false;
    }
    // Valid JSON that is an array, such as [1], is refused here.
    if (!document.isObject()) {
        *error = QStringLiteral("not a JSON object");
        return false;
    }
    *command = document.object();
    return true;
}

QJsonObject okReply(const QString& cmd)
{
    return {{QStringLiteral("reply"), QStringLiteral("ok")}, {QStringLiteral("cmd"), cmd}};
}

QJsonObject errorReply(const QString& text)
{
    return {{QStringLiteral("reply"), QStringLiteral("error")}, {QStringLiteral("error"), text}};
}

QString lineTooLongError()
{
    return QStringLiteral("line longer than %1 bytes dropped").arg(int(StdinLineReader::MaxLineLength));
}

}
