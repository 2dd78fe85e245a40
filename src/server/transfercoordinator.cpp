#include "transfercoordinator.h"
#include "clientpresence.h"
#include "connectionadmission.h"
#include "netserverglobals.h"
#include "qnettcpserver.h"
#include "common/logline.h"
#include "common/peertext.h"
#include "datasession/zqclientdatasessionrecv.h"
#include "datasession/zqclientdatasessionsend.h"
#include "protocol/secrettext.h"
#include "protocol/zqkey.h"
#include "protocol/zqmessage.h"
#include "protocol/zqvalue.h"
#include "session/zqclientsession.h"
#include "settings/serversettings.h"

#include <QtCore/QDateTime>
#include <QtCore/QDebug>

TransferCoordinator::TransferCoordinator(QNetTcpServer* server, const ClientPresence& presence,
                                         ConnectionAdmission& admission)
    : QObject(nullptr)
    , m_server(server)
    , m_presence(presence)
    , m_admission(admission)
    , m_listenTimeout(zqClientDataSession::DefaultListenTimeout)
    , m_transferTimeout(zqClientDataSession::DefaultTransferTimeout)
    , m_clock(&QDateTime::currentMSecsSinceEpoch)
    , m_maxUploadSize(zqClientDataSessionRecv::MaxSize)
    , m_uploadBudget(SettingDefaults::UploadBudget)
    , m_minTransferRate(zqClientDataSession::DefaultMinTransferRate)
    , m_rateWindow(zqClientDataSession::DefaultRateWindow)
    , m_transferDeadline(zqClientDataSession::DefaultDeadline)
{
}

void TransferCoordinator::applySettings(const ServerSettings& s)
{
    m_maxDataSessions = qMax(0, s.maxDataSessions);
    m_maxDataSessionsPerClient = qMax(0, s.maxDataSessionsPerClient);
    m_maxUploadSize = qBound<qint64>(0, s.maxUploadSize, zqClientDataSessionRecv::MaxSize);
    m_uploadBudget = qMax<qint64>(s.uploadBudget, 0);
    m_uploadBudgetPerClient = s.uploadBudgetPerClient;
    m_minTransferRate = qMax<qint64>(s.minTransferRate, 0);
    m_rateWindow = s.transferRateWindowMs;
    m_transferDeadline = qMax(s.transferDeadlineMs, 0);
    m_dataPorts.setRange(s.dataPortMin, s.dataPortMax);
    m_dataTickets = s.dataTickets;
    m_maxTicketCandidates =
        s.maxTicketCandidates > 0 ? s.maxTicketCandidates : int(DataTicketGate::DefaultMaxCandidates);
    m_ticketTimeout = s.dataTicketTimeoutMs > 0 ? s.dataTicketTimeoutMs : int(DataTicketGate::DefaultTimeout);
    m_maxTlsHandshakes = qMax(1, s.maxTlsHandshakes);
}

bool TransferCoordinator::setTls(const QString& certPath, const QString& keyPath, QString* error)
{
    return m_tls.load(certPath, keyPath, error);
}

void TransferCoordinator::begin(const QHostAddress& address, int defaultDataSessions)
{
    m_dataAddress = address;
    m_defaultDataSessions = defaultDataSessions;
}

int TransferCoordinator::maxDataSessions() const
{
    return m_maxDataSessions > 0 ? m_maxDataSessions : m_defaultDataSessions;
}

qint64 TransferCoordinator::dataSessionDescriptors() const
{
    return DescriptorBudget::dataSessionDescriptors(m_tls.isEnabled() ? m_maxTlsHandshakes : 0,
                                                    m_dataTickets ? m_maxTicketCandidates : 0);
}

qint64 TransferCoordinator::dataSessionLifetime() const
{
    if (m_transferDeadline <= 0)
        return 0;
    return qMax<qint64>(DataSessionLifetime, m_transferDeadline);
}

int TransferCoordinator::maxDataSessionsPerClient() const
{
    if (m_maxDataSessionsPerClient > 0)
        return m_maxDataSessionsPerClient;
    const int total = maxDataSessions();
    return qMax(total / 4, qMin(total, int(DataSessionShareFloor)));
}

qint64 TransferCoordinator::uploadBudgetPerClient() const
{
    if (m_uploadBudgetPerClient >= 0)
        return m_uploadBudgetPerClient;
    return qMax(m_uploadBudget / 2, qMin(m_uploadBudget, m_maxUploadSize));
}

