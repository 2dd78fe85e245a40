#include "qnettcpserver.h"
#include "netserverglobals.h"
#include "datasession/zqclientdatasessionrecv.h"
#include "datasession/zqclientdatasessionsend.h"
#include "descriptorbudget.h"
#include "common/logline.h"
#include "protocol/secrettext.h"
#include "protocol/zqkey.h"
#include "protocol/zqmessage.h"
#include "protocol/zqvalue.h"
#include "session/idleeventdispatcher.h"
#include "session/peeraddress.h"
#include "common/peertext.h"

#include <QtCore/QDateTime>
#include <QtCore/QDebug>
#include <QtCore/QPointer>
#include <QtCore/QSocketNotifier>

#ifdef Q_OS_WIN
#  include <winsock2.h>
#  include <ws2tcpip.h>
#else
#  include <cerrno>
#  include <cstring>
#  include <fcntl.h>
#  include <sys/socket.h>
#  include <unistd.h>
#endif

QNetTcpServer::QNetTcpServer(QObject* parent)
    : QTcpServer(parent)
    , m_listenTimeout(zqClientDataSession::DefaultListenTimeout)
    , m_transferTimeout(zqClientDataSession::DefaultTransferTimeout)
    , m_clock(&QDateTime::currentMSecsSinceEpoch)
    , m_maxUploadSize(zqClientDataSessionRecv::MaxSize)
    , m_minTransferRate(zqClientDataSession::DefaultMinTransferRate)
    , m_rateWindow(zqClientDataSession::DefaultRateWindow)
    , m_transferDeadline(zqClientDataSession::DefaultDeadline)
{
    qRegisterMetaType<QSharedPointer<ZQ_PROTOCOL_MESSAGE>>();
    const DescriptorBudget budget = DescriptorBudget::current(dataSessionDescriptors());
    m_defaultConnections = budget.maxConnections;
    m_defaultDataSessions = budget.maxDataSessions;

    // QTcpServer pauses accepting on an accept error (out of descriptors,
    // for instance) and never resumes by itself.
    connect(this, SIGNAL(acceptError(QAbstractSocket::SocketError)),
            this, SLOT(slotAcceptError(QAbstractSocket::SocketError)));
    m_acceptPauseTimer.setSingleShot(true);
    connect(&m_acceptPauseTimer, SIGNAL(timeout()), this, SLOT(slotResumeAccepting()));
    m_limitWarningTimer.setSingleShot(true);
    m_limitWarningTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_limitWarningTimer, SIGNAL(timeout()), this, SLOT(slotLimitWarning()));
    m_decoySecret = SecretText::digest(SecretText::newTicket());
    m_claimClock.start();
}

QNetTcpServer::~QNetTcpServer()
{
    m_clearTimer.stop();
    stopOwnAccepting();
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
    // never started go with them.
    qDeleteAll(findChildren<zqClientDataSession*>(QString(), Qt::FindDirectChildrenOnly));
    qDeleteAll(m_unstartedDispatchers);
}

void QNetTcpServer::applySettings(const ServerSettings& s)
{
    loadClients(s.users);
    setConnectionLimits(s.maxConnections, s.maxConnectionsPerIp);
    setMaxDataSessions(s.maxDataSessions);
    setMaxDataSessionsPerClient(s.maxDataSessionsPerClient);
    setClaimTimeout(s.claimTimeoutMs);
    setUnclaimedMaxFrame(s.unclaimedMaxFrame);
    setUnclaimedBufferBudget(s.unclaimedBufferBudget);
    setMaxClientBacklog(s.maxClientBacklog);
    setMaxBodyMemory(s.maxBodyMemory);
    setUploadLimits(s.maxUploadSize, s.uploadBudget);
    setUploadBudgetPerClient(s.uploadBudgetPerClient);
    setTransferLimits(s.minTransferRate, s.transferRateWindowMs, s.transferDeadlineMs);
    setDataPortRange(s.dataPortMin, s.dataPortMax);
    if (s.secretsSet)
        setSecrets(s.secretDigests);
    setDataTickets(s.dataTickets);
    setTicketLimits(s.maxTicketCandidates, s.dataTicketTimeoutMs);
    setClaimThrottle(s.maxClaimFailures, s.claimLockoutMs, s.maxClaimFailureSources);
    setMaxTlsHandshakes(s.maxTlsHandshakes);
}

