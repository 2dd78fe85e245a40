#include "qnetserver.h"
#include "netserverglobals.h"
#include "datasession/zqclientdatasessionrecv.h"

#include <QtCore/QDebug>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <cmath>
#include <limits>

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

    readTransferLimits(config);

    m_stopped = 1;
}

namespace {
// A whole-number key: missing, not a whole number or below `min` gives
// `fallback`; above `max` gives `max`.
qint64 transferLimit(const QJsonObject& config, const char* key, qint64 fallback, qint64 min,
                     qint64 max)
{
    const QJsonValue value = config.value(QLatin1String(key));
    if (!value.isDouble())
        return fallback;
    const double number = value.toDouble();
    if (!std::isfinite(number) || number != std::floor(number) || number < double(min))
        return fallback;
    return number >= double(max) ? max : qint64(number);
}
}

void QNetServer::readTransferLimits(const QJsonObject& config)
{
    const qint64 largest = zqClientDataSessionRecv::MaxSize;
    m_server.setUploadLimits(
        transferLimit(config, "max_upload_size", largest, 0, largest),
        transferLimit(config, "upload_budget", QNetTcpServer::DefaultUploadBudget, 0,
                      std::numeric_limits<qint64>::max() / 2));
    m_server.setTransferLimits(
        transferLimit(config, "min_transfer_rate", zqClientDataSession::DefaultMinTransferRate, 0,
                      std::numeric_limits<qint64>::max() / 2),
        int(transferLimit(config, "transfer_rate_window_ms", zqClientDataSession::DefaultRateWindow,
                          1, std::numeric_limits<int>::max())),
        int(transferLimit(config, "transfer_deadline_ms", zqClientDataSession::DefaultDeadline, 0,
                          std::numeric_limits<int>::max())));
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
