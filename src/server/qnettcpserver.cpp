#include "qnettcpserver.h"
#include "common/logline.h"
#include "datasession/zqclientdatasession.h"
#include "protocol/zqkey.h"
#include "session/zqclientsession.h"

#include <QtCore/QDebug>

#include <utility>

#ifdef Q_OS_WIN
#  include <winsock2.h>
#  include <ws2tcpip.h>
#else
#  include <sys/socket.h>
#endif

QNetTcpServer::QNetTcpServer(QObject* parent)
    : QTcpServer(parent)
    , m_admission(this, [this](qintptr descriptor) { incomingConnection(descriptor); })
    , m_presence(m_sessions, m_admission)
    , m_transfers(this, m_presence, m_admission)
{
    qRegisterMetaType<QSharedPointer<ZQ_PROTOCOL_MESSAGE>>();
    m_admission.setStatistics(&m_statistics);
    m_presence.setStatistics(&m_statistics);
    m_transfers.setStatistics(&m_statistics);
    const DescriptorBudget budget = m_admission.refreshBudget(m_transfers.dataSessionDescriptors());
    m_transfers.begin(QHostAddress(QHostAddress::Any), budget.maxDataSessions);
}

QNetTcpServer::~QNetTcpServer()
{
    m_clearTimer.stop();
    m_admission.stopAccepting();
    // The control sessions hold a pointer to the unclaimed budget, a member:
    // they go first. Data sessions go with the QObject base; every session's
    // destructor ends its idle thread.
    const QList<zqClientSession*> sessions =
        findChildren<zqClientSession*>(QString(), Qt::FindDirectChildrenOnly);
    for (zqClientSession* session : sessions) {
        session->setBudget(nullptr);
        delete session;
    }
    // So do the data sessions, so that the dispatchers of threads that
    // never started go with them (with m_admission).
    qDeleteAll(findChildren<zqClientDataSession*>(QString(), Qt::FindDirectChildrenOnly));
}

void QNetTcpServer::applySettings(const ServerSettings& settings)
{
    m_settings = settings;
    loadClients(settings.users);
    m_admission.applySettings(settings);
    m_presence.applySettings(settings);
    m_transfers.applySettings(settings);
}

bool QNetTcpServer::setTls(const QString& certPath, const QString& keyPath, QString* error)
{
    return m_transfers.setTls(certPath, keyPath, error);
}

bool QNetTcpServer::Begin(const QHostAddress& address, quint16 port)
{
    // The host may have raised its descriptor limit since the server was made,
    // and TLS is loaded at the start.
    const DescriptorBudget budget = m_admission.refreshBudget(m_transfers.dataSessionDescriptors());
    m_transfers.begin(address, budget.maxDataSessions);

    if (!listen(address, port)) {
        LogLine::warning("QNetTcpServer::Begin")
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
    m_admission.startAccepting();
    LogLine::debug("QNetTcpServer::Begin") << "Server started. Listening to port " << port;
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
    m_admission.stopAccepting();
    close();
}

void QNetTcpServer::loadClients(const QJsonArray& users)
{
    m_presence.loadClients(users);
}

void QNetTcpServer::incomingConnection(qintptr socketDescriptor)
{
    LogLine::debug("QNetTcpServer::incomingConnection")
        << qint64(socketDescriptor) << " connecting ...";
    QHostAddress peer;
    if (!m_admission.admit(socketDescriptor, m_sessions.size(), &peer))
        return;

    // A TLS connection waits for its ClientHello before its handshake takes
    // a share of the unclaimed budget.
    auto* session = new zqClientSession(socketDescriptor, this, m_transfers.tls(),
                                        &m_admission.unclaimedBudget());
    if (!session->isAdopted())
        return;   // it has logged, closed the descriptor and deletes itself
    session->setStatistics(&m_statistics);
    m_statistics.add(ServerStatistics::ConnectionsAccepted);

    connect(session, SIGNAL(finished()), session, SLOT(deleteLater()));
    connect(session, SIGNAL(msgReceived(int, QSharedPointer<ZQ_PROTOCOL_MESSAGE>)),
            this, SLOT(slotMsgReceived(int, QSharedPointer<ZQ_PROTOCOL_MESSAGE>)));
    connect(session, SIGNAL(disconnected(int)), this, SLOT(slotDisconnected(int)));
    m_sessions.insert(session->id(), session);
    m_admission.connectionAdded(session->id(), peer);
    if (!m_admission.setUp(session)) {
        LogLine::critical("QNetTcpServer::incomingConnection")
            << "Could not start the thread of connection"
            << qint64(socketDescriptor) << ", connection closed";
        m_statistics.add(ServerStatistics::RefusedNoThread);
        session->forceDisconnect();
    }
}

void QNetTcpServer::slotMsgReceived(int id, QSharedPointer<ZQ_PROTOCOL_MESSAGE> message)
{
    const zqClientSession* session = m_sessions.value(id);
    if (!session) {
        LogLine::debug("QNetTcpServer::slotMsgReceived") << "Invalid session ID : " << id;
        return;
    }
    // While the host is handed the message, sending it on costs less. A
    // host may be handed another from inside OnMessage; the outer one is
    // its own again afterwards.
    RelayedMessage relayed(message->body, session->receivedText());
    RelayedMessage* const outer = std::exchange(m_relayed, &relayed);
    deliver(id, message);
    m_relayed = outer;
}

void QNetTcpServer::deliver(int id, const QSharedPointer<ZQ_PROTOCOL_MESSAGE>& message)
{
    if (m_presence.handleClaim(id, message))
        return;
    if (message->body.contains(ZqKey::RequestDataSending)) {
        m_transfers.handleUploadRequest(id, *message);
        return;
    }
    m_presence.forwardMessage(id, message);
}

void QNetTcpServer::slotDisconnected(int id)
{
    if (zqClientSession* session = m_sessions.take(id)) {
        m_admission.connectionRemoved(id);
        const int held = session->warnings().takeHeld();
        if (held > 0)
            LogLine::warning("QNetTcpServer::slotDisconnected")
                << id << QStringLiteral("closed; its last warning was repeated %1 more times")
                             .arg(held).toUtf8().constData();
    }
    m_presence.sessionEnded(id);
}

void QNetTcpServer::sendMessage(const QString& clientName, ZQ_PROTOCOL_MESSAGE& message)
{
    if (zqClientSession* session = m_presence.sessionOf(clientName))
        session->sendMessage(message, m_relayed ? m_relayed->plainTextOf(message.body) : nullptr);
}

void QNetTcpServer::sendBinaryData(const QString& clientName, ZQ_PROTOCOL_MESSAGE& message,
                                   const QByteArray& data)
{
    m_transfers.sendBinaryData(clientName, message, data);
}

void QNetTcpServer::slotClearExpiredDataSess()
{
    m_transfers.sweep();
}

void QNetTcpServer::slotDataSessClosed(qint64 sessID)
{
    m_transfers.sessionClosed(sessID);
}

void QNetTcpServer::slotDataRecvEnd(const QString& strClient, QSharedPointer<QByteArray> data,
                                    QSharedPointer<QJsonObject> body)
{
    m_transfers.dataReceived(strClient, data, body);
}

void QNetTcpServer::slotDataSendEnd()
{
    m_transfers.dataSent();
}