void QNetTcpServer::setConnectionLimits(int total, int perAddress)
{
    m_maxConnections = qMax(0, total);
    m_maxConnectionsPerIp = qMax(0, perAddress);
}

int QNetTcpServer::maxConnections() const
{
    return m_maxConnections > 0 ? m_maxConnections : m_defaultConnections;
}

int QNetTcpServer::maxConnectionsPerIp() const
{
    return m_maxConnectionsPerIp > 0 ? m_maxConnectionsPerIp : maxConnections();
}

int QNetTcpServer::maxDataSessions() const
{
    return m_maxDataSessions > 0 ? m_maxDataSessions : m_defaultDataSessions;
}

qint64 QNetTcpServer::dataSessionDescriptors() const
{
    return DescriptorBudget::dataSessionDescriptors(m_tls.isEnabled() ? m_maxTlsHandshakes : 0,
                                                    m_dataTickets ? m_maxTicketCandidates : 0);
}

void QNetTcpServer::setUnclaimedMaxFrame(quint32 bytes)
{
    m_unclaimedMaxFrame = bytes > 0 ? qMin(bytes, ZqFrame::MaxLength)
                                    : quint32(zqClientSession::UnclaimedMaxFrameLength);
}

void QNetTcpServer::setMaxBodyMemory(qint64 bytes)
{
    m_maxBodyMemory = bytes > 0 ? bytes : ZqFrame::DefaultMaxDecodedBytes;
}

void QNetTcpServer::setUnclaimedBufferBudget(qint64 bytes)
{
    m_unclaimedBudget.setLimit(bytes > 0 ? bytes : qint64(UnclaimedBudget::DefaultLimit));
}

void QNetTcpServer::setLogInterval(int ms)
{
    m_logInterval = qMax(0, ms);
    m_limitWarnings.setInterval(m_logInterval);
    m_acceptWarnings.setInterval(m_logInterval);
    m_lockoutWarnings.setInterval(m_logInterval);
    m_unclaimedBudget.warnings().setInterval(m_logInterval);
    for (zqClientSession* session : qAsConst(m_sessions))
        session->warnings().setInterval(m_logInterval);
}

int QNetTcpServer::connectionsFrom(const QHostAddress& address) const
{
    return m_perAddress.value(address);
}

bool QNetTcpServer::Begin(const QHostAddress& address, quint16 port)
{
    // The host may have raised its descriptor limit since the server was made,
    // and TLS is loaded at the start.
    const DescriptorBudget budget = DescriptorBudget::current(dataSessionDescriptors());
    m_defaultConnections = budget.maxConnections;
    m_defaultDataSessions = budget.maxDataSessions;
    m_acceptPauseTimer.stop();

    m_dataAddress = address;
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
#ifndef Q_OS_WIN
    // Qt's accepting is switched off for good; the notifier takes over.
    QTcpServer::pauseAccepting();
    stopOwnAccepting();
    m_acceptNotifier = new QSocketNotifier(socketDescriptor(), QSocketNotifier::Read, this);
    connect(m_acceptNotifier, SIGNAL(activated(int)), this, SLOT(slotAcceptReady()));
#endif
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
    m_acceptPauseTimer.stop();
    stopOwnAccepting();
    close();
}

void QNetTcpServer::stopOwnAccepting()
{
    if (!m_acceptNotifier)
        return;
    m_acceptNotifier->setEnabled(false);
    m_acceptNotifier->deleteLater();
    m_acceptNotifier = nullptr;
}

void QNetTcpServer::slotAcceptReady()
{
#ifndef Q_OS_WIN
    const int listener = int(socketDescriptor());
    for (int taken = 0; taken < AcceptBatch && m_acceptNotifier && m_acceptNotifier->isEnabled();) {
#  ifdef Q_OS_LINUX
        const int descriptor = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#  else
        const int descriptor = ::accept(listener, nullptr, nullptr);
        if (descriptor >= 0)
            ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
#  endif
        if (descriptor >= 0) {
            ++taken;
            incomingConnection(qintptr(descriptor));
            continue;
        }
        const int error = errno;
        if (error == EINTR || error == ECONNABORTED)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return;
        // Out of descriptors or memory: the listener stays readable, so
        // trying again at once would only spin.
        pauseAcceptingAfterError(QString::fromLocal8Bit(std::strerror(error)));
        return;
    }
#endif
}

