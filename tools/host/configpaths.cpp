#include "configpaths.h"

#include <QtCore/QDir>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>

namespace ConfigPaths {

QByteArray resolveTlsPaths(const QByteArray& text, const QString& baseDir)
{
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return text;
    QJsonObject config = document.object();
    const QJsonValue tlsValue = config.value(QLatin1String("tls"));
    if (!tlsValue.isObject())
        return text;
    QJsonObject tls = tlsValue.toObject();
    const QDir base(baseDir);
    bool changed = false;
    for (const QLatin1String name : {QLatin1String("cert"), QLatin1String("key")}) {
        const QJsonValue value = tls.value(name);
        // Anything but a non-empty path is left for the check to refuse.
        if (!value.isString() || value.toString().isEmpty() || !QDir::isRelativePath(value.toString()))
            continue;
        tls.insert(name, QDir::cleanPath(base.absoluteFilePath(value.toString())));
        changed = true;
    }
    if (!changed)
        return text;
    // The library reads the text with QJsonDocument as well, so writing the
    // object out again changes nothing else that it sees.
    config.insert(QLatin1String("tls"), tls);
    return QJsonDocument(config).toJson(QJsonDocument::Compact);
}

} // namespace ConfigPaths
