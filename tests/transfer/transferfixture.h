// A started server with a recording host, and the client ends of data
// connections, for the end-to-end transfer tests.
#ifndef TRANSFERFIXTURE_H
#define TRANSFERFIXTURE_H

#include "frameclient.h"
#include "recordinghost.h"
#include "server/qnetserver.h"

#include <QtNetwork/QTcpSocket>

#include <functional>

// Runs the event loop until `done` holds. Unlike QTest::qWaitFor it does not
// sleep between rounds, so a stream of small chunks is not slowed down.
bool spinUntil(const std::function<bool()>& done, int timeoutMs = 10000);

class ServerFixture
{
public:
    // `dataBlock`: move the data ports to a block no other test uses.
    explicit ServerFixture(const QString& ip = QStringLiteral("127.0.0.1"), bool dataBlock = true);
    ~ServerFixture();
    ServerFixture(const ServerFixture&) = delete;
    ServerFixture& operator=(const ServerFixture&) = delete;

    QNetTcpServer& tcp() { return static_cast<QNetServer*>(server)->controlServer(); }
    // Connects `client` and brings `name` online through it.
    bool online(FrameClient& client, const QString& name);
    void free();

    RecordingHost host;
    INetServer* server = nullptr;
    quint16 port = 0;
    quint16 base = 0;   // the data port last tried; the first transfer uses base + 1
};

class DataClient : public QObject
{
public:
    explicit DataClient(bool readAll = true);
    bool connectTo(quint16 port, const QHostAddress& local = QHostAddress(),
                   const QHostAddress& host = QHostAddress(QHostAddress::LocalHost));
    bool waitGone(int ms = 10000);
    void send(const QByteArray& data);
    void startReading();

    QTcpSocket socket;
    QByteArray bytes;

private:
    bool m_reading = false;
};

QByteArray pattern(int size);

#endif // TRANSFERFIXTURE_H
