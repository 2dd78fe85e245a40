#include "qnetserver.h"
#include "netserverglobals.h"
#include "datasession/zqclientdatasessionrecv.h"
#include "common/logline.h"
#include "protocol/secrettext.h"

#include <QtCore/QDebug>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <cmath>
#include <limits>

QNetServer::QNetServer(NET_SERVER_INIT* init)
    : m_server(nullptr)
{
    g_notify = init->notify;
    g_offerNotify = dynamic_cast<INetServerOfferNotify*>(init->notify);

    const QByteArray text(init->config ? init->config : "");
    const QJsonObject config = QJsonDocument::fromJson(text).object();

    m_server.loadClients(config.value(QStringLiteral("users")).toArray());

    m_address = QHostAddress::Any;
    const QString ip = config.value(QStringLiteral("ip")).toString(QStringLiteral("*"));
    m_port = quint16(config.value(QStringLiteral("port")).toInt(DefaultPort));
    // An address that does not parse must not turn into every interface:
    // IStartServer refuses to start instead.
    if (ip.trimmed() != QLatin1String("*")
        && !m_address.setAddress(config.value(QStringLiteral("ip")).toString()))
        m_addressError = QStringLiteral("the configured ip %1 is neither * nor an IP address").arg(ip);

    readConnectionLimits(config);
    readTransferLimits(config);
    readDataPortRange(config);
    readSecurity(config);
    readTls(config);

    m_stopped = 1;
}

