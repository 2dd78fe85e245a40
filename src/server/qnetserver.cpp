#include "qnetserver.h"
#include "netserverglobals.h"

#include <QtCore/QDebug>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

QNetServer::QNetServer(NET_SERVER_INIT* init)
    : m_server(nullptr)
{
    g_notify = init->notify;

    const QByteArray text(init->config ? init->config : "");
    const QJsonObject config = QJsonDocument::fromJson(text).object();

    m_server.loadClients(config.value(QStringLiteral("users")).toArray());

    m_address = QHostAddress::Any;
    const QString ip = config.value(QStringLiteral("ip")).toString(QStringLiteral("*"));
    m_port = quint16(config.value(QStringLiteral("port")).toInt(9090));
    if (ip.trimmed() != QLatin1String("*"))
        m_address.setAddress(config.value(QStringLiteral("ip")).toString());

    m_stopped = 1;
}

QNetServer::~QNetServer()
{
    m_server.Stop();
}

QMap<QString, ClientInfo> QNetServer::IGetClients()
{
    return m_server.clients();
}

int QNetServer::IIsStopped()
{
    return m_stopped;
}

void QNetServer::IStartServer()
{
    if (m_stopped == 0)
        return;
    if (m_server.Begin(m_address, m_port)) {
        m_stopped = 0;
        return;
    }
    QMessageLogger().critical() << "QNetServer::IStartServer" << "\n"
                                << "Could not start server: " << m_server.errorString();
}

void QNetServer::IStopServer()
{
    if (m_stopped == 1)
        return;
    m_server.Stop();
    m_stopped = 1;
}

void QNetServer::ISendMessage(const QString& clientName, ZQ_PROTOCOL_MESSAGE& message)
{
    m_server.sendMessage(clientName, message);
}

void QNetServer::ISendBinaryData(const QString& clientName, ZQ_PROTOCOL_MESSAGE& message,
                                 const QByteArray& data)
{
    m_server.sendBinaryData(clientName, message, data);
}
