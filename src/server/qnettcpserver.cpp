#include "qnettcpserver.h"
#include "netserverglobals.h"
#include "datasession/zqclientdatasessionrecv.h"
#include "datasession/zqclientdatasessionsend.h"

#include <QtCore/QDateTime>
#include <QtCore/QDebug>
#include <QtCore/QPointer>

#include <algorithm>

#ifdef Q_OS_WIN
#  include <winsock2.h>
#else
#  include <sys/socket.h>
#endif

namespace {
const QString kHeartbeat = QStringLiteral("heartbeat");
const QString kIdentify = QStringLiteral("identify");
const QString kRequestDataSending = QStringLiteral("request_data_sending");
const QString kClientName = QStringLiteral("client_name");
const QString kClientIp = QStringLiteral("client_ip");
const QString kServerIp = QStringLiteral("server_ip");
const QString kServerPort = QStringLiteral("server_port");
const QString kDataSize = QStringLiteral("data_size");

QDateTime epoch()
{
    return QDateTime::fromSecsSinceEpoch(0);
}
}

QNetTcpServer::QNetTcpServer(QObject* parent)
    : QTcpServer(parent)
    , m_clock(&QDateTime::currentMSecsSinceEpoch)
    , m_maxUploadSize(zqClientDataSessionRecv::MaxSize)
    , m_minTransferRate(zqClientDataSession::DefaultMinTransferRate)
    , m_rateWindow(zqClientDataSession::DefaultRateWindow)
    , m_transferDeadline(zqClientDataSession::DefaultDeadline)
{
    qRegisterMetaType<QSharedPointer<ZQ_PROTOCOL_MESSAGE>>();
}

QNetTcpServer::~QNetTcpServer()
{
    // Sessions still alive are Qt children and go with the QObject base;
    // their destructors end their idle threads.
    m_clearTimer.stop();
}

bool QNetTcpServer::Begin(const QHostAddress& address, quint16 port)
{
    m_dataAddress = address;
    if (!listen(address, port)) {
        QMessageLogger().warning() << "QNetTcpServer::Begin" << "\n"
                                   << "Could not start server. Error: " << errorString();
        return false;
    }
    // QTcpServer listens with a backlog of 50; a crowd of clients connecting
    // at once overflows it and then waits a second or more for retransmits.
    // Calling listen() again on a listening socket only changes its backlog.
#ifdef Q_OS_WIN
    ::listen(SOCKET(socketDescriptor()), SOMAXCONN);
#else
    ::listen(int(socketDescriptor()), SOMAXCONN);
#endif
    QMessageLogger().debug() << "QNetTcpServer::Begin" << "\n"
                             << "Server started. Listening to port " << port;
    connect(&m_clearTimer, SIGNAL(timeout()), this, SLOT(slotClearExpiredDataSess()),
            Qt::UniqueConnection);
    m_clearTimer.start(ClearInterval);
    return true;
}

void QNetTcpServer::Stop()
{
    const QMap<int, zqClientSession*> sessions = m_sessions;
    for (zqClientSession* session : sessions)
        session->forceDisconnect();
    close();
}

void QNetTcpServer::loadClients(const QJsonArray& users)
{
    m_clients.clear();
    m_boundNames.clear();
    for (const QJsonValue& user : users) {
        ClientInfo info;
        info.name = user.toString();
        info.status = 0;
        info.sessionId = 0;
        info.lastActive = epoch();
        m_clients.insert(info.name, info);
    }
}

void QNetTcpServer::setDataSessionTimeouts(int listenMs, int transferMs)
{
    m_listenTimeout = listenMs;
    m_transferTimeout = transferMs;
}

void QNetTcpServer::setUploadLimits(qint64 maxSize, qint64 budget)
{
    m_maxUploadSize = qBound<qint64>(0, maxSize, zqClientDataSessionRecv::MaxSize);
    m_uploadBudget = qMax<qint64>(budget, 0);
}

void QNetTcpServer::setTransferLimits(qint64 minRate, int windowMs, int deadlineMs)
{
    m_minTransferRate = qMax<qint64>(minRate, 0);
    m_rateWindow = windowMs;
    m_transferDeadline = qMax(deadlineMs, 0);
}

