#include "qnetserver.h"
#include "netserverglobals.h"

#include <QtCore/QDebug>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <cmath>
#include <limits>

namespace {
// A positive whole number, or 0 (the default) for a missing key or any
// other value.
qint64 positiveInteger(const QJsonObject& config, const char* key, qint64 max)
{
    const QJsonValue value = config.value(QLatin1String(key));
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    if (!(number >= 1) || number > double(max) || std::floor(number) != number)
        return 0;
    return qint64(number);
}
}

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
    // An address that does not parse must not turn into every interface:
    // IStartServer refuses to start instead.
    if (ip.trimmed() != QLatin1String("*")
        && !m_address.setAddress(config.value(QStringLiteral("ip")).toString()))
        m_addressError = QStringLiteral("the configured ip %1 is neither * nor an IP address").arg(ip);

    const int maxInt = std::numeric_limits<int>::max();
    m_server.setConnectionLimits(int(positiveInteger(config, "max_connections", maxInt)),
                                 int(positiveInteger(config, "max_connections_per_ip", maxInt)));
    m_server.setMaxDataSessions(int(positiveInteger(config, "max_data_sessions", maxInt)));
    m_server.setClaimTimeout(int(positiveInteger(config, "claim_timeout_ms", maxInt)));
    m_server.setUnclaimedMaxFrame(quint32(positiveInteger(config, "unclaimed_max_frame",
                                                          ZqFrame::MaxLength)));
    m_server.setUnclaimedBufferBudget(positiveInteger(config, "unclaimed_buffer_budget",
                                                      std::numeric_limits<qint64>::max() / 2));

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
    if (!m_addressError.isEmpty()) {
        QMessageLogger().critical() << "QNetServer::IStartServer" << "\n"
                                    << "Could not start server: " << m_addressError;
        return;
    }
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
