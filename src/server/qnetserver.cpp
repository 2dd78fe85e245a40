#include "qnetserver.h"
#include "netserverglobals.h"
#include "common/logline.h"

#include <QtCore/QDebug>
#include <QtCore/QJsonDocument>

QNetServer::QNetServer(NET_SERVER_INIT* init)
    : m_server(nullptr)
{
    g_notify = init->notify;
    g_offerNotify = dynamic_cast<INetServerOfferNotify*>(init->notify);

    const QByteArray text(init->config ? init->config : "");
    const QJsonObject config = QJsonDocument::fromJson(text).object();

    m_settings = ServerSettings::fromJson(config);
    m_server.applySettings(m_settings);

    m_stopped = 1;
}

QNetServer::~QNetServer()
{
    // Called without looking at m_stopped, so Stop() also runs for a server that never started or
    // was already stopped.
    m_server.Stop();
}

QMap<QString, ClientInfo> QNetServer::IGetClients()
{
    // Returned by value: the caller's map does not follow later changes of the clients' status.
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
    if (!m_settings.addressError.isEmpty()) {
        LogLine::critical("QNetServer::IStartServer")
            << "Could not start server: " << m_settings.addressError;
        return;
    }
    if (!m_settings.tlsWanted) {
        m_server.clearTls();
    } else {
        QString error = m_settings.tlsError;
        // A failed load leaves TLS off and says why; the server must not
        // listen without it.
        if (error.isEmpty())
            m_server.setTls(m_settings.tlsCert, m_settings.tlsKey, &error);
        if (!error.isEmpty()) {
            LogLine::critical("QNetServer::IStartServer") << "Could not start server: " << error;
            return;
        }
        LogLine::debug("QNetServer::IStartServer") << "TLS with the certificate" << m_settings.tlsCert;
    }
    if (m_server.hasSecrets() && !m_settings.tlsWanted)
        LogLine::warning("QNetServer::IStartServer")
            << "client secrets are configured without TLS: they travel in clear over the network";
    if (m_server.Begin(m_settings.address, m_settings.port)) {
        m_stopped = 0;
        return;
    }
    LogLine::critical("QNetServer::IStartServer")
        << "Could not start server: " << m_server.errorString();
}

void QNetServer::IStopServer()
{
    if (m_stopped == 1)
        return;
    m_server.Stop();
    m_stopped = 1;
}

ServerStatistics& QNetServer::refreshedStatistics()
{
    ServerStatistics& statistics = m_server.statistics();
    const QMap<QString, ClientInfo>& clients = m_server.clients();
    int online = 0;
    for (const ClientInfo& client : clients) {
        if (client.sessionId != 0)
            ++online;
    }
    statistics.set(ServerStatistics::ConnectionsOpen, m_server.sessions().size());
    statistics.set(ServerStatistics::ClientsOnline, online);
    statistics.set(ServerStatistics::ClientsConfigured, clients.size());
    statistics.set(ServerStatistics::DataSessionsAlive, m_server.transfers().liveDataSessions());
    statistics.set(ServerStatistics::UploadBytesReserved, m_server.transfers().uploadsInFlight());
    return statistics;
}

QJsonObject QNetServer::statistics()
{
    return refreshedStatistics().toJson();
}

QByteArray QNetServer::metrics()
{
    return refreshedStatistics().toPrometheus();
}

void QNetServer::ISendMessage(const QString& clientName, ZQ_PROTOCOL_MESSAGE& message)
{
    // Passed on whatever m_stopped says, as in ISendBinaryData(), so the server also gets calls
    // made before a start or after a stop.
    m_server.sendMessage(clientName, message);
}

void QNetServer::ISendBinaryData(const QString& clientName, ZQ_PROTOCOL_MESSAGE& message,
                                 const QByteArray& data)
{
    m_server.sendBinaryData(clientName, message, data);
}