qint64 QNetTcpServer::dataSessionLifetime() const
{
    if (m_transferDeadline <= 0)
        return 0;
    return qMax<qint64>(DataSessionLifetime, m_transferDeadline);
}

void QNetTcpServer::setClock(std::function<qint64()> clock)
{
    m_clock = clock ? std::move(clock) : std::function<qint64()>(&QDateTime::currentMSecsSinceEpoch);
}

// ---- Control connections -------------------------------------------------

void QNetTcpServer::incomingConnection(qintptr socketDescriptor)
{
    QMessageLogger().debug() << "QNetTcpServer::incomingConnection" << "\n"
                             << qint64(socketDescriptor) << " connecting ...";
    auto* session = new zqClientSession(socketDescriptor, this);
    if (!session->isAdopted())
        return;   // it has logged, closed the descriptor and deletes itself

    connect(session, SIGNAL(finished()), session, SLOT(deleteLater()));
    connect(session, SIGNAL(msgReceived(int, QSharedPointer<ZQ_PROTOCOL_MESSAGE>)),
            this, SLOT(slotMsgReceived(int, QSharedPointer<ZQ_PROTOCOL_MESSAGE>)));
    connect(session, SIGNAL(disconnected(int)), this, SLOT(slotDisconnected(int)));
    m_sessions.insert(session->id(), session);
    session->setLowDelay(m_lowDelay);
    session->setStackSize(m_stackSize);
    session->start(QThread::InheritPriority);
}

void QNetTcpServer::slotMsgReceived(int id, QSharedPointer<ZQ_PROTOCOL_MESSAGE> message)
{
    if (!m_sessions.contains(id)) {
        QMessageLogger().debug() << "QNetTcpServer::slotMsgReceived" << "\n"
                                 << "Invalid session ID : " << id;
        return;
    }
    const QJsonObject& body = message->body;

    if (body.contains(kHeartbeat)) {
        const QString clientIp = body.value(kClientIp).toString();
        const QString name = body.value(kClientName).toString();
        if (!m_clients.contains(name)) {
            QMessageLogger().warning() << "QNetTcpServer::slotMsgReceived" << "\n"
                                       << "Unknown client with IP:" << clientIp;
            return;
        }
        bool wasOffline = false;
        if (claimClient(id, name, Claim::Heartbeat, body, &wasOffline) && wasOffline)
            g_notify->OnClientOnline(name);
        return;
    }

    if (body.contains(kIdentify)) {
        const QString name = body.value(kIdentify).toString();
        if (m_clients.contains(name)) {
            bool wasOffline = false;
            claimClient(id, name, Claim::Identify, body, &wasOffline);
        }
        forwardMessage(id, message);
        return;
    }

    if (body.contains(kRequestDataSending)) {
        handleUploadRequest(id, *message);
        return;
    }

    forwardMessage(id, message);
}

bool QNetTcpServer::claimClient(int id, const QString& name, Claim kind, const QJsonObject& body,
                                bool* wasOffline)
{
    auto it = m_clients.find(name);
    if (it->status == 3 && it->sessionId != id) {
        // Online through another connection: the newcomer is turned away.
        if (zqClientSession* session = m_sessions.value(id))
            session->forceDisconnect();
        return false;
    }
    *wasOffline = it->sessionId == 0 || it->status == 0;
    it->sessionId = id;
    if (kind == Claim::Heartbeat) {
        it->ip = body.value(kClientIp).toString();
        it->serverIp = body.value(kServerIp).toString();
    }
    it->lastActive = QDateTime::currentDateTime();
    it->status = 3;
    if (*wasOffline)
        bindSession(name, id);
    return true;
}

void QNetTcpServer::bindSession(const QString& name, int id)
{
    QStringList& names = m_boundNames[id];
    const auto pos = std::lower_bound(names.begin(), names.end(), name);
    if (pos == names.end() || *pos != name)
        names.insert(pos, name);
    // A connection that named a configured client may send full-size frames.
    if (zqClientSession* session = m_sessions.value(id))
        session->setMaxFrameLength(ZqFrame::MaxLength);
}

