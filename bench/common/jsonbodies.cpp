#include "jsonbodies.h"

#include <algorithm>

namespace bench {

QByteArray padBody(QByteArray body, int size)
{
    body.chop(1);   // the closing brace
    body += ",\"pad\":\"";
    body += QByteArray(std::max(size - body.size() - 2, 0), 'p');
    body += "\"}";
    return body;
}

QByteArray recordsBody(int size, bool duplicateTags)
{
    QByteArray body = R"({"items":[)";
    for (int i = 0; body.size() < size - 200; ++i) {
        if (i)
            body += ',';
        body += R"({"id":)" + QByteArray::number(i) + R"(,"name":"item-)" + QByteArray::number(i)
            + R"(","value":)" + QByteArray::number(i * 0.25) + R"(,"on":true,"tags":["a","b"])";
        if (duplicateTags)
            body += R"(,"tags":["c"])";
        body += '}';
    }
    body += "]}";
    return padBody(body, size);
}

}
