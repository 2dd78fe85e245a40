#include "serverstatistics.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonValue>
#include <QtCore/QStringList>

#include <cstring>

#ifndef ZQ_VERSION
#  define ZQ_VERSION "unknown"
#endif

namespace {

// One metric. Its JSON key is its name without the "zqnet_" prefix and the
// "_total" suffix of a counter.
struct Family
{
    const char* metric;
    bool counter;
    const char* label;   // the label's name; null for a metric without one
    const char* help;
};

const Family kAccepted = {"zqnet_connections_accepted_total", true, nullptr,
    "Control connections taken on after the connection limits."};
const Family kRefused = {"zqnet_connections_refused_total", true, "reason",
    "Control connections turned away before they could send a message, by reason."};
const Family kClosed = {"zqnet_connections_closed_total", true, "reason",
    "Control connections the server ended, by the rule that ended them."};
const Family kClaimsAccepted = {"zqnet_claims_accepted_total", true, nullptr,
    "Heartbeats and identify messages that brought a client online."};
const Family kClaimsRefused = {"zqnet_claims_refused_total", true, "reason",
    "Heartbeats and identify messages turned away, by reason."};
const Family kClaimTimeouts = {"zqnet_claim_timeouts_total", true, nullptr,
    "Control connections closed because they named no client within claim_timeout_ms."};
const Family kMessagesIn = {"zqnet_control_received_messages_total", true, nullptr,
    "Frames decoded on control connections."};
const Family kBytesIn = {"zqnet_control_received_bytes_total", true, nullptr,
    "Bytes read from control connections."};
const Family kMessagesOut = {"zqnet_control_sent_messages_total", true, nullptr,
    "Frames queued for sending on control connections."};
const Family kBytesOut = {"zqnet_control_sent_bytes_total", true, nullptr,
    "Bytes of frames queued for sending on control connections."};
const Family kFramesRefused = {"zqnet_control_frames_refused_total", true, "reason",
    "Control connections whose stream was refused at a frame, by reason."};
const Family kUploadsStarted = {"zqnet_uploads_started_total", true, nullptr,
    "Uploads whose data port was opened."};
const Family kUploadsCompleted = {"zqnet_uploads_completed_total", true, nullptr,
    "Uploads delivered whole to the host."};
const Family kUploadsFailed = {"zqnet_uploads_failed_total", true, "reason",
    "Uploads that ended without delivering their data, by reason."};
const Family kUploadBytes = {"zqnet_upload_received_bytes_total", true, nullptr,
    "Bytes received over the data connections of uploads."};
const Family kOffersStarted = {"zqnet_offers_started_total", true, nullptr,
    "Offers whose data port was opened."};
const Family kOffersCompleted = {"zqnet_offers_completed_total", true, nullptr,
    "Offers that handed all their bytes to the network."};
const Family kOffersFailed = {"zqnet_offers_failed_total", true, "reason",
    "Offers that ended without handing all their bytes on, by reason."};
const Family kOfferBytes = {"zqnet_offer_sent_bytes_total", true, nullptr,
    "Bytes sent over the data connections of offers."};
const Family kUploadsRefused = {"zqnet_uploads_refused_total", true, "reason",
    "Upload requests refused before a data port was opened, by reason."};
const Family kOffersRefused = {"zqnet_offers_refused_total", true, "reason",
    "Offers of the host not made, by reason."};
const Family kDataRefused = {"zqnet_data_connections_refused_total", true, "reason",
    "Connections to data ports that were closed instead of carrying the transfer, by reason."};
const Family kConnectionsOpen = {"zqnet_connections_open", false, nullptr,
    "Control connections open now."};
const Family kClientsOnline = {"zqnet_clients_online", false, nullptr,
    "Configured clients online now."};
const Family kClientsConfigured = {"zqnet_clients_configured", false, nullptr,
    "Clients in the configuration."};
const Family kDataSessions = {"zqnet_data_sessions", false, nullptr,
    "Data sessions alive now (uploads and offers, with those still closing)."};
const Family kUploadReserved = {"zqnet_upload_reserved_bytes", false, nullptr,
    "Bytes the uploads in flight announced, counted against upload_budget."};
const Family kInFlight = {"zqnet_transfers_in_flight", false, "direction",
    "Transfers whose data port is open and that have not ended yet."};
const Family kLimits = {"zqnet_limit_reached_total", true, "key",
    "Times a configured limit turned something away, by configuration key."};
const Family kStartTime = {"zqnet_start_time_seconds", false, nullptr,
    "When the server was created, in seconds since the epoch."};
const Family kBuildInfo = {"zqnet_build_info", false, "version",
    "The library's version, as a label; the value is always 1."};

struct Entry
{
    ServerStatistics::Counter counter;
    const Family* family;
    const char* labelValue;   // null in a family without a label
    const char* limitKey;     // the configuration key of the limit it counts, or null
};

using S = ServerStatistics;
const Entry kEntries[] = {
    {S::ConnectionsAccepted, &kAccepted, nullptr, nullptr},
    {S::RefusedMaxConnections, &kRefused, "max_connections", "max_connections"},
    {S::RefusedMaxConnectionsPerIp, &kRefused, "max_connections_per_ip", "max_connections_per_ip"},
    {S::RefusedTlsBudget, &kRefused, "unclaimed_buffer_budget", "unclaimed_buffer_budget"},
    {S::RefusedTlsHandshake, &kRefused, "tls_handshake", nullptr},
    {S::RefusedNoThread, &kRefused, "thread", nullptr},
    {S::ClosedOverBacklog, &kClosed, "max_client_backlog", "max_client_backlog"},
    {S::ClosedOverUnclaimedBudget, &kClosed, "unclaimed_buffer_budget", "unclaimed_buffer_budget"},
    {S::ClosedPeerUnresponsive, &kClosed, "peer_unresponsive", nullptr},
    {S::ClosedClientTimeout, &kClosed, "client_timeout", "client_timeout_ms"},
    {S::ClaimsAccepted, &kClaimsAccepted, nullptr, nullptr},
    {S::ClaimsUnknownName, &kClaimsRefused, "unknown_name", nullptr},
    {S::ClaimsDuplicate, &kClaimsRefused, "duplicate", nullptr},
    {S::ClaimsWrongSecret, &kClaimsRefused, "wrong_secret", nullptr},
    {S::ClaimsLockedOut, &kClaimsRefused, "locked_out", "max_claim_failures"},
    {S::ClaimTimeouts, &kClaimTimeouts, nullptr, "claim_timeout_ms"},
    {S::ControlMessagesIn, &kMessagesIn, nullptr, nullptr},
    {S::ControlBytesIn, &kBytesIn, nullptr, nullptr},
    {S::ControlMessagesOut, &kMessagesOut, nullptr, nullptr},
    {S::ControlBytesOut, &kBytesOut, nullptr, nullptr},
    {S::FramesRefusedInvalid, &kFramesRefused, "invalid", nullptr},
    {S::FramesRefusedBudget, &kFramesRefused, "unclaimed_buffer_budget", "unclaimed_buffer_budget"},
    {S::UploadsStarted, &kUploadsStarted, nullptr, nullptr},
    {S::UploadsCompleted, &kUploadsCompleted, nullptr, nullptr},
    {S::UploadFailedNotFetched, &kUploadsFailed, "not_fetched", nullptr},
    {S::UploadFailedIdle, &kUploadsFailed, "idle", nullptr},
    {S::UploadFailedMinRate, &kUploadsFailed, "below_min_rate", "min_transfer_rate"},
    {S::UploadFailedDeadline, &kUploadsFailed, "deadline", "transfer_deadline_ms"},
    {S::UploadFailedConnection, &kUploadsFailed, "connection", nullptr},
    {S::UploadFailedExpired, &kUploadsFailed, "expired", nullptr},
    {S::UploadFailedIncomplete, &kUploadsFailed, "incomplete", nullptr},
    {S::UploadBytes, &kUploadBytes, nullptr, nullptr},
    {S::OffersStarted, &kOffersStarted, nullptr, nullptr},
    {S::OffersCompleted, &kOffersCompleted, nullptr, nullptr},
    {S::OfferFailedNotFetched, &kOffersFailed, "not_fetched", nullptr},
    {S::OfferFailedIdle, &kOffersFailed, "idle", nullptr},
    {S::OfferFailedMinRate, &kOffersFailed, "below_min_rate", "min_transfer_rate"},
    {S::OfferFailedDeadline, &kOffersFailed, "deadline", "transfer_deadline_ms"},
    {S::OfferFailedConnection, &kOffersFailed, "connection", nullptr},
    {S::OfferFailedExpired, &kOffersFailed, "expired", nullptr},
    {S::OfferFailedIncomplete, &kOffersFailed, "incomplete", nullptr},
    {S::OfferBytes, &kOfferBytes, nullptr, nullptr},
    {S::UploadRefusedMaxDataSessions, &kUploadsRefused, "max_data_sessions", "max_data_sessions"},
    {S::UploadRefusedMaxDataSessionsPerClient, &kUploadsRefused, "max_data_sessions_per_client",
     "max_data_sessions_per_client"},
    {S::UploadRefusedMaxUploadSize, &kUploadsRefused, "max_upload_size", "max_upload_size"},
    {S::UploadRefusedUploadBudget, &kUploadsRefused, "upload_budget", "upload_budget"},
    {S::UploadRefusedUploadBudgetPerClient, &kUploadsRefused, "upload_budget_per_client",
     "upload_budget_per_client"},
    {S::UploadRefusedNoPort, &kUploadsRefused, "no_port", nullptr},
    {S::UploadRefusedNoThread, &kUploadsRefused, "thread", nullptr},
    {S::OfferRefusedMaxDataSessions, &kOffersRefused, "max_data_sessions", "max_data_sessions"},
    {S::OfferRefusedMaxDataSessionsPerClient, &kOffersRefused, "max_data_sessions_per_client",
     "max_data_sessions_per_client"},
    {S::OfferRefusedNoPort, &kOffersRefused, "no_port", nullptr},
    {S::OfferRefusedNoThread, &kOffersRefused, "thread", nullptr},
    {S::DataRefusedWrongPeer, &kDataRefused, "wrong_peer", nullptr},
    {S::DataRefusedTlsHandshakes, &kDataRefused, "tls_handshakes", "tls.max_handshakes"},
    {S::DataRefusedTlsHandshake, &kDataRefused, "tls_handshake", nullptr},
    {S::TicketRefusedWrong, &kDataRefused, "ticket_wrong", nullptr},
    {S::TicketRefusedClosed, &kDataRefused, "ticket_missing", nullptr},
    {S::TicketRefusedTimeout, &kDataRefused, "ticket_timeout", "data_ticket_timeout_ms"},
    {S::TicketRefusedMaxCandidates, &kDataRefused, "max_ticket_candidates", "max_ticket_candidates"},
    {S::ConnectionsOpen, &kConnectionsOpen, nullptr, nullptr},
    {S::ClientsOnline, &kClientsOnline, nullptr, nullptr},
    {S::ClientsConfigured, &kClientsConfigured, nullptr, nullptr},
    {S::DataSessionsAlive, &kDataSessions, nullptr, nullptr},
    {S::UploadBytesReserved, &kUploadReserved, nullptr, nullptr},
};
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == ServerStatistics::CounterCount,
              "every counter has its row");

