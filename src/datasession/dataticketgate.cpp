#include "dataticketgate.h"
#include "common/logline.h"
#include "protocol/secrettext.h"

#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpSocket>

DataTicketGate::DataTicketGate(QObject* parent)
    : QObject(parent)
{
    m_clock.start();
    m_timer.setSingleShot(true);
    connect(&m_timer, SIGNAL(timeout()), this, SLOT(slotTimeout()));
}

DataTicketGate::~DataTicketGate()
{
    clear();
}

void DataTicketGate::setLimits(int maxCandidates, int timeoutMs)
{
    // Zero or a negative value selects the default. The limit is thus at least 1, so offer() finds
    // a candidate to drop when the queue is full.
    m_maxCandidates = maxCandidates > 0 ? maxCandidates : int(DefaultMaxCandidates);
    m_timeout = timeoutMs > 0 ? timeoutMs : int(DefaultTimeout);
}

void DataTicketGate::offer(QTcpSocket* socket)
{
    if (m_candidates.size() >= m_maxCandidates)
        refuse(0, "more connections than max_ticket_candidates wait for their ticket",
               ServerStatistics::TicketRefusedMaxCandidates);
    // Nothing past the ticket is taken from the system before the ticket
    // has been checked: a candidate cannot make the gate buffer its flood.
    socket->setReadBufferSize(SecretText::TicketLength);
    connect(socket, SIGNAL(readyRead()), this, SLOT(slotReadyRead()));
    connect(socket, SIGNAL(disconnected()), this, SLOT(slotDisconnected()));
    m_candidates.append(
        Candidate{socket, socket->peerAddress().toString(), QByteArray(), m_clock.elapsed() + m_timeout});
    scheduleTimeout();
}

void DataTicketGate::clear()
{
    m_timer.stop();
    const QList<Candidate> waiting = m_candidates;
    m_candidates.clear();
    for (const Candidate& candidate : waiting) {
        QObject::disconnect(candidate.socket, nullptr, this, nullptr);
        candidate.socket->abort();
        candidate.socket->deleteLater();
    }
}

bool DataTicketGate::readTicket(int index)
{
    Candidate& candidate = m_candidates[index];
    // A ticket may come in pieces: with 20 bytes held, at most 12 more are read, and what follows
    // them stays in the socket.
    const int missing = SecretText::TicketLength - candidate.received.size();
    if (missing > 0 && candidate.socket->bytesAvailable() > 0)
        candidate.received += candidate.socket->read(missing);
    return candidate.received.size() == SecretText::TicketLength;
}

// A candidate's readyRead or disconnected does not say which candidate it
// was; there are few, and each is looked at.
void DataTicketGate::slotReadyRead()
{
    QTcpSocket* winner = nullptr;
    for (int i = 0; i < m_candidates.size();) {
        if (!readTicket(i)) {
            ++i;
            continue;
        }
        if (!winner && SecretText::equal(m_candidates.at(i).received, m_ticket)) {
            winner = m_candidates.takeAt(i).socket;
            QObject::disconnect(winner, nullptr, this, nullptr);
            winner->setReadBufferSize(0);
            continue;
        }
        refuse(i, "its first 32 bytes are not the data ticket", ServerStatistics::TicketRefusedWrong);
    }
    scheduleTimeout();
    if (winner)
        Q_EMIT admitted(winner);
}

void DataTicketGate::slotDisconnected()
{
    // What arrived with the close is still readable: a peer may send its
    // ticket and everything after it and close before this runs.
    slotReadyRead();
    for (int i = 0; i < m_candidates.size();) {
        if (m_candidates.at(i).socket->state() == QAbstractSocket::ConnectedState)
            ++i;
        else
            refuse(i, "it closed before it sent the data ticket", ServerStatistics::TicketRefusedClosed);
    }
    scheduleTimeout();
}

void DataTicketGate::slotTimeout()
{
    const qint64 now = m_clock.elapsed();
    while (!m_candidates.isEmpty() && m_candidates.first().deadline <= now)
        refuse(0, "it sent no data ticket in time", ServerStatistics::TicketRefusedTimeout);
    scheduleTimeout();
}

void DataTicketGate::refuse(int index, const char* why, ServerStatistics::Counter counter)
{
    if (m_statistics)
        m_statistics->add(counter);
    const Candidate candidate = m_candidates.takeAt(index);
    if (m_warnings.admit()) {
        QDebug line = LogLine::warning("DataTicketGate::refuse");
        line << "Refused data connection from" << candidate.peer << ":" << why;
        m_warnings.appendHeld(line, QStringLiteral("(%1 more refused since the last warning)"));
    }
    QObject::disconnect(candidate.socket, nullptr, this, nullptr);
    candidate.socket->abort();
    // Possibly inside one of the socket's own signals.
    candidate.socket->deleteLater();
}

void DataTicketGate::scheduleTimeout()
{
    if (m_candidates.isEmpty()) {
        m_timer.stop();
        return;
    }
    // A candidate offered at 2000 ms with a 5000 ms timeout is due at 7000, so at 3000 the timer
    // gets 4000. An overdue one gives 0 and is refused on the next pass of the event loop.
    m_timer.start(int(qBound<qint64>(0, m_candidates.first().deadline - m_clock.elapsed(), m_timeout)));
}