void QNetTcpServer::loadClients(const QJsonArray& users)
{
    m_registry.loadClients(users);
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

bool QNetTcpServer::setTls(const QString& certPath, const QString& keyPath, QString* error)
{
    return m_tls.load(certPath, keyPath, error);
}

void QNetTcpServer::setClock(std::function<qint64()> clock)
{
    m_clock = clock ? std::move(clock) : std::function<qint64()>(&QDateTime::currentMSecsSinceEpoch);
}

// ---- Control connections -------------------------------------------------

void QNetTcpServer::incomingConnection(qintptr socketDescriptor)
{
    LogLine::debug("QNetTcpServer::incomingConnection")
        << qint64(socketDescriptor) << " connecting ...";
    if (m_sessions.size() >= maxConnections()) {
        refuseConnection(socketDescriptor, false);
        return;
    }
    const QHostAddress peer = peerAddressOf(socketDescriptor);
    if (m_perAddress.value(peer) >= maxConnectionsPerIp()) {
        m_lastClosedAddress = peer;
        refuseConnection(socketDescriptor, true);
        return;
    }

    // A TLS connection waits for its ClientHello before its handshake takes
    // a share of the unclaimed budget.
    auto* session = new zqClientSession(socketDescriptor, this, m_tls.isEnabled() ? &m_tls : nullptr,
                                        &m_unclaimedBudget);
    if (!session->isAdopted())
        return;   // it has logged, closed the descriptor and deletes itself
    session->setStatistics(&m_statistics);
    m_statistics.add(ServerStatistics::ConnectionsAccepted);

    connect(session, SIGNAL(finished()), session, SLOT(deleteLater()));
    connect(session, SIGNAL(msgReceived(int, QSharedPointer<ZQ_PROTOCOL_MESSAGE>)),
            this, SLOT(slotMsgReceived(int, QSharedPointer<ZQ_PROTOCOL_MESSAGE>)));
    connect(session, SIGNAL(disconnected(int)), this, SLOT(slotDisconnected(int)));
    m_sessions.insert(session->id(), session);
    m_sessionAddress.insert(session->id(), peer);
    ++m_perAddress[peer];
    session->setLowDelay(m_lowDelay);
    session->setStackSize(m_stackSize);
    session->setMaxFrameLength(m_unclaimedMaxFrame);
    session->setMaxBacklog(m_maxClientBacklog);
    session->setMaxDecodedBody(m_maxBodyMemory);
    session->warnings().setInterval(m_logInterval);
    session->startClaimTimer(m_claimTimeout);
    if (!startIdleThread(session)) {
        LogLine::critical("QNetTcpServer::incomingConnection")
            << "Could not start the thread of connection"
            << qint64(socketDescriptor) << ", connection closed";
        m_statistics.add(ServerStatistics::RefusedNoThread);
        session->forceDisconnect();
    }
}

bool QNetTcpServer::startIdleThread(QThread* thread)
{
    // The thread only idles: a dispatcher that needs no descriptor, and
    // whose start cannot abort the process when descriptors run out.
    auto* dispatcher = new IdleEventDispatcher;
    thread->setEventDispatcher(dispatcher);
    thread->start(QThread::InheritPriority);
    if (thread->isRunning())
        return true;
    // Nothing calls into the dispatcher of a thread that never ran; it is
    // deleted once the thread object has gone.
    m_unstartedDispatchers.insert(thread, dispatcher);
    connect(thread, SIGNAL(destroyed(QObject*)), this, SLOT(slotUnstartedThreadDestroyed(QObject*)));
    return false;
}

void QNetTcpServer::slotUnstartedThreadDestroyed(QObject* thread)
{
    delete m_unstartedDispatchers.take(thread);
}

void QNetTcpServer::refuseConnection(qintptr socketDescriptor, bool perAddress)
{
    // Accepted and closed at once: the peer learns at once that it was
    // turned away, and the backlog does not fill with connections that
    // would only time out.
    zqClientSession::closeNativeSocket(socketDescriptor);
    ++(perAddress ? m_closedOverPerIp : m_closedOverTotal);
    m_statistics.add(perAddress ? ServerStatistics::RefusedMaxConnectionsPerIp : ServerStatistics::RefusedMaxConnections);
    // While a summary is due, everything goes into it.
    if (m_limitWarningTimer.isActive())
        return;
    if (m_limitWarnings.admit())
        slotLimitWarning();
    else
        m_limitWarningTimer.start(qMax(1, m_limitWarnings.msUntilNext()));
}

void QNetTcpServer::slotLimitWarning()
{
    const int total = m_closedOverTotal;
    const int perIp = m_closedOverPerIp;
    if (total + perIp == 0)
        return;
    m_closedOverTotal = 0;
    m_closedOverPerIp = 0;
    m_limitWarnings.takeHeld();
    m_limitWarnings.markWritten();
    QStringList reasons;
    if (total > 0)
        reasons << QStringLiteral("%1 over max_connections %2").arg(total).arg(maxConnections());
    if (perIp > 0)
        reasons << QStringLiteral("%1 over max_connections_per_ip %2, the last from %3")
                       .arg(perIp).arg(maxConnectionsPerIp()).arg(m_lastClosedAddress.toString());
    const QString text =
        QStringLiteral("Connection limit reached: closed %1 new connection(s) since the last warning (%2)")
            .arg(total + perIp).arg(reasons.join(QStringLiteral("; ")));
    LogLine::warning("QNetTcpServer::incomingConnection") << text.toUtf8().constData();
}

void QNetTcpServer::slotAcceptError(QAbstractSocket::SocketError socketError)
{
    // Where Qt accepts (Windows), it has paused accepting by itself and
    // would never resume. A peer that reset its connection before the
    // accept (WSAECONNRESET, reported as a network error) says nothing
    // about the server: accepting goes on at once, as the POSIX loop does
    // for ECONNABORTED, so such peers cannot stall it.
    if (socketError == QAbstractSocket::NetworkError) {
        resumeAccepting();
        return;
    }
    pauseAcceptingAfterError(errorString());
}

void QNetTcpServer::pauseAcceptingAfterError(const QString& reason)
{
    ++m_acceptPauses;
    if (m_acceptNotifier)
        m_acceptNotifier->setEnabled(false);
    if (m_acceptWarnings.admit()) {
        QDebug line = LogLine::warning("QNetTcpServer::slotAcceptError");
        line << "Could not accept a connection:" << reason << "; accepting again in"
             << m_acceptPause << "ms";
        m_acceptWarnings.appendHeld(line, QStringLiteral("(%1 more since the last warning)"));
    }
    // The connections already open are served meanwhile.
    m_acceptPauseTimer.start(m_acceptPause);
}

void QNetTcpServer::slotResumeAccepting()
{
    if (!isListening())
        return;
    if (m_acceptNotifier)
        m_acceptNotifier->setEnabled(true);
    else
        resumeAccepting();
}

void QNetTcpServer::slotMsgReceived(int id, QSharedPointer<ZQ_PROTOCOL_MESSAGE> message)
{
    if (!m_sessions.contains(id)) {
        LogLine::debug("QNetTcpServer::slotMsgReceived") << "Invalid session ID : " << id;
        return;
    }
    const QJsonObject& body = message->body;

    if (body.contains(ZqKey::Heartbeat)) {
        const QString clientIp = body.value(ZqKey::ClientIp).toString();
        const QString name = body.value(ZqKey::ClientName).toString();
        if (!claimAdmitted(id, name))
            return;
        if (!claimAccepted(name, body)) {
            m_statistics.add(m_registry.contains(name) ? ServerStatistics::ClaimsWrongSecret : ServerStatistics::ClaimsUnknownName);
            claimFailed(id);
            warnUnknownClient(id, clientIp);
            return;
        }
        bool wasOffline = false;
        if (claimClient(id, name, Claim::Heartbeat, body, &wasOffline) && wasOffline)
            g_notify->OnClientOnline(name);
        return;
    }

    if (body.contains(ZqKey::Identify)) {
        const QString name = body.value(ZqKey::Identify).toString();
        if (claimAdmitted(id, name)) {
            if (claimAccepted(name, body)) {
                bool wasOffline = false;
                claimClient(id, name, Claim::Identify, body, &wasOffline);
            } else {
                m_statistics.add(m_registry.contains(name) ? ServerStatistics::ClaimsWrongSecret : ServerStatistics::ClaimsUnknownName);
                claimFailed(id);
            }
        }
        forwardMessage(id, message);
        return;
    }

    if (body.contains(ZqKey::RequestDataSending)) {
        handleUploadRequest(id, *message);
        return;
    }

    forwardMessage(id, message);
}

bool QNetTcpServer::claimClient(int id, const QString& name, Claim kind, const QJsonObject& body,
                                bool* wasOffline)
{
    const ClientRegistry::Claim claim = m_registry.claim(name, id, QDateTime::currentDateTime());
    if (claim == ClientRegistry::Claim::Refused) {
        // Online through another connection: the newcomer is turned away.
        m_statistics.add(ServerStatistics::ClaimsDuplicate);
        if (zqClientSession* session = m_sessions.value(id))
            session->forceDisconnect();
        return false;
    }
    if (kind == Claim::Heartbeat)
        m_registry.setAddresses(name, body.value(ZqKey::ClientIp).toString(),
                                body.value(ZqKey::ServerIp).toString());
    *wasOffline = claim == ClientRegistry::Claim::CameOnline;
    // A connection that named a configured client may send full-size
    // frames and stay as long as it likes.
    if (*wasOffline) {
        m_statistics.add(ServerStatistics::ClaimsAccepted);
        if (zqClientSession* session = m_sessions.value(id))
            session->setClaimed();
    }
    return true;
}

void QNetTcpServer::warnUnknownClient(int id, const QString& clientIp)
{
    RepeatLimiter& warnings = m_sessions.value(id)->warnings();
    if (warnings.admit()) {
        QDebug line = LogLine::warning("QNetTcpServer::slotMsgReceived");
        line << "Unknown client with IP:" << PeerText(clientIp);
        warnings.appendHeld(line, QStringLiteral("(repeated %1 times since the last warning)"));
    }
}

void QNetTcpServer::setSecrets(const QHash<QString, QByteArray>& digests)
{
    m_secrets = digests;
    m_secretsSet = true;
}

// Every claim hashes the secret it offers (none counts as the empty text)
// and compares the digest with one, whether the name is configured, has a
// secret or not: the time a failed claim takes does not tell which names
// exist or which have a secret.
bool QNetTcpServer::claimAccepted(const QString& name, const QJsonObject& body) const
{
    const QJsonValue offered = body.value(ZqKey::ClientSecret);
    const QByteArray digest =
        SecretText::digest(offered.isString() ? offered.toString().toUtf8() : QByteArray());
    const auto it = m_secrets.constFind(name);
    const bool hasSecret = it != m_secrets.constEnd();
    const bool matches = SecretText::equal(digest, hasSecret ? *it : m_decoySecret);
    const bool known = m_registry.contains(name);
    if (!hasSecret)
        return known;
    return known && offered.isString() && !it->isEmpty() && matches;
}

void QNetTcpServer::setClaimThrottle(int maxFailures, int lockoutMs, int maxSources)
{
    m_claimThrottle.setLimits(maxFailures, lockoutMs, maxSources);
}

// A session claiming again the name it already holds is not held back: a
// lockout caused by others at its address must not refuse its heartbeats.
bool QNetTcpServer::claimAdmitted(int id, const QString& name)
{
    if (!name.isEmpty() && m_registry.sessionOf(name) == id)
        return true;
    const bool admitted = m_claimThrottle.admit(m_sessionAddress.value(id), m_claimClock.elapsed());
    if (!admitted)
        m_statistics.add(ServerStatistics::ClaimsLockedOut);
    return admitted;
}

void QNetTcpServer::claimFailed(int id)
{
    ClaimThrottle::Lockout lockout;
    if (!m_claimThrottle.fail(m_sessionAddress.value(id), m_claimClock.elapsed(), &lockout))
        return;
    // One line per lockout at most, and at most one a log interval across
    // all addresses.
    if (!m_lockoutWarnings.admit())
        return;
    QDebug line = LogLine::warning("QNetTcpServer::slotMsgReceived");
    line << lockout.failures << "failed client claims from" << lockout.source.toString()
         << "; its claims are refused for" << m_claimThrottle.lockout() << "ms";
    if (lockout.refusedBefore > 0)
        line << "(" << lockout.refusedBefore << "refused during its last lockout)";
    m_lockoutWarnings.appendHeld(line, QStringLiteral("(%1 more addresses locked out since the last warning)"));
}

QJsonObject QNetTcpServer::withoutSecret(QJsonObject body) const
{
    if (m_secretsSet)
        body.remove(ZqKey::ClientSecret);
    return body;
}

void QNetTcpServer::forwardMessage(int id, const QSharedPointer<ZQ_PROTOCOL_MESSAGE>& message)
{
    const QString name = m_registry.firstNameOf(id);
    if (name.isEmpty())
        return;
    if (m_secretsSet && message->body.contains(ZqKey::ClientSecret)) {
        auto stripped = QSharedPointer<ZQ_PROTOCOL_MESSAGE>::create(*message);
        stripped->body.remove(ZqKey::ClientSecret);
        g_notify->OnMessage(name, stripped);
        return;
    }
    g_notify->OnMessage(name, message);
}

void QNetTcpServer::setTicketLimits(int maxCandidates, int timeoutMs)
{
    m_maxTicketCandidates = maxCandidates > 0 ? maxCandidates : int(DataTicketGate::DefaultMaxCandidates);
    m_ticketTimeout = timeoutMs > 0 ? timeoutMs : int(DataTicketGate::DefaultTimeout);
}

QByteArray QNetTcpServer::issueTicket(zqClientDataSession* session)
{
    if (!m_dataTickets)
        return QByteArray();
    const QByteArray ticket = SecretText::newTicket();
    session->setTicket(ticket, m_maxTicketCandidates, m_ticketTimeout, m_logInterval);
    return ticket;
}

void QNetTcpServer::slotDisconnected(int id)
{
    if (zqClientSession* session = m_sessions.take(id)) {
        const QHostAddress peer = m_sessionAddress.take(id);
        auto count = m_perAddress.find(peer);
        if (count != m_perAddress.end() && --*count <= 0)
            m_perAddress.erase(count);
        const int held = session->warnings().takeHeld();
        if (held > 0)
            LogLine::warning("QNetTcpServer::slotDisconnected")
                << id << QStringLiteral("closed; its last warning was repeated %1 more times")
                             .arg(held).toUtf8().constData();
    }

    // The host may read the registry from inside OnClientOffline: each
    // record leaves the registry consistent before it is reported.
    ClientInfo record;
    while (m_registry.releaseNext(id, &record))
        g_notify->OnClientOffline(record);
}

void QNetTcpServer::sendMessage(const QString& clientName, ZQ_PROTOCOL_MESSAGE& message)
{
    if (!m_registry.contains(clientName))
        return;
    if (zqClientSession* session = m_sessions.value(m_registry.sessionOf(clientName)))
        session->sendMessage(message);
}

// ---- Data transfers -----------------------------------------------------

QHostAddress QNetTcpServer::controlPeerOf(const QString& clientName) const
{
    if (!m_registry.contains(clientName))
        return QHostAddress();
    const zqClientSession* session = m_sessions.value(m_registry.sessionOf(clientName));
    return session ? session->peerAddress() : QHostAddress();
}

bool QNetTcpServer::bindDataPort(zqClientDataSession* session, quint16* port)
{
    const QHostAddress address = m_dataAddress;
    return m_dataPorts.allocate(
        [session, &address](quint16 candidate) { return session->begin(address, candidate); }, port);
}

void QNetTcpServer::registerDataSession(zqClientDataSession* session, const QHostAddress& peer)
{
    session->setTimeouts(m_listenTimeout, m_transferTimeout);
    session->setTransferLimits(m_minTransferRate, m_rateWindow, m_transferDeadline);
    session->setLowDelay(m_lowDelay);
    session->setStackSize(m_stackSize);
    session->setStatistics(&m_statistics);
    session->restrictPeer(peer);
    if (m_tls.isEnabled())
        session->setTls(&m_tls, m_maxTlsHandshakes);
    DataSessionEntry entry;
    entry.created = m_clock();
    entry.session = session;
    m_dataSessions.insert(session->id(), entry);
    connect(session, SIGNAL(dataSessClosed(qint64)), this, SLOT(slotDataSessClosed(qint64)));
    ++m_liveDataSessions;
    // Counted for its client as long as it counts for max_data_sessions.
    ++m_clientDataSessions[session->clientName()];
    m_dataSessionClients.insert(session, session->clientName());
    connect(session, SIGNAL(destroyed()), this, SLOT(slotDataSessionDestroyed()));
}

void QNetTcpServer::slotDataSessionDestroyed()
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

int QNetTcpServer::maxDataSessionsPerClient() const
{
    if (m_maxDataSessionsPerClient > 0)
        return m_maxDataSessionsPerClient;
    const int total = maxDataSessions();
    return qMax(total / 4, qMin(total, int(DataSessionShareFloor)));
}

qint64 QNetTcpServer::uploadBudgetPerClient() const
{
    if (m_uploadBudgetPerClient >= 0)
        return m_uploadBudgetPerClient;
    return qMax(m_uploadBudget / 2, qMin(m_uploadBudget, m_maxUploadSize));
}

void QNetTcpServer::handleUploadRequest(int id, const ZQ_PROTOCOL_MESSAGE& message)
{
    const QString clientName = message.body.value(ZqKey::ClientName).toString();
    if (!m_registry.contains(clientName) || m_registry.sessionOf(clientName) != id)
        return;

    // Refused before anything is set aside for it. Each data session holds a
    // listener, later a socket, and a thread; one client gets a share of them.
    RepeatLimiter& warnings = m_sessions.value(id)->warnings();
    if (m_liveDataSessions >= maxDataSessions()) {
        if (warnings.admit()) {
            QDebug line = LogLine::warning("QNetTcpServer::slotMsgReceived");
            line << "Upload of" << PeerText(clientName) << "refused:" << m_liveDataSessions
                 << "data sessions alive, max_data_sessions" << maxDataSessions();
            warnings.appendHeld(line, QStringLiteral("(repeated %1 times since the last warning)"));
        }
        m_statistics.add(ServerStatistics::UploadRefusedMaxDataSessions);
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
        m_statistics.add(ServerStatistics::UploadRefusedMaxDataSessionsPerClient);
        refuseUpload(clientName,
                     QStringLiteral("too many data transfers of this client at once, please try it later"));
        return;
    }
    // An upload larger than one byte array can hold, or than the budget for
    // all uploads in flight, or than its client's share of that budget.
    const qint64 size = qMax(ZqValue::dataSize(message.body), 0);
    QString refusal;
    ServerStatistics::Counter refusalCounter = ServerStatistics::UploadRefusedMaxUploadSize;
    if (size > m_maxUploadSize) {
        refusal = QStringLiteral("data size exceeds the limit of %1 bytes").arg(m_maxUploadSize);
    } else if (size > m_uploadBudget - m_uploadsInFlight) {
        refusal = QStringLiteral("uploads in progress would exceed the budget of %1 bytes, "
                                 "please try it later").arg(m_uploadBudget);
        refusalCounter = ServerStatistics::UploadRefusedUploadBudget;
    } else if (size > uploadBudgetPerClient() - uploadsInFlightOf(clientName)) {
        refusal = QStringLiteral("uploads in progress of this client would exceed its budget of %1 bytes, "
                                 "please try it later").arg(uploadBudgetPerClient());
        refusalCounter = ServerStatistics::UploadRefusedUploadBudgetPerClient;
    }
    if (!refusal.isNull()) {
        if (warnings.admit()) {
            QDebug line = LogLine::warning("QNetTcpServer::slotMsgReceived");
            line << "refused upload of " << size << " bytes: " << refusal;
            warnings.appendHeld(line, QStringLiteral("(repeated %1 times since the last warning)"));
        }
        m_statistics.add(refusalCounter);
        refuseUpload(clientName, refusal);
        return;
    }

    ++m_dataSessionId;
    auto* session = new zqClientDataSessionRecv(clientName, m_dataSessionId, this);
    registerDataSession(session, m_sessions.value(id)->peerAddress());
    // Released in slotDataSessClosed, which every way a session ends goes through.
    m_uploadReservations.insert(session->id(), UploadReservation{clientName, size});
    m_uploadsInFlight += size;
    if (size > 0)
        m_clientUploads[clientName] += size;
    session->setMsgBody(withoutSecret(message.body));
    const QByteArray ticket = issueTicket(session);

    quint16 port = 0;
    if (bindDataPort(session, &port)) {
        if (!startIdleThread(session)) {
            LogLine::critical("QNetTcpServer::slotMsgReceived")
                << "Could not start the thread of data session" << session->id();
            session->closeSession();
            m_statistics.add(ServerStatistics::UploadRefusedNoThread);
            refuseUpload(clientName,
                         QStringLiteral("could not start a data session, please try it later"));
            return;
        }
        ZQ_PROTOCOL_MESSAGE reply;
        reply.body = ZqMessage::acceptUpload(port);
        if (!ticket.isEmpty())
            reply.body.insert(ZqKey::DataTicket, QString::fromLatin1(ticket));
        sendMessage(clientName, reply);
        connect(session,
                SIGNAL(dataRecvEnd(const QString&, QSharedPointer<QByteArray>, QSharedPointer<QJsonObject>)),
                this,
                SLOT(slotDataRecvEnd(const QString&, QSharedPointer<QByteArray>, QSharedPointer<QJsonObject>)));
        return;
    }

    LogLine::warning("QNetTcpServer::slotMsgReceived") << "could not get valid TCP port";
    session->closeSession();
    m_statistics.add(ServerStatistics::UploadRefusedNoPort);
    refuseUpload(clientName, QStringLiteral("could not get valid TCP port, please try it later"));
}

void QNetTcpServer::refuseUpload(const QString& clientName, const QString& reason)
{
    ZQ_PROTOCOL_MESSAGE reply;
    reply.body = ZqMessage::refuseUpload(reason);
    sendMessage(clientName, reply);
}

void QNetTcpServer::sendBinaryData(const QString& clientName, ZQ_PROTOCOL_MESSAGE& message,
                                   const QByteArray& data)
{
    if (m_liveDataSessions >= maxDataSessions()) {
        LogLine::warning("QNetTcpServer::sendBinaryData")
            << "Offer to" << clientName << "not sent:" << m_liveDataSessions
            << "data sessions alive, max_data_sessions" << maxDataSessions();
        m_statistics.add(ServerStatistics::OfferRefusedMaxDataSessions);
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
        m_statistics.add(ServerStatistics::OfferRefusedMaxDataSessionsPerClient);
        offerFailed(clientName, 0, QStringLiteral("too many data transfers of this client at once"));
        return;
    }

    ++m_dataSessionId;
    auto* session = new zqClientDataSessionSend(clientName, m_dataSessionId, this);
    registerDataSession(session, controlPeerOf(clientName));
    const QByteArray ticket = issueTicket(session);

    quint16 port = 0;
    if (!bindDataPort(session, &port)) {
        LogLine::warning("QNetTcpServer::sendBinaryData") << "could not get valid TCP port";
        session->closeSession();
        m_statistics.add(ServerStatistics::OfferRefusedNoPort);
        offerFailed(clientName, 0, QStringLiteral("could not get valid TCP port"));
        return;
    }
    if (!startIdleThread(session)) {
        LogLine::critical("QNetTcpServer::sendBinaryData")
            << "Could not start the thread of data session" << session->id();
        session->closeSession();
        m_statistics.add(ServerStatistics::OfferRefusedNoThread);
        offerFailed(clientName, 0, QStringLiteral("could not start a data session"));
        return;
    }
    m_offers.insert(session->id(), Offer{session, port});

    connect(session, SIGNAL(dataSendEnd()), this, SLOT(slotDataSendEnd()));
    message.body = ZqMessage::offer(std::move(message.body), port, qint64(data.size()));
    if (ticket.isEmpty()) {
        sendMessage(clientName, message);
    } else {
        // The host's copy goes without the ticket: it is for the client only,
        // and hosts print their offers.
        ZQ_PROTOCOL_MESSAGE announcement = message;
        announcement.body.insert(ZqKey::DataTicket, QString::fromLatin1(ticket));
        sendMessage(clientName, announcement);
    }
    session->setMsgBody(message.body);
    session->setData(data);
}

void QNetTcpServer::slotDataSessClosed(qint64 sessID)
{
    m_dataSessions.remove(sessID);
    const UploadReservation reservation = m_uploadReservations.take(sessID);
    m_uploadsInFlight -= reservation.size;
    if (reservation.size > 0) {
        const auto held = m_clientUploads.find(reservation.clientName);
        if (held != m_clientUploads.end() && (*held -= reservation.size) <= 0)
            m_clientUploads.erase(held);
    }
    const Offer offer = m_offers.take(sessID);
    if (offer.session && !offer.session->failure().isNull())
        offerFailed(offer.session->clientName(), offer.port, offer.session->failure());
}

void QNetTcpServer::offerFailed(const QString& clientName, quint16 port, const QString& reason)
{
    if (g_offerNotify)
        g_offerNotify->OnDataSendFailed(clientName, port, reason);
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
