#include "jsonlinewriter.h"

#include <QtCore/QJsonDocument>

#include <cstdio>

void JsonLineWriter::write(const QJsonObject& object)
{
    QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
    line.append('\n');
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}
