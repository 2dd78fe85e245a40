// A server for named clients ("alice" and "bob" unless told otherwise),
// listening on a port of the system's choosing, with a recording host.
#ifndef SERVERFIXTURE_H
#define SERVERFIXTURE_H

#include "frameclient.h"
#include "logcapture.h"
#include "recordinghost.h"
#include "server/qnetserver.h"

#include <QtCore/QJsonObject>
#include <QtCore/QStringList>

#include <memory>

class ServerFixture
{
public:
    struct Options
    {
        QStringList users{QStringLiteral("alice"), QStringLiteral("bob")};
        QString ip = QStringLiteral("127.0.0.1");
        // Further configuration keys; they win over the fixture's own.
        QJsonObject config;
        // Move the data ports to a block of this many that no other test
        // uses; 0 leaves them at the protocol's own.
        int dataPorts = 16;
        // Listen on a port chosen in advance instead of port 0, for a test
        // that stops and starts the server and needs the port again.
        bool restartable = false;
        // Capture the library's log lines from before the server is made
        // until after it is freed (see log()).
        bool captureLog = false;
    };

    // `dataBlock`: move the data ports to a block no other test uses.
    explicit ServerFixture(const QString& ip = QStringLiteral("127.0.0.1"), bool dataBlock = true);
    explicit ServerFixture(const Options& options);
    ~ServerFixture();
    ServerFixture(const ServerFixture&) = delete;
    ServerFixture& operator=(const ServerFixture&) = delete;

    QNetTcpServer& tcp() { return static_cast<QNetServer*>(server)->controlServer(); }
    // Connects `client` and brings `name` online through it.
    bool online(FrameClient& client, const QString& name);
    // No data session left in the registry and every session object deleted.
    bool settled();
    // The lines logged so far; only with Options::captureLog.
    LogCapture& log() { return *m_log; }
    void free();

    RecordingHost host;
    INetServer* server = nullptr;
    quint16 port = 0;   // the control port the server listens on
    quint16 base = 0;   // the data port last tried; the first transfer uses base + 1

private:
    std::unique_ptr<LogCapture> m_log;
};

#endif // SERVERFIXTURE_H