QByteArray TransferCoordinator::issueTicket(zqClientDataSession* session)
{
    if (!m_dataTickets)
        return QByteArray();
    const QByteArray ticket = SecretText::newTicket();
    session->setTicket(ticket, m_maxTicketCandidates, m_ticketTimeout, m_admission.logInterval());
    return ticket;
}

bool TransferCoordinator::bindDataPort(zqClientDataSession* session, quint16* port)
{
    const QHostAddress address = m_dataAddress;
    return m_dataPorts.allocate(
        [session, &address](quint16 candidate) { return session->begin(address, candidate); }, port);
}

void TransferCoordinator::registerDataSession(zqClientDataSession* session, const QHostAddress& peer)
{
    session->setTimeouts(m_listenTimeout, m_transferTimeout);
    session->setTransferLimits(m_minTransferRate, m_rateWindow, m_transferDeadline);
    session->setLowDelay(m_admission.lowDelay());
    session->setStackSize(m_admission.stackSize());
    session->setStatistics(m_statistics);
    session->restrictPeer(peer);
    if (m_tls.isEnabled())
        session->setTls(&m_tls, m_maxTlsHandshakes);
    DataSessionEntry entry;
    entry.created = m_clock();
    entry.session = session;
    m_dataSessions.insert(session->id(), entry);
    connect(session, SIGNAL(dataSessClosed(qint64)), m_server, SLOT(slotDataSessClosed(qint64)));
    ++m_liveDataSessions;
    // Counted for its client as long as it counts for max_data_sessions.
    ++m_clientDataSessions[session->clientName()];
    m_dataSessionClients.insert(session, session->clientName());
    connect(session, SIGNAL(destroyed()), this, SLOT(slotDataSessionDestroyed()));
}

void TransferCoordinator::slotDataSessionDestroyed()
{
    --m_liveDataSessions;
    // sender() is only a key here: the session is gone but for its QObject.
    const auto client = m_dataSessionClients.find(sender());
    if (client == m_dataSessionClients.end())
        return;
    const auto count = m_clientDataSessions.find(*client);
    if (count != m_clientDataSessions.end() && --*count <= 0)
        m_clientDataSessions.erase(count);
    m_dataSessionClients.erase(client);
}

QString TransferCoordinator::uploadRefusal(const QString& clientName, qint64 size,
                                           ServerStatistics::Counter* counter) const
{
    // An upload that could never fit, however long it waited: larger than
    // one byte array can hold, than the budget for all uploads in flight or
    // than its client's share of that budget.
    const qint64 share = uploadBudgetPerClient();
    const struct { qint64 limit; ServerStatistics::Counter counter; } limits[] = {
        {m_maxUploadSize, ServerStatistics::UploadRefusedMaxUploadSize},
        {m_uploadBudget, ServerStatistics::UploadRefusedUploadBudget},
        {share, ServerStatistics::UploadRefusedUploadBudgetPerClient},
    };
    for (const auto& limit : limits) {
        *counter = limit.counter;
        if (size > limit.limit)
            return QStringLiteral("data size exceeds the limit of %1 bytes").arg(limit.limit);
    }
    // One that fits once the uploads in flight have ended.
    *counter = ServerStatistics::UploadRefusedUploadBudget;
    if (size > m_uploadBudget - m_uploadsInFlight)
        return QStringLiteral("uploads in progress would exceed the budget of %1 bytes, "
                              "please try it later").arg(m_uploadBudget);
    *counter = ServerStatistics::UploadRefusedUploadBudgetPerClient;
    if (size > share - uploadsInFlightOf(clientName))
        return QStringLiteral("uploads in progress of this client would exceed its budget of %1 bytes, "
                              "please try it later").arg(share);
    return QString();
}