namespace {
// A whole-number key: missing, not a whole number or below `min` gives
// `fallback`; above `max` gives `max`.
qint64 configInteger(const QJsonObject& config, const char* key, qint64 fallback, qint64 min,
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

// The connection limits take positive numbers; 0 leaves the server's default,
// which follows the process's descriptor limit.
void QNetServer::readConnectionLimits(const QJsonObject& config)
{
    const qint64 maxInt = std::numeric_limits<int>::max();
    m_server.setConnectionLimits(int(configInteger(config, "max_connections", 0, 1, maxInt)),
                                 int(configInteger(config, "max_connections_per_ip", 0, 1, maxInt)));
    m_server.setMaxDataSessions(int(configInteger(config, "max_data_sessions", 0, 1, maxInt)));
    m_server.setMaxDataSessionsPerClient(
        int(configInteger(config, "max_data_sessions_per_client", 0, 1, maxInt)));
    m_server.setClaimTimeout(int(configInteger(config, "claim_timeout_ms", 0, 1, maxInt)));
    m_server.setUnclaimedMaxFrame(
        quint32(configInteger(config, "unclaimed_max_frame", 0, 1, ZqFrame::MaxLength)));
    m_server.setUnclaimedBufferBudget(configInteger(config, "unclaimed_buffer_budget", 0, 1,
                                                    std::numeric_limits<qint64>::max() / 2));
    m_server.setMaxClientBacklog(configInteger(config, "max_client_backlog", 0, 1,
                                               std::numeric_limits<qint64>::max() / 2));
    m_server.setMaxBodyMemory(configInteger(config, "max_body_memory", 0, 1,
                                            std::numeric_limits<qint64>::max() / 2));
}

void QNetServer::readTransferLimits(const QJsonObject& config)
{
    const qint64 largest = zqClientDataSessionRecv::MaxSize;
    m_server.setUploadLimits(
        configInteger(config, "max_upload_size", largest, 0, largest),
        configInteger(config, "upload_budget", QNetTcpServer::DefaultUploadBudget, 0,
                      std::numeric_limits<qint64>::max() / 2));
    // Left out (-1), the share follows the budget and the ceiling.
    m_server.setUploadBudgetPerClient(configInteger(config, "upload_budget_per_client", -1, 0,
                                                    std::numeric_limits<qint64>::max() / 2));
    m_server.setTransferLimits(
        configInteger(config, "min_transfer_rate", zqClientDataSession::DefaultMinTransferRate, 0,
                      std::numeric_limits<qint64>::max() / 2),
        int(configInteger(config, "transfer_rate_window_ms", zqClientDataSession::DefaultRateWindow,
                          1, std::numeric_limits<int>::max())),
        int(configInteger(config, "transfer_deadline_ms", zqClientDataSession::DefaultDeadline, 0,
                          std::numeric_limits<int>::max())));
}

namespace {
// A port key: missing or null leaves `fallback`; anything but a whole
// number from 1 to 65535 is refused (false).
bool configPort(const QJsonObject& config, const char* key, int fallback, int* port)
{
    const QJsonValue value = config.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) {
        *port = fallback;
        return true;
    }
    const double number = value.toDouble(-1);
    if (!value.isDouble() || number != std::floor(number) || number < 1 || number > 65535)
        return false;
    *port = int(number);
    return true;
}
}

// The data ports go from "data_port_min" to "data_port_max", either of which
// may be left out; a range that does not hold together is logged and the
// whole default range kept.
void QNetServer::readDataPortRange(const QJsonObject& config)
{
    int first = DataPortAllocator::FirstPort;
    int last = DataPortAllocator::LastPort;
    const bool valid = configPort(config, "data_port_min", first, &first)
        && configPort(config, "data_port_max", last, &last)
        && m_server.setDataPortRange(first, last);
    if (valid)
        return;
    const QJsonObject given{{QStringLiteral("data_port_min"), config.value(QStringLiteral("data_port_min"))},
                            {QStringLiteral("data_port_max"), config.value(QStringLiteral("data_port_max"))}};
    LogLine::warning("QNetServer::QNetServer")
        << "data_port_min and data_port_max must be whole numbers with"
        << "1 <= data_port_min <= data_port_max <= 65535; ignoring"
        << QJsonDocument(given).toJson(QJsonDocument::Compact).constData()
        << "and using the data ports" << int(DataPortAllocator::FirstPort) << "to"
        << int(DataPortAllocator::LastPort);
}

// A listed client whose secret is not a non-empty string can never claim
// its name: leaving the name open instead would turn a typing error into no
// protection at all.
void QNetServer::readSecurity(const QJsonObject& config)
{
    const QJsonValue secrets = config.value(QStringLiteral("secrets"));
    if (secrets.isObject()) {
        QHash<QString, QByteArray> digests;
        const QJsonObject table = secrets.toObject();
        for (auto it = table.constBegin(); it != table.constEnd(); ++it) {
            const QString text = it.value().toString();
            if (!it.value().isString() || text.isEmpty()) {
                LogLine::warning("QNetServer::QNetServer")
                    << "the secret of client" << it.key()
                    << "is not a non-empty string; that client cannot come online";
                digests.insert(it.key(), QByteArray());
                continue;
            }
            digests.insert(it.key(), SecretText::digest(text.toUtf8()));
        }
        m_server.setSecrets(digests);
    } else if (!secrets.isUndefined()) {
        LogLine::warning("QNetServer::QNetServer")
            << "\"secrets\" must be an object of client names and their secrets; ignoring it";
    }
    m_server.setDataTickets(config.value(QStringLiteral("data_tickets")).toBool(false));
    const qint64 maxInt = std::numeric_limits<int>::max();
    m_server.setTicketLimits(int(configInteger(config, "max_ticket_candidates", 0, 1, maxInt)),
                             int(configInteger(config, "data_ticket_timeout_ms", 0, 1, maxInt)));
    m_server.setClaimThrottle(int(configInteger(config, "max_claim_failures", 0, 1, maxInt)),
                              int(configInteger(config, "claim_lockout_ms", 0, 1, maxInt)),
                              int(configInteger(config, "max_claim_failure_sources", 0, 1, maxInt)));
}

void QNetServer::readTls(const QJsonObject& config)
{
    const QJsonValue value = config.value(QStringLiteral("tls"));
    if (value.isUndefined())
        return;
    // Any "tls" key asks for TLS; one that cannot be used keeps the server
    // from starting rather than letting it speak plain TCP.
    m_tlsWanted = true;
    const QJsonObject tls = value.toObject();
    m_tlsCert = tls.value(QStringLiteral("cert")).toString();
    m_tlsKey = tls.value(QStringLiteral("key")).toString();
    if (!value.isObject() || m_tlsCert.isEmpty() || m_tlsKey.isEmpty())
        m_tlsError = QStringLiteral("the configuration key tls must be an object with the strings cert and key");
    m_server.setMaxTlsHandshakes(int(configInteger(tls, "max_handshakes",
                                                   TlsDataListener::DefaultMaxHandshakes, 1,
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
    if (!m_addressError.isEmpty()) {
        LogLine::critical("QNetServer::IStartServer")
            << "Could not start server: " << m_addressError;
        return;
    }
    if (!m_tlsWanted) {
        m_server.clearTls();
    } else {
        QString error = m_tlsError;
        // A failed load leaves TLS off and says why; the server must not
        // listen without it.
        if (error.isEmpty())
            m_server.setTls(m_tlsCert, m_tlsKey, &error);
        if (!error.isEmpty()) {
            LogLine::critical("QNetServer::IStartServer") << "Could not start server: " << error;
            return;
        }
        LogLine::debug("QNetServer::IStartServer") << "TLS with the certificate" << m_tlsCert;
    }
    if (m_server.hasSecrets() && !m_tlsWanted)
        LogLine::warning("QNetServer::IStartServer")
            << "client secrets are configured without TLS: they travel in clear over the network";
    if (m_server.Begin(m_address, m_port)) {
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

void QNetServer::ISendMessage(const QString& clientName, ZQ_PROTOCOL_MESSAGE& message)
{
    m_server.sendMessage(clientName, message);
}

void QNetServer::ISendBinaryData(const QString& clientName, ZQ_PROTOCOL_MESSAGE& message,
                                 const QByteArray& data)
{
    m_server.sendBinaryData(clientName, message, data);
}