QString jsonKey(const Family& family)
{
    QString key = QString::fromLatin1(family.metric).mid(6);   // "zqnet_"
    if (family.counter && key.endsWith(QLatin1String("_total")))
        key.chop(6);
    return key;
}

QStringList limitKeys()
{
    QStringList keys;
    for (const Entry& entry : kEntries) {
        if (entry.limitKey && !keys.contains(QLatin1String(entry.limitKey)))
            keys << QLatin1String(entry.limitKey);
    }
    return keys;
}

void writeHeader(QByteArray& out, const Family& family)
{
    out += "# HELP ";
    out += family.metric;
    out += ' ';
    out += family.help;
    out += "\n# TYPE ";
    out += family.metric;
    out += family.counter ? " counter\n" : " gauge\n";
}

void writeSample(QByteArray& out, const Family& family, const char* labelValue, const QByteArray& value)
{
    out += family.metric;
    if (family.label) {
        // The label values are fixed names: nothing in them needs escaping.
        out += '{';
        out += family.label;
        out += "=\"";
        out += labelValue;
        out += "\"}";
    }
    out += ' ';
    out += value;
    out += '\n';
}

} // namespace

ServerStatistics::ServerStatistics()
    : m_startTime(QDateTime::currentMSecsSinceEpoch())
{
    for (qint64& value : m_values)
        value = 0;
}