void TransferCoordinator::handleUploadRequest(int id, const ZQ_PROTOCOL_MESSAGE& message)
{
    const QString clientName = message.body.value(ZqKey::ClientName).toString();
    zqClientSession* control = m_presence.sessionOf(clientName);
    if (!control || control->id() != id)
        return;

    // Refused before anything is set aside for it. Each data session holds a
    // listener, later a socket, and a thread; one client gets a share of them.
    RepeatLimiter& warnings = control->warnings();
    if (m_liveDataSessions >= maxDataSessions()) {
        if (warnings.admit()) {
            QDebug line = LogLine::warning("QNetTcpServer::slotMsgReceived");
            line << "Upload of" << PeerText(clientName) << "refused:" << m_liveDataSessions
                 << "data sessions alive, max_data_sessions" << maxDataSessions();
            warnings.appendHeld(line, QStringLiteral("(repeated %1 times since the last warning)"));
        }
        ServerStatistics::count(m_statistics, ServerStatistics::UploadRefusedMaxDataSessions);
        refuseUpload(clientName, QStringLiteral("too many data transfers at once, please try it later"));
        return;
    }
    const int held = dataSessionsOf(clientName);
    if (held >= maxDataSessionsPerClient()) {
        if (warnings.admit()) {
            QDebug line = LogLine::warning("QNetTcpServer::slotMsgReceived");
            line << "Upload of" << PeerText(clientName) << "refused:" << held
                 << "data sessions of this client alive, max_data_sessions_per_client"
                 << maxDataSessionsPerClient();
            warnings.appendHeld(line, QStringLiteral("(repeated %1 times since the last warning)"));
        }
        ServerStatistics::count(m_statistics, ServerStatistics::UploadRefusedMaxDataSessionsPerClient);
        refuseUpload(clientName,
                     QStringLiteral("too many data transfers of this client at once, please try it later"));
        return;
    }
    const qint64 size = qMax(ZqValue::dataSize(message.body), 0);
    ServerStatistics::Counter refusalCounter = ServerStatistics::UploadRefusedMaxUploadSize;
    const QString refusal = uploadRefusal(clientName, size, &refusalCounter);
    if (!refusal.isNull()) {
        ServerStatistics::count(m_statistics, refusalCounter);
        if (warnings.admit()) {
            QDebug line = LogLine::warning("QNetTcpServer::slotMsgReceived");
            line << "refused upload of " << size << " bytes: " << refusal;
            warnings.appendHeld(line, QStringLiteral("(repeated %1 times since the last warning)"));
        }
        refuseUpload(clientName, refusal);
        return;
    }

    ++m_dataSessionId;
    auto* session = new zqClientDataSessionRecv(clientName, m_dataSessionId, m_server);
    registerDataSession(session, control->peerAddress());
    // Released in sessionClosed(), which every way a session ends goes through.
    m_uploadReservations.insert(session->id(), UploadReservation{clientName, size});
    m_uploadsInFlight += size;
    if (size > 0)
        m_clientUploads[clientName] += size;
    session->setMsgBody(m_presence.withoutSecret(message.body));
    const QByteArray ticket = issueTicket(session);

    quint16 port = 0;
    if (bindDataPort(session, &port)) {
        if (!m_admission.startIdleThread(session)) {
            LogLine::critical("QNetTcpServer::slotMsgReceived")
                << "Could not start the thread of data session" << session->id();
            session->closeSession();
            ServerStatistics::count(m_statistics, ServerStatistics::UploadRefusedNoThread);
            refuseUpload(clientName,
                         QStringLiteral("could not start a data session, please try it later"));
            return;
        }
        ZQ_PROTOCOL_MESSAGE reply;
        reply.body = ZqMessage::acceptUpload(port);
        if (!ticket.isEmpty())
            reply.body.insert(ZqKey::DataTicket, QString::fromLatin1(ticket));
        m_server->sendMessage(clientName, reply);
        connect(session,
                SIGNAL(dataRecvEnd(const QString&, QSharedPointer<QByteArray>, QSharedPointer<QJsonObject>)),
                m_server,
                SLOT(slotDataRecvEnd(const QString&, QSharedPointer<QByteArray>, QSharedPointer<QJsonObject>)));
        return;
    }

    LogLine::warning("QNetTcpServer::slotMsgReceived") << "could not get valid TCP port";
    session->closeSession();
    ServerStatistics::count(m_statistics, ServerStatistics::UploadRefusedNoPort);
    refuseUpload(clientName, QStringLiteral("could not get valid TCP port, please try it later"));
}

void TransferCoordinator::refuseUpload(const QString& clientName, const QString& reason)
{
    ZQ_PROTOCOL_MESSAGE reply;
    reply.body = ZqMessage::refuseUpload(reason);
    m_server->sendMessage(clientName, reply);
}

