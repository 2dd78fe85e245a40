#include "servertestaccess.h"
#include "datasession/zqclientdatasession.h"
#include "session/zqclientsession.h"

#include <QtCore/QDateTime>

void ServerTestAccess::setDataPort(QNetTcpServer& server, quint16 lastTried)
{
    server.m_transfers.m_dataPorts.setLastTried(lastTried);
}

void ServerTestAccess::setDataSessionTimeouts(QNetTcpServer& server, int listenMs, int transferMs)
{
    server.m_transfers.m_listenTimeout = listenMs;
    server.m_transfers.m_transferTimeout = transferMs;
}

void ServerTestAccess::setClock(QNetTcpServer& server, std::function<qint64()> clock)
{
    server.m_transfers.m_clock =
        clock ? std::move(clock) : std::function<qint64()>(&QDateTime::currentMSecsSinceEpoch);
}

void ServerTestAccess::setAcceptPause(QNetTcpServer& server, int ms)
{
    server.m_admission.m_acceptPause = ms;
}

void ServerTestAccess::setSessionStackSize(QNetTcpServer& server, uint bytes)
{
    server.m_admission.m_stackSize = bytes;
}

void ServerTestAccess::setLowDelay(QNetTcpServer& server, bool on)
{
    server.m_admission.m_lowDelay = on;
}

void ServerTestAccess::setLogInterval(ConnectionAdmission& admission, int ms)
{
    admission.m_logInterval = qMax(0, ms);
    admission.m_limitWarnings.setInterval(admission.m_logInterval);
    admission.m_acceptWarnings.setInterval(admission.m_logInterval);
    admission.m_unclaimedBudget.warnings().setInterval(admission.m_logInterval);
}

void ServerTestAccess::setLogInterval(QNetTcpServer& server, int ms)
{
    setLogInterval(server.m_admission, ms);
    server.m_presence.m_lockoutWarnings.setInterval(server.m_admission.m_logInterval);
    server.m_presence.m_takeoverWarnings.setInterval(server.m_admission.m_logInterval);
    for (zqClientSession* session : qAsConst(server.m_sessions))
        session->warnings().setInterval(server.m_admission.m_logInterval);
}

void ServerTestAccess::changeSettings(QNetTcpServer& server,
                                      const std::function<void(ServerSettings&)>& edit)
{
    TransferCoordinator& transfers = server.m_transfers;
    const quint16 first = transfers.dataPortMin();
    const quint16 last = transfers.dataPortMax();
    const quint16 lastTried = transfers.dataPort();
    edit(server.m_settings);
    server.m_admission.applySettings(server.m_settings);
    server.m_presence.applySettings(server.m_settings);
    transfers.applySettings(server.m_settings);
    // The data port counter goes on where it was unless the range moved.
    if (transfers.dataPortMin() == first && transfers.dataPortMax() == last)
        transfers.m_dataPorts.setLastTried(lastTried);
}

const DataTicketGate& ServerTestAccess::ticketGate(const zqClientDataSession& session)
{
    return session.m_gate;
}
