#pragma once

#include "zqnetserver.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QStringList>

#include <functional>

class QNetTcpServer;

// Helpers of the benches that run the library in process against clients
// in a child process.
namespace bench {

// `size` bytes that depend only on `seed`, so both ends can check a transfer.
QByteArray payload(quint32 seed, int size);
QByteArray sha256(const QByteArray& bytes);

// One control frame carrying `body`.
QByteArray frame(const QJsonObject& body);

int openDescriptors();
quint16 freePort();

// Runs the event loop (and deferred deletes) until `done` or the timeout.
bool waitFor(const std::function<bool()>& done, int timeoutMs);

// prefix0 .. prefix<count-1>
QStringList clientNames(const QString& prefix, int count);

// A server for `users` on 127.0.0.1:`port`, not yet started.
INetServer* createServer(INetServerNotify* host, const QStringList& users, quint16 port);

// No session left in the registries and every session object deleted.
bool sessionsDrained(QNetTcpServer& control);

}