void TransferCoordinator::sendBinaryData(const QString& clientName, ZQ_PROTOCOL_MESSAGE& message,
                                         const QByteArray& data)
{
    if (m_liveDataSessions >= maxDataSessions()) {
        LogLine::warning("QNetTcpServer::sendBinaryData")
            << "Offer to" << clientName << "not sent:" << m_liveDataSessions
            << "data sessions alive, max_data_sessions" << maxDataSessions();
        ServerStatistics::count(m_statistics, ServerStatistics::OfferRefusedMaxDataSessions);
        offerFailed(clientName, 0, QStringLiteral("too many data transfers at once"));
        return;
    }
    // The offers to a client count for it as its own uploads do.
    const int held = dataSessionsOf(clientName);
    if (held >= maxDataSessionsPerClient()) {
        LogLine::warning("QNetTcpServer::sendBinaryData")
            << "Offer to" << clientName << "not sent:" << held
            << "data sessions of this client alive, max_data_sessions_per_client"
            << maxDataSessionsPerClient();
        ServerStatistics::count(m_statistics, ServerStatistics::OfferRefusedMaxDataSessionsPerClient);
        offerFailed(clientName, 0, QStringLiteral("too many data transfers of this client at once"));
        return;
    }

    ++m_dataSessionId;
    auto* session = new zqClientDataSessionSend(clientName, m_dataSessionId, m_server);
    const zqClientSession* control = m_presence.sessionOf(clientName);
    registerDataSession(session, control ? control->peerAddress() : QHostAddress());
    const QByteArray ticket = issueTicket(session);

    quint16 port = 0;
    if (!bindDataPort(session, &port)) {
        LogLine::warning("QNetTcpServer::sendBinaryData") << "could not get valid TCP port";
        session->closeSession();
        ServerStatistics::count(m_statistics, ServerStatistics::OfferRefusedNoPort);
        offerFailed(clientName, 0, QStringLiteral("could not get valid TCP port"));
        return;
    }
    if (!m_admission.startIdleThread(session)) {
        LogLine::critical("QNetTcpServer::sendBinaryData")
            << "Could not start the thread of data session" << session->id();
        session->closeSession();
        ServerStatistics::count(m_statistics, ServerStatistics::OfferRefusedNoThread);
        offerFailed(clientName, 0, QStringLiteral("could not start a data session"));
        return;
    }
    m_offers.insert(session->id(), Offer{session, port});

    connect(session, SIGNAL(dataSendEnd()), m_server, SLOT(slotDataSendEnd()));
    message.body = ZqMessage::offer(std::move(message.body), port, qint64(data.size()));
    if (ticket.isEmpty()) {
        m_server->sendMessage(clientName, message);
    } else {
        // The host's copy goes without the ticket: it is for the client only,
        // and hosts print their offers.
        ZQ_PROTOCOL_MESSAGE announcement = message;
        announcement.body.insert(ZqKey::DataTicket, QString::fromLatin1(ticket));
        m_server->sendMessage(clientName, announcement);
    }
    session->setMsgBody(message.body);
    session->setData(data);
}

void TransferCoordinator::sessionClosed(qint64 id)
{
    m_dataSessions.remove(id);
    const UploadReservation reservation = m_uploadReservations.take(id);
    m_uploadsInFlight -= reservation.size;
    if (reservation.size > 0) {
        const auto held = m_clientUploads.find(reservation.clientName);
        if (held != m_clientUploads.end() && (*held -= reservation.size) <= 0)
            m_clientUploads.erase(held);
    }
    const Offer offer = m_offers.take(id);
    if (offer.session && !offer.session->failure().isNull())
        offerFailed(offer.session->clientName(), offer.port, offer.session->failure());
}

void TransferCoordinator::offerFailed(const QString& clientName, quint16 port, const QString& reason)
{
    if (g_offerNotify)
        g_offerNotify->OnDataSendFailed(clientName, port, reason);
}

void TransferCoordinator::dataReceived(const QString& clientName, QSharedPointer<QByteArray> data,
                                       QSharedPointer<QJsonObject> body)
{
    auto message = QSharedPointer<ZQ_PROTOCOL_MESSAGE>::create();
    message->body = *body;
    g_notify->OnDataReceived(clientName, message, data);
}

void TransferCoordinator::dataSent()
{
    QMessageLogger().debug() << "QNetTcpServer::slotDataSendEnd";
    g_notify->OnDataSendEnd();
}

void TransferCoordinator::sweep()
{
    const qint64 lifetime = dataSessionLifetime();
    if (lifetime <= 0)
        return;
    const qint64 now = m_clock();
    // Entries leave the registry here; their sessions are closed afterwards,
    // since a close runs sessionClosed() and the host's notifications.
    QList<QPointer<zqClientDataSession>> expired;
    for (auto it = m_dataSessions.begin(); it != m_dataSessions.end();) {
        if (now - it->created <= lifetime) {
            ++it;
            continue;
        }
        LogLine::warning("QNetTcpServer::slotClearExpiredDataSess")
            << "Force clear expired data session";
        if (it->session)
            expired << it->session;
        it = m_dataSessions.erase(it);
    }
    for (const QPointer<zqClientDataSession>& session : qAsConst(expired)) {
        if (session)
            session->failSession(QStringLiteral("data session expired"));
    }
}