const char* ServerStatistics::version()
{
    return ZQ_VERSION;
}

void ServerStatistics::transferEnded(Direction direction, bool completed, const QString& failure)
{
    if (completed) {
        addTransfer(direction, Completed);
        return;
    }
    // The texts of zqClientDataSession::failSession() and the server's sweep.
    TransferEvent event = FailedIncomplete;
    if (failure == QLatin1String("not fetched in time"))
        event = FailedNotFetched;
    else if (failure == QLatin1String("data connection idle"))
        event = FailedIdle;
    else if (failure == QLatin1String("transfer below the minimum rate"))
        event = FailedMinRate;
    else if (failure == QLatin1String("transfer deadline reached"))
        event = FailedDeadline;
    else if (failure == QLatin1String("data connection failed")
             || failure == QLatin1String("data connection closed"))
        event = FailedConnection;
    else if (failure == QLatin1String("data session expired"))
        event = FailedExpired;
    addTransfer(direction, event);
}

qint64 ServerStatistics::transfersInFlight(Direction direction) const
{
    const int first = direction == Upload ? UploadsStarted : OffersStarted;
    qint64 ended = 0;
    for (int event = Completed; event <= FailedIncomplete; ++event)
        ended += m_values[first + event];
    return m_values[first + Started] - ended;
}