void QNetTcpServer::forwardMessage(int id, const QSharedPointer<ZQ_PROTOCOL_MESSAGE>& message)
{
    const auto bound = m_boundNames.constFind(id);
    if (bound == m_boundNames.constEnd() || bound->isEmpty())
        return;
    const QString name = bound->first();
    if (!name.isEmpty())
        g_notify->OnMessage(name, message);
}

void QNetTcpServer::slotDisconnected(int id)
{
    m_sessions.remove(id);

    // The host may copy the registry from inside OnClientOffline; taking the
    // bound names first keeps this walk independent of that.
    const QStringList names = m_boundNames.take(id);
    for (const QString& name : names) {
        auto it = m_clients.find(name);
        if (it == m_clients.end() || it->sessionId != id)
            continue;
        it->status = 0;
        it->sessionId = 0;
        const ClientInfo record = *it;
        g_notify->OnClientOffline(record);
    }
}

void QNetTcpServer::sendMessage(const QString& clientName, ZQ_PROTOCOL_MESSAGE& message)
{
    const auto it = m_clients.constFind(clientName);
    if (it == m_clients.constEnd())
        return;
    if (zqClientSession* session = m_sessions.value(it->sessionId))
        session->sendMessage(message);
}

// ---- Data transfers -----------------------------------------------------

QHostAddress QNetTcpServer::controlPeerOf(const QString& clientName) const
{
    const auto it = m_clients.constFind(clientName);
    if (it == m_clients.constEnd())
        return QHostAddress();
    const zqClientSession* session = m_sessions.value(it->sessionId);
    return session ? session->peerAddress() : QHostAddress();
}

quint16 QNetTcpServer::nextDataPort()
{
    // Past the top of the range start again at the bottom: port 0 would make
    // the system choose a port other than the one announced.
    m_dataPort = (m_dataPort >= 65535 || m_dataPort < FirstDataPort - 1) ? quint16(FirstDataPort)
                                                                          : quint16(m_dataPort + 1);
    return m_dataPort;
}

bool QNetTcpServer::bindDataPort(zqClientDataSession* session, quint16* port)
{
    for (int attempt = 0; attempt < PortAttempts; ++attempt) {
        const quint16 candidate = nextDataPort();
        if (session->begin(m_dataAddress, candidate)) {
            *port = candidate;
            return true;
        }
    }
    return false;
}

void QNetTcpServer::registerDataSession(zqClientDataSession* session, const QHostAddress& peer)
{
    session->setTimeouts(m_listenTimeout, m_transferTimeout);
    session->setTransferLimits(m_minTransferRate, m_rateWindow, m_transferDeadline);
    session->setLowDelay(m_lowDelay);
    session->setStackSize(m_stackSize);
    session->restrictPeer(peer);
    DataSessionEntry entry;
    entry.created = m_clock();
    entry.session = session;
    m_dataSessions.insert(session->id(), entry);
    connect(session, SIGNAL(dataSessClosed(qint64)), this, SLOT(slotDataSessClosed(qint64)));
}

