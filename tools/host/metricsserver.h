// zqnet-host's Prometheus endpoint: GET /metrics over plain HTTP.
#ifndef METRICSSERVER_H
#define METRICSSERVER_H

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>

#include <functional>

class QTcpSocket;
class QTimer;

// A few lines of HTTP/1.1 on a QTcpServer rather than a library: it has to
// run in the event loop of the host's thread, where the server library
// lives and which it alone may call, and Debian's small HTTP servers
// (cpp-httplib among them) block in threads of their own. One request per
// connection: the response closes it.
//
// Hardened as the control port is: a request is read into at most
// MaxRequestBytes, it must be complete within RequestTimeout, at most
// MaxConnections scrapes are served at once (more are closed at once),
// and only GET /metrics is answered with the page; another path gets 404,
// another method on /metrics 405, a request that is not HTTP 400, one too
// long 431.
class MetricsServer : public QObject
{
    Q_OBJECT
public:
    enum : int { MaxRequestBytes = 8192, RequestTimeout = 5000, MaxConnections = 16 };

    // `page` is called for each scrape and gives the page's text.
    explicit MetricsServer(std::function<QByteArray()> page, QObject* parent = nullptr);
    ~MetricsServer() override;

    bool listen(const QHostAddress& address, quint16 port, QString* error);
    quint16 port() const { return m_server.serverPort(); }
    int connections() const { return m_buffers.size(); }

    // "ADDRESS:PORT", the address an IPv4 or IPv6 literal (IPv6 in brackets)
    // or "*" for every address; false, with the reason, otherwise.
    static bool parseEndpoint(const QString& text, QHostAddress* address, quint16* port, QString* error);

private Q_SLOTS:
    void slotNewConnection();

private:
    void readRequest(QTcpSocket* socket);
    void respond(QTcpSocket* socket, const char* status, const QByteArray& extraHeaders,
                 const QByteArray& contentType, const QByteArray& body);
    void drop(QTcpSocket* socket);

    std::function<QByteArray()> m_page;
    QTcpServer m_server;
    struct Request
    {
        QByteArray received;   // what the connection has sent of its request so far
        bool answered = false;
    };
    QHash<QTcpSocket*, Request> m_buffers;
};

#endif // METRICSSERVER_H
