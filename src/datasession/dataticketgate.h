// The connections to a data port that still have to show their ticket.
#ifndef DATATICKETGATE_H
#define DATATICKETGATE_H

#include "settings/settingsschema.h"

#include "common/repeatlimiter.h"
#include "common/serverstatistics.h"

#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QTimer>

class QTcpSocket;

// Holds the connections a data session has accepted until one of them has
// sent the session's ticket as its first 32 bytes; that one is handed on
// by admitted(), with whatever followed the ticket still unread in it.
// A connection whose first bytes differ, that closes first, or that has not
// sent them within the timeout is closed with a warning. At most
// `maxCandidates` wait at once: a newcomer beyond that closes the one that
// has waited longest, so a crowd of silent connections can hold neither
// memory nor the port, and a peer that sends its ticket at once gets in.
// The sockets stay children of whoever made them; the gate deletes those it
// refuses and those still waiting when it goes.
class DataTicketGate : public QObject
{
    Q_OBJECT
public:
    enum : int {
        DefaultMaxCandidates = SettingDefaults::MaxTicketCandidates,
        DefaultTimeout = SettingDefaults::DataTicketTimeoutMs
    };

    explicit DataTicketGate(QObject* parent = nullptr);
    ~DataTicketGate() override;

    // An empty ticket leaves the gate closed to nobody: isActive() is false.
    void setTicket(const QByteArray& ticket) { m_ticket = ticket; }
    bool isActive() const { return !m_ticket.isEmpty(); }
    void setLimits(int maxCandidates, int timeoutMs);
    // The least time between two of its warnings.
    void setLogInterval(int ms) { m_warnings.setInterval(ms); }
    // Where refused connections are counted; null counts nothing.
    void setStatistics(ServerStatistics* statistics) { m_statistics = statistics; }
    int maxCandidates() const { return m_maxCandidates; }
    int timeout() const { return m_timeout; }
    int candidates() const { return m_candidates.size(); }

    // Takes a freshly accepted connection.
    void offer(QTcpSocket* socket);
    // Closes every connection still waiting, without a warning.
    void clear();

Q_SIGNALS:
    // `socket` has shown the ticket and is the receiver's from now on.
    void admitted(QTcpSocket* socket);

private Q_SLOTS:
    void slotReadyRead();
    void slotDisconnected();
    void slotTimeout();

private:
    struct Candidate
    {
        QTcpSocket* socket;
        QString peer;   // kept: a closed socket forgets its peer
        QByteArray received;
        qint64 deadline;
    };
    // Reads what candidate `index` has sent towards its ticket; true once it
    // has sent all 32 bytes.
    bool readTicket(int index);
    void refuse(int index, const char* why, ServerStatistics::Counter counter);
    void scheduleTimeout();

    QByteArray m_ticket;
    QList<Candidate> m_candidates;   // oldest first, so also by deadline
    QElapsedTimer m_clock;
    QTimer m_timer;
    RepeatLimiter m_warnings;
    int m_maxCandidates = DefaultMaxCandidates;
    int m_timeout = DefaultTimeout;
    ServerStatistics* m_statistics = nullptr;
};

#endif // DATATICKETGATE_H