void QNetTcpServer::handleUploadRequest(int id, const ZQ_PROTOCOL_MESSAGE& message)
{
    const QString clientName = message.body.value(kClientName).toString();
    const auto client = m_clients.constFind(clientName);
    if (client == m_clients.constEnd() || client->sessionId != id)
        return;

    // Refused before anything is set aside for it: an upload larger than one
    // byte array can hold, or than the budget for all uploads in flight.
    const qint64 size = qMax(zqClientDataSessionRecv::expectedSize(message.body), 0);
    QString refusal;
    if (size > m_maxUploadSize)
        refusal = QStringLiteral("data size exceeds the limit of %1 bytes").arg(m_maxUploadSize);
    else if (size > m_uploadBudget - m_uploadsInFlight)
        refusal = QStringLiteral("uploads in progress would exceed the budget of %1 bytes, "
                                 "please try it later").arg(m_uploadBudget);
    if (!refusal.isNull()) {
        QMessageLogger().warning() << "QNetTcpServer::slotMsgReceived" << "\n"
                                   << "refused upload of " << size << " bytes: " << refusal;
        ZQ_PROTOCOL_MESSAGE refused;
        refused.body.insert(QStringLiteral("refuse_data_request"), 1);
        refused.body.insert(QStringLiteral("refuse_reason"), refusal);
        sendMessage(clientName, refused);
        return;
    }

    ++m_dataSessionId;
    auto* session = new zqClientDataSessionRecv(clientName, m_dataSessionId, this);
    registerDataSession(session, m_sessions.value(id)->peerAddress());
    // Released in slotDataSessClosed, which every way a session ends goes through.
    m_uploadReservations.insert(session->id(), size);
    m_uploadsInFlight += size;
    session->setMsgBody(message.body);

    quint16 port = 0;
    ZQ_PROTOCOL_MESSAGE reply;
    if (bindDataPort(session, &port)) {
        reply.body.insert(QStringLiteral("accept_data_sending"), 1);
        reply.body.insert(kServerPort, int(port));
        sendMessage(clientName, reply);
        connect(session,
                SIGNAL(dataRecvEnd(const QString&, QSharedPointer<QByteArray>, QSharedPointer<QJsonObject>)),
                this,
                SLOT(slotDataRecvEnd(const QString&, QSharedPointer<QByteArray>, QSharedPointer<QJsonObject>)));
        session->start(QThread::InheritPriority);
        return;
    }

    QMessageLogger().warning() << "QNetTcpServer::slotMsgReceived" << "\n"
                               << "could not get valid TCP port";
    session->closeSession();
    reply.body.insert(QStringLiteral("refuse_data_request"), 1);
    reply.body.insert(QStringLiteral("refuse_reason"),
                      QStringLiteral("could not get valid TCP port, please try it later"));
    sendMessage(clientName, reply);
}

void QNetTcpServer::sendBinaryData(const QString& clientName, ZQ_PROTOCOL_MESSAGE& message,
                                   const QByteArray& data)
{
    ++m_dataSessionId;
    auto* session = new zqClientDataSessionSend(clientName, m_dataSessionId, this);
    registerDataSession(session, controlPeerOf(clientName));

    quint16 port = 0;
    if (!bindDataPort(session, &port)) {
        QMessageLogger().warning() << "QNetTcpServer::sendBinaryData" << "\n"
                                   << "could not get valid TCP port";
        session->closeSession();
        return;
    }

    connect(session, SIGNAL(dataSendEnd()), this, SLOT(slotDataSendEnd()));
    message.body.insert(kRequestDataSending, 1);
    message.body.insert(kServerPort, int(port));
    message.body.insert(kDataSize, qint64(data.size()));
    sendMessage(clientName, message);
    session->setMsgBody(message.body);
    session->setData(data);
    session->start(QThread::InheritPriority);
}

void QNetTcpServer::slotDataSessClosed(qint64 sessID)
{
    m_dataSessions.remove(sessID);
    m_uploadsInFlight -= m_uploadReservations.take(sessID);
}

void QNetTcpServer::slotDataRecvEnd(const QString& strClient, QSharedPointer<QByteArray> data,
                                    QSharedPointer<QJsonObject> body)
{
    auto message = QSharedPointer<ZQ_PROTOCOL_MESSAGE>::create();
    message->body = *body;
    g_notify->OnDataReceived(strClient, message, data);
}

void QNetTcpServer::slotDataSendEnd()
{
    QMessageLogger().debug() << "QNetTcpServer::slotDataSendEnd";
    g_notify->OnDataSendEnd();
}

void QNetTcpServer::slotClearExpiredDataSess()
{
    const qint64 lifetime = dataSessionLifetime();
    if (lifetime <= 0)
        return;
    const qint64 now = m_clock();
    // Entries leave the registry here; their sessions are closed afterwards,
    // since a close runs slotDataSessClosed and the host's notifications.
    QList<QPointer<zqClientDataSession>> expired;
    for (auto it = m_dataSessions.begin(); it != m_dataSessions.end();) {
        if (now - it->created <= lifetime) {
            ++it;
            continue;
        }
        QMessageLogger().warning() << "QNetTcpServer::slotClearExpiredDataSess" << "\n"
                                   << "Force clear expired data session";
        if (it->session)
            expired << it->session;
        it = m_dataSessions.erase(it);
    }
    for (const QPointer<zqClientDataSession>& session : qAsConst(expired)) {
        if (session)
            session->closeSession();
    }
}
