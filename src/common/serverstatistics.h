// Live counters of what the server does, for the host and for monitoring.
#ifndef SERVERSTATISTICS_H
#define SERVERSTATISTICS_H

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

// Plain counters, each bumped where its event happens: the server serves one
// thread and takes no locks, so a count is one addition. Every counter
// belongs to a family (its metric); families with a label hold one counter
// per label value. The gauges are set by whoever reads the statistics, from
// the server's state at that moment, except the transfers in flight, which
// follow from the transfer counters.
//
// The table in serverstatistics.cpp gives each counter its JSON key, its
// metric name, type and help text, and the configuration key of the limit
// it stands for, if any; toJson() and toPrometheus() are made from it.
class ServerStatistics
{
public:
    enum Counter : int {
        // Control connections
        ConnectionsAccepted,
        RefusedMaxConnections,
        RefusedMaxConnectionsPerIp,
        RefusedTlsBudget,      // no room in unclaimed_buffer_budget for its TLS handshake
        RefusedTlsHandshake,   // no TLS ClientHello, or the handshake failed
        RefusedNoThread,       // its thread could not be started
        ClosedOverBacklog,
        ClosedOverUnclaimedBudget,
        ClosedPeerUnresponsive,   // TCP keep-alive: the peer stopped answering
        ClosedClientTimeout,      // client_timeout_ms without a frame
        // Claims
        ClaimsAccepted,
        ClaimsUnknownName,
        ClaimsDuplicate,
        ClaimsWrongSecret,
        ClaimsLockedOut,
        ClaimTimeouts,
        // Control traffic
        ControlMessagesIn,
        ControlBytesIn,
        ControlMessagesOut,
        ControlBytesOut,
        FramesRefusedInvalid,   // markers, length, decoded size or JSON
        FramesRefusedBudget,    // no room in unclaimed_buffer_budget
        // Transfers: one block per direction, in TransferEvent order.
        UploadsStarted,
        UploadsCompleted,
        UploadFailedNotFetched,
        UploadFailedIdle,
        UploadFailedMinRate,
        UploadFailedDeadline,
        UploadFailedConnection,
        UploadFailedExpired,
        UploadFailedIncomplete,
        UploadBytes,
        OffersStarted,
        OffersCompleted,
        OfferFailedNotFetched,
        OfferFailedIdle,
        OfferFailedMinRate,
        OfferFailedDeadline,
        OfferFailedConnection,
        OfferFailedExpired,
        OfferFailedIncomplete,
        OfferBytes,
        // Transfers turned away before a data port was opened
        UploadRefusedMaxDataSessions,
        UploadRefusedMaxDataSessionsPerClient,
        UploadRefusedMaxUploadSize,
        UploadRefusedUploadBudget,
        UploadRefusedUploadBudgetPerClient,
        UploadRefusedNoPort,
        UploadRefusedNoThread,
        OfferRefusedMaxDataSessions,
        OfferRefusedMaxDataSessionsPerClient,
        OfferRefusedNoPort,
        OfferRefusedNoThread,
        // Connections to data ports that were not taken
        DataRefusedWrongPeer,
        DataRefusedTlsHandshakes,   // tls.max_handshakes under way already
        DataRefusedTlsHandshake,    // the handshake failed
        TicketRefusedWrong,
        TicketRefusedClosed,
        TicketRefusedTimeout,
        TicketRefusedMaxCandidates,
        // Gauges, set when the statistics are read
        ConnectionsOpen,
        ClientsOnline,
        ClientsConfigured,
        DataSessionsAlive,
        UploadBytesReserved,
        CounterCount
    };
    enum Direction : int { Upload = 0, Offer = 1 };
    // How a transfer's block of counters is laid out, from its Started counter.
    enum TransferEvent : int {
        Started = 0,
        Completed,
        FailedNotFetched,
        FailedIdle,
        FailedMinRate,
        FailedDeadline,
        FailedConnection,
        FailedExpired,
        FailedIncomplete,
        Bytes,
    };

    ServerStatistics();

    void add(Counter counter, qint64 amount = 1) { m_values[counter] += amount; }
    // For the parts that may run without statistics: null counts nothing.
    static void count(ServerStatistics* statistics, Counter counter, qint64 amount = 1)
    {
        if (statistics)
            statistics->add(counter, amount);
    }
    void set(Counter counter, qint64 value) { m_values[counter] = value; }
    qint64 value(Counter counter) const { return m_values[counter]; }
    void addTransfer(Direction direction, TransferEvent event, qint64 amount = 1)
    {
        m_values[(direction == Upload ? UploadsStarted : OffersStarted) + event] += amount;
    }
    // A transfer whose data port was open has ended: completed, or failed
    // with `failure`, the text zqClientDataSession::failure() gives (a null
    // text for a transfer that just stopped short).
    void transferEnded(Direction direction, bool completed, const QString& failure);
    qint64 transfersInFlight(Direction direction) const;
    // What all counters standing for the configuration key `key` add up to.
    qint64 limitReached(const QString& key) const;

    // Milliseconds since the epoch at construction.
    qint64 startTime() const { return m_startTime; }
    // For tests: as if the server had been made at `msSinceEpoch`.
    void setStartTime(qint64 msSinceEpoch) { m_startTime = msSinceEpoch; }

    // One object: "version", "start_time" (ISO 8601, UTC), "uptime_seconds",
    // each family without a label as a number, each family with a label as
    // an object of its label values, "limit_reached" by configuration key.
    QJsonObject toJson() const;
    // The Prometheus text exposition format, version 0.0.4.
    QByteArray toPrometheus() const;

    // The metric names, each once, in the order of the page.
    static QStringList metricNames();
    static const char* version();

private:
    qint64 m_values[CounterCount];
    qint64 m_startTime;
};

#endif // SERVERSTATISTICS_H
