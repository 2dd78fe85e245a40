#include "serversettings.h"
#include "common/logline.h"
#include "protocol/secrettext.h"
#include "protocol/zqframe.h"
#include "datasession/zqclientdatasessionrecv.h"
#include "server/dataportallocator.h"
#include "server/qnettcpserver.h"
#include "tls/tlsdatalistener.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonValue>

#include <cmath>
#include <limits>

namespace {
const qint64 kMaxInt = std::numeric_limits<int>::max();
const qint64 kMaxBytes = std::numeric_limits<qint64>::max() / 2;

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

void readAddress(const QJsonObject& config, ServerSettings* s)
{
    const QString ip = config.value(QStringLiteral("ip")).toString(QStringLiteral("*"));
    s->port = quint16(config.value(QStringLiteral("port")).toInt(9090));
    // An address that does not parse must not turn into every interface:
    // IStartServer refuses to start instead.
    if (ip.trimmed() != QLatin1String("*")
        && !s->address.setAddress(config.value(QStringLiteral("ip")).toString()))
        s->addressError = QStringLiteral("the configured ip %1 is neither * nor an IP address").arg(ip);
}

// The connection limits take positive numbers; 0 leaves the server's default,
// which follows the process's descriptor limit.
void readConnectionLimits(const QJsonObject& config, ServerSettings* s)
{
    s->maxConnections = int(configInteger(config, "max_connections", 0, 1, kMaxInt));
    s->maxConnectionsPerIp = int(configInteger(config, "max_connections_per_ip", 0, 1, kMaxInt));
    s->maxDataSessions = int(configInteger(config, "max_data_sessions", 0, 1, kMaxInt));
    s->maxDataSessionsPerClient =
        int(configInteger(config, "max_data_sessions_per_client", 0, 1, kMaxInt));
    s->claimTimeoutMs = int(configInteger(config, "claim_timeout_ms", 0, 1, kMaxInt));
    s->unclaimedMaxFrame =
        quint32(configInteger(config, "unclaimed_max_frame", 0, 1, ZqFrame::MaxLength));
    s->unclaimedBufferBudget = configInteger(config, "unclaimed_buffer_budget", 0, 1, kMaxBytes);
    s->maxClientBacklog = configInteger(config, "max_client_backlog", 0, 1, kMaxBytes);
    s->maxBodyMemory = configInteger(config, "max_body_memory", 0, 1, kMaxBytes);
}

void readTransferLimits(const QJsonObject& config, ServerSettings* s)
{
    const qint64 largest = zqClientDataSessionRecv::MaxSize;
    s->maxUploadSize = configInteger(config, "max_upload_size", largest, 0, largest);
    s->uploadBudget = configInteger(config, "upload_budget", QNetTcpServer::DefaultUploadBudget, 0,
                                    kMaxBytes);
    // Left out (-1), the share follows the budget and the ceiling.
    s->uploadBudgetPerClient = configInteger(config, "upload_budget_per_client", -1, 0, kMaxBytes);
    s->minTransferRate = configInteger(config, "min_transfer_rate",
                                       zqClientDataSession::DefaultMinTransferRate, 0, kMaxBytes);
    s->transferRateWindowMs = int(configInteger(config, "transfer_rate_window_ms",
                                                zqClientDataSession::DefaultRateWindow, 1, kMaxInt));
    s->transferDeadlineMs = int(configInteger(config, "transfer_deadline_ms",
                                              zqClientDataSession::DefaultDeadline, 0, kMaxInt));
}

// The data ports go from "data_port_min" to "data_port_max", either of which
// may be left out; a range that does not hold together is logged and the
// whole default range kept.
void readDataPortRange(const QJsonObject& config, ServerSettings* s)
{
    int first = DataPortAllocator::FirstPort;
    int last = DataPortAllocator::LastPort;
    const bool valid = configPort(config, "data_port_min", first, &first)
        && configPort(config, "data_port_max", last, &last) && first <= last;
    if (valid) {
        s->dataPortMin = first;
        s->dataPortMax = last;
        return;
    }
    s->dataPortMin = DataPortAllocator::FirstPort;
    s->dataPortMax = DataPortAllocator::LastPort;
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
void readSecurity(const QJsonObject& config, ServerSettings* s)
{
    const QJsonValue secrets = config.value(QStringLiteral("secrets"));
    if (secrets.isObject()) {
        const QJsonObject table = secrets.toObject();
        for (auto it = table.constBegin(); it != table.constEnd(); ++it) {
            const QString text = it.value().toString();
            if (!it.value().isString() || text.isEmpty()) {
                LogLine::warning("QNetServer::QNetServer")
                    << "the secret of client" << it.key()
                    << "is not a non-empty string; that client cannot come online";
                s->secretDigests.insert(it.key(), QByteArray());
                continue;
            }
            s->secretDigests.insert(it.key(), SecretText::digest(text.toUtf8()));
        }
        s->secretsSet = true;
    } else if (!secrets.isUndefined()) {
        LogLine::warning("QNetServer::QNetServer")
            << "\"secrets\" must be an object of client names and their secrets; ignoring it";
    }
    s->dataTickets = config.value(QStringLiteral("data_tickets")).toBool(false);
    s->maxTicketCandidates = int(configInteger(config, "max_ticket_candidates", 0, 1, kMaxInt));
    s->dataTicketTimeoutMs = int(configInteger(config, "data_ticket_timeout_ms", 0, 1, kMaxInt));
    s->maxClaimFailures = int(configInteger(config, "max_claim_failures", 0, 1, kMaxInt));
    s->claimLockoutMs = int(configInteger(config, "claim_lockout_ms", 0, 1, kMaxInt));
    s->maxClaimFailureSources =
        int(configInteger(config, "max_claim_failure_sources", 0, 1, kMaxInt));
}

void readTls(const QJsonObject& config, ServerSettings* s)
{
    s->maxTlsHandshakes = TlsDataListener::DefaultMaxHandshakes;
    const QJsonValue value = config.value(QStringLiteral("tls"));
    if (value.isUndefined())
        return;
    // Any "tls" key asks for TLS; one that cannot be used keeps the server
    // from starting rather than letting it speak plain TCP.
    s->tlsWanted = true;
    const QJsonObject tls = value.toObject();
    s->tlsCert = tls.value(QStringLiteral("cert")).toString();
    s->tlsKey = tls.value(QStringLiteral("key")).toString();
    if (!value.isObject() || s->tlsCert.isEmpty() || s->tlsKey.isEmpty())
        s->tlsError = QStringLiteral("the configuration key tls must be an object with the strings cert and key");
    s->maxTlsHandshakes = int(configInteger(tls, "max_handshakes",
                                            TlsDataListener::DefaultMaxHandshakes, 1, kMaxInt));
}
}

ServerSettings ServerSettings::fromJson(const QJsonObject& config)
{
    ServerSettings s;
    s.users = config.value(QStringLiteral("users")).toArray();
    readAddress(config, &s);
    readConnectionLimits(config, &s);
    readTransferLimits(config, &s);
    readDataPortRange(config, &s);
    readSecurity(config, &s);
    readTls(config, &s);
    return s;
}
