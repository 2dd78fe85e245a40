#include "metricsserver.h"

#include <QtCore/QDebug>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpSocket>

MetricsServer::MetricsServer(std::function<QByteArray()> page, QObject* parent)
    : QObject(parent)
    , m_page(std::move(page))
{
    connect(&m_server, SIGNAL(newConnection()), this, SLOT(slotNewConnection()));
}

MetricsServer::~MetricsServer()
{
    // The sockets are children of the listener and go with it.
    m_server.close();
}

bool MetricsServer::parseEndpoint(const QString& text, QHostAddress* address, quint16* port, QString* error)
{
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0) {
        *error = QStringLiteral("--metrics needs ADDRESS:PORT, not %1").arg(text);
        return false;
    }
    QString host = text.left(colon);
    bool ok = false;
    const int number = text.mid(colon + 1).toInt(&ok);
    if (!ok || number < 0 || number > 65535) {
        *error = QStringLiteral("--metrics: %1 is not a port").arg(text.mid(colon + 1));
        return false;
    }
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    else if (host.contains(QLatin1Char(':'))) {
        *error = QStringLiteral("--metrics: write an IPv6 address in brackets, as [::1]:9464");
        return false;
    }
    if (host == QLatin1String("*")) {
        *address = QHostAddress(QHostAddress::Any);
    } else if (!address->setAddress(host)) {
        *error = QStringLiteral("--metrics: %1 is not an IP address").arg(host);
        return false;
    }
    *port = quint16(number);
    return true;
}

bool MetricsServer::listen(const QHostAddress& address, quint16 port, QString* error)
{
    if (m_server.listen(address, port))
        return true;
    *error = QStringLiteral("cannot serve metrics on %1 port %2: %3")
                 .arg(address.toString()).arg(port).arg(m_server.errorString());
    return false;
}

void MetricsServer::slotNewConnection()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        if (m_buffers.size() >= MaxConnections) {
            QMessageLogger().warning() << "zqnet-host: metrics: more than" << int(MaxConnections)
                                       << "scrapes at once, connection from"
                                       << socket->peerAddress().toString() << "closed";
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Qt's own buffer stays within what a request may take.
        socket->setReadBufferSize(MaxRequestBytes + 1);
        m_buffers.insert(socket, Request());
        // The timer is the socket's child: it goes with the connection.
        auto* timer = new QTimer(socket);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, socket, [this, socket]() { drop(socket); });
        timer->start(RequestTimeout);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { readRequest(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket]() { drop(socket); });
        readRequest(socket);
    }
}

void MetricsServer::readRequest(QTcpSocket* socket)
{
    auto it = m_buffers.find(socket);
    if (it == m_buffers.end() || it->answered)
        return;
    it->received += socket->read(MaxRequestBytes + 1 - it->received.size());
    const int end = it->received.indexOf("\r\n\r\n");
    if (end < 0) {
        if (it->received.size() > MaxRequestBytes)
            respond(socket, "431 Request Header Fields Too Large", QByteArray(), "text/plain",
                    "request too large\n");
        return;
    }
    // Request line: METHOD SP TARGET SP HTTP-VERSION.
    const QByteArray line = it->received.left(it->received.indexOf("\r\n"));
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() != 3 || !parts.at(2).startsWith("HTTP/1.")) {
        respond(socket, "400 Bad Request", QByteArray(), "text/plain", "bad request\n");
        return;
    }
    QByteArray path = parts.at(1);
    const int query = path.indexOf('?');
    if (query >= 0)
        path.truncate(query);
    if (path != "/metrics") {
        respond(socket, "404 Not Found", QByteArray(), "text/plain", "not found; try /metrics\n");
        return;
    }
    if (parts.at(0) != "GET") {
        respond(socket, "405 Method Not Allowed", "Allow: GET\r\n", "text/plain", "only GET\n");
        return;
    }
    respond(socket, "200 OK", QByteArray(), "text/plain; version=0.0.4; charset=utf-8", m_page());
}

void MetricsServer::respond(QTcpSocket* socket, const char* status, const QByteArray& extraHeaders,
                            const QByteArray& contentType, const QByteArray& body)
{
    m_buffers[socket].answered = true;
    m_buffers[socket].received = QByteArray();
    QByteArray response = "HTTP/1.1 ";
    response += status;
    response += "\r\nContent-Type: ";
    response += contentType;
    response += "\r\nContent-Length: ";
    response += QByteArray::number(body.size());
    response += "\r\nConnection: close\r\n";
    response += extraHeaders;
    response += "\r\n";
    response += body;
    socket->write(response);
    // Closes once the response is out; the timer still ends a peer that
    // never takes it.
    socket->disconnectFromHost();
}

void MetricsServer::drop(QTcpSocket* socket)
{
    if (!m_buffers.remove(socket))
        return;
    QObject::disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    // Possibly inside one of the socket's own signals.
    socket->deleteLater();
}
