#include "testports.h"

#include <QtCore/QCoreApplication>
#include <vector>
#include <QtCore/QRandomGenerator>
#include <QtNetwork/QTcpServer>

#include <memory>

namespace TestPorts {

quint16 freePort()
{
    // Below the system's ephemeral range and the data port blocks: a port
    // the system hands out (to a listen on port 0 or to an outgoing
    // connection, as other tests make by the thousand) may be taken again
    // in the moment between this check and the server's own listen.
    for (int tries = 0; tries < 200; ++tries) {
        const quint16 port = quint16(12000 + QRandomGenerator::global()->bounded(8000));
        QTcpServer server;
        if (server.listen(QHostAddress::Any, port))
            return port;
    }
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

quint16 freeDataPortBlock(int count)
{
    // Below the system's ephemeral range, away from the protocol's own 11025.
    for (int tries = 0; tries < 200; ++tries) {
        const quint16 first = quint16(20000 + QRandomGenerator::global()->bounded(12000));
        std::vector<std::unique_ptr<QTcpServer>> held;
        bool ok = true;
        for (int i = 0; i < count && ok; ++i) {
            auto server = std::make_unique<QTcpServer>();
            ok = server->listen(QHostAddress::Any, quint16(first + i));
            held.push_back(std::move(server));
        }
        if (ok)
            return quint16(first - 1);
    }
    qFatal("no free block of data ports");
    return 0;
}

}
