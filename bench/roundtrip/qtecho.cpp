// bench_rt_qtecho: the floor for this protocol with Qt. A plain QTcpServer
// in one thread; each connection decodes frames with ProtocolParser and
// answers each with packMessage, as the library does, and nothing else.
//   bench_rt_qtecho --port P [--lowdelay 0|1]
#include "protocol/packmessage.h"
#include "protocol/protocolparser.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QStringList>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <cstdio>

// Echoes message bodies over Qt sockets, driven by the event loop that main enters last.
// EchoServer wraps an accepted socket in an EchoConnection, which feeds received bytes to its own
// parser and writes one packed reply per decoded message. The EchoConnection is a child of its
// socket, so the deleteLater tied to disconnected frees both.
class EchoConnection : public QObject
{
    Q_OBJECT
public:
    EchoConnection(QTcpSocket* socket, bool lowDelay)
        : QObject(socket)
        , m_socket(socket)
    {
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, lowDelay ? 1 : 0);
        connect(m_socket, &QTcpSocket::readyRead, this, &EchoConnection::slotReadyRead);
        connect(m_socket, &QTcpSocket::disconnected, m_socket, &QObject::deleteLater);
    }

private Q_SLOTS:
    void slotReadyRead()
    {
        // A false result ends this call without looking at the queue; the connection itself is
        // dropped only when the parser reports a refusal.
        if (!m_parser.appendData(m_socket->readAll())) {
            if (m_parser.isRefused())
                m_socket->abort();
            return;
        }
        while (!m_parser.isEmpty()) {
            ZQ_PROTOCOL_MESSAGE reply;
            // The body is taken before removeFirst, since afterwards first would be a different
            // message or none. No other field of the request is carried over.
            reply.body = m_parser.first()->body;
            m_parser.removeFirst();
            m_socket->write(*packMessage(reply));
        }
    }

private:
    QTcpSocket* m_socket;
    ProtocolParser m_parser;
};

class EchoServer : public QTcpServer
{
    Q_OBJECT
public:
    explicit EchoServer(bool lowDelay)
        : m_lowDelay(lowDelay)
    {
        connect(this, &QTcpServer::newConnection, this, &EchoServer::slotNewConnection);
    }

private Q_SLOTS:
    void slotNewConnection()
    {
        while (QTcpSocket* socket = nextPendingConnection())
            new EchoConnection(socket, m_lowDelay);
    }

private:
    bool m_lowDelay;
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    quint16 port = 0;
    bool lowDelay = true;
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--port"))
            port = quint16(args[i + 1].toUInt());
        else if (args[i] == QLatin1String("--lowdelay"))
            lowDelay = args[i + 1].toInt() != 0;
    }
    EchoServer server(lowDelay);
    if (!server.listen(QHostAddress::LocalHost, port)) {
        std::fprintf(stderr, "listen: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    // With port 0 the system picks a free port, so the number reported is the one really bound.
    std::printf("READY %d\n", int(server.serverPort()));
    std::fflush(stdout);
    return app.exec();
}

#include "qtecho.moc"