qint64 ServerStatistics::limitReached(const QString& key) const
{
    qint64 sum = 0;
    for (const Entry& entry : kEntries) {
        if (entry.limitKey && key == QLatin1String(entry.limitKey))
            sum += m_values[entry.counter];
    }
    return sum;
}

QJsonObject ServerStatistics::toJson() const
{
    QJsonObject json;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    json.insert(QStringLiteral("version"), QString::fromLatin1(version()));
    json.insert(QStringLiteral("start_time"),
                QDateTime::fromMSecsSinceEpoch(m_startTime, Qt::UTC).toString(Qt::ISODateWithMs));
    json.insert(QStringLiteral("start_time_seconds"), double(m_startTime) / 1000.0);
    json.insert(QStringLiteral("uptime_seconds"), double(now - m_startTime) / 1000.0);
    for (const Entry& entry : kEntries) {
        const QString key = jsonKey(*entry.family);
        const double value = double(m_values[entry.counter]);
        if (!entry.family->label) {
            json.insert(key, value);
            continue;
        }
        QJsonObject group = json.value(key).toObject();
        group.insert(QLatin1String(entry.labelValue), value);
        json.insert(key, group);
    }
    json.insert(jsonKey(kInFlight), QJsonObject{{QStringLiteral("upload"), double(transfersInFlight(Upload))},
                                                {QStringLiteral("offer"), double(transfersInFlight(Offer))}});
    QJsonObject limits;
    for (const QString& key : limitKeys())
        limits.insert(key, double(limitReached(key)));
    json.insert(jsonKey(kLimits), limits);
    return json;
}

QByteArray ServerStatistics::toPrometheus() const
{
    QByteArray out;
    out.reserve(16384);
    const Family* current = nullptr;
    for (const Entry& entry : kEntries) {
        if (entry.family != current) {
            current = entry.family;
            writeHeader(out, *current);
        }
        writeSample(out, *current, entry.labelValue, QByteArray::number(m_values[entry.counter]));
    }
    writeHeader(out, kInFlight);
    writeSample(out, kInFlight, "upload", QByteArray::number(transfersInFlight(Upload)));
    writeSample(out, kInFlight, "offer", QByteArray::number(transfersInFlight(Offer)));
    writeHeader(out, kLimits);
    for (const QString& key : limitKeys())
        writeSample(out, kLimits, key.toLatin1().constData(), QByteArray::number(limitReached(key)));
    writeHeader(out, kStartTime);
    writeSample(out, kStartTime, nullptr, QByteArray::number(double(m_startTime) / 1000.0, 'f', 3));
    writeHeader(out, kBuildInfo);
    writeSample(out, kBuildInfo, version(), "1");
    return out;
}

QStringList ServerStatistics::metricNames()
{
    QStringList names;
    for (const Entry& entry : kEntries) {
        const QString name = QLatin1String(entry.family->metric);
        if (!names.contains(name))
            names << name;
    }
    names << QLatin1String(kInFlight.metric) << QLatin1String(kLimits.metric)
          << QLatin1String(kStartTime.metric) << QLatin1String(kBuildInfo.metric);
    return names;
}
