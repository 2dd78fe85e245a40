// Standard output of the host program: one compact JSON object per line.
#ifndef JSONLINEWRITER_H
#define JSONLINEWRITER_H

#include <QtCore/QJsonObject>

class JsonLineWriter
{
public:
    // Writes the object and flushes at once, so a driver reading line by line
    // sees every event as it happens.
    static void write(const QJsonObject& object);
};

#endif // JSONLINEWRITER_H
