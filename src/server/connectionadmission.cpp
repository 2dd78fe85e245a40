#include "connectionadmission.h"
#include "common/logline.h"
#include "protocol/zqframe.h"
#include "session/idleeventdispatcher.h"
#include "session/peeraddress.h"
#include "session/zqclientsession.h"
#include "settings/serversettings.h"

#include <QtCore/QDebug>
#include <QtCore/QSocketNotifier>
#include <QtCore/QStringList>
#include <QtCore/QThread>
#include <QtNetwork/QTcpServer>

#ifndef Q_OS_WIN
#  include <cerrno>
#  include <cstring>
#  include <fcntl.h>
#  include <sys/socket.h>
#  include <unistd.h>
#endif

ConnectionAdmission::ConnectionAdmission(QTcpServer* listener, std::function<void(qintptr)> accepted)
    : QObject(nullptr)
    , m_listener(listener)
    , m_accepted(std::move(accepted))
    , m_unclaimedMaxFrame(zqClientSession::UnclaimedMaxFrameLength)
    , m_maxBodyMemory(ZqFrame::DefaultMaxDecodedBytes)
    , m_maxClientBacklog(zqClientSession::DefaultMaxBacklog)
{
    // QTcpServer pauses accepting on an accept error (out of descriptors,
    // for instance) and never resumes by itself.
    connect(m_listener, SIGNAL(acceptError(QAbstractSocket::SocketError)),
            this, SLOT(slotAcceptError(QAbstractSocket::SocketError)));
    m_acceptPauseTimer.setSingleShot(true);
    connect(&m_acceptPauseTimer, SIGNAL(timeout()), this, SLOT(slotResumeAccepting()));
    m_limitWarningTimer.setSingleShot(true);
    m_limitWarningTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_limitWarningTimer, SIGNAL(timeout()), this, SLOT(slotLimitWarning()));
}

ConnectionAdmission::~ConnectionAdmission()
{
    stopAccepting();
    qDeleteAll(m_unstartedDispatchers);
}

void ConnectionAdmission::applySettings(const ServerSettings& s)
{
    m_maxConnections = qMax(0, s.maxConnections);
    m_maxConnectionsPerIp = qMax(0, s.maxConnectionsPerIp);
    m_claimTimeout = s.claimTimeoutMs > 0 ? s.claimTimeoutMs : SettingDefaults::ClaimTimeoutMs;
    m_unclaimedMaxFrame = s.unclaimedMaxFrame > 0 ? qMin(s.unclaimedMaxFrame, ZqFrame::MaxLength)
                                                  : quint32(zqClientSession::UnclaimedMaxFrameLength);
    m_unclaimedBudget.setLimit(s.unclaimedBufferBudget > 0 ? s.unclaimedBufferBudget
                                                           : qint64(UnclaimedBudget::DefaultLimit));
    m_maxClientBacklog = s.maxClientBacklog > 0 ? s.maxClientBacklog : zqClientSession::DefaultMaxBacklog;
    m_maxBodyMemory = s.maxBodyMemory > 0 ? s.maxBodyMemory : ZqFrame::DefaultMaxDecodedBytes;
    m_keepAlive = TcpKeepAlive::probing(s.keepAliveIdleMs, s.keepAliveIntervalMs, s.keepAliveCount);
    m_clientTimeout = qMax(0, s.clientTimeoutMs);
}

DescriptorBudget ConnectionAdmission::refreshBudget(qint64 perDataSession)
{
    const DescriptorBudget budget = DescriptorBudget::current(perDataSession);
    m_defaultConnections = budget.maxConnections;
    return budget;
}

int ConnectionAdmission::maxConnections() const
{
    return m_maxConnections > 0 ? m_maxConnections : m_defaultConnections;
}

int ConnectionAdmission::maxConnectionsPerIp() const
{
    return m_maxConnectionsPerIp > 0 ? m_maxConnectionsPerIp : maxConnections();
}

void ConnectionAdmission::startAccepting()
{
    m_acceptPauseTimer.stop();
#ifndef Q_OS_WIN
    // Qt's accepting is switched off for good; the notifier takes over.
    m_listener->pauseAccepting();
    stopAccepting();
    m_acceptNotifier = new QSocketNotifier(m_listener->socketDescriptor(), QSocketNotifier::Read, this);
    connect(m_acceptNotifier, SIGNAL(activated(int)), this, SLOT(slotAcceptReady()));
#endif
}

void ConnectionAdmission::stopAccepting()
{
    m_acceptPauseTimer.stop();
    if (!m_acceptNotifier)
        return;
    m_acceptNotifier->setEnabled(false);
    m_acceptNotifier->deleteLater();
    m_acceptNotifier = nullptr;
}

void ConnectionAdmission::slotAcceptReady()
{
#ifndef Q_OS_WIN
    const int listener = int(m_listener->socketDescriptor());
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
            m_accepted(qintptr(descriptor));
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

bool ConnectionAdmission::admit(qintptr descriptor, int open, QHostAddress* peer)
{
    if (open >= maxConnections()) {
        refuse(descriptor, false);
        return false;
    }
    *peer = peerAddressOf(descriptor);
    if (m_perAddress.value(*peer) >= maxConnectionsPerIp()) {
        m_lastClosedAddress = *peer;
        refuse(descriptor, true);
        return false;
    }
    return true;
}

void ConnectionAdmission::connectionAdded(int id, const QHostAddress& peer)
{
    m_sessionAddress.insert(id, peer);
    ++m_perAddress[peer];
}

void ConnectionAdmission::connectionRemoved(int id)
{
    const auto address = m_sessionAddress.find(id);
    if (address == m_sessionAddress.end())
        return;
    auto count = m_perAddress.find(*address);
    if (count != m_perAddress.end() && --*count <= 0)
        m_perAddress.erase(count);
    m_sessionAddress.erase(address);
}

bool ConnectionAdmission::setUp(zqClientSession* session)
{
    session->setLowDelay(m_lowDelay);
    session->setStackSize(m_stackSize);
    session->setMaxFrameLength(m_unclaimedMaxFrame);
    session->setMaxBacklog(m_maxClientBacklog);
    session->setMaxDecodedBody(m_maxBodyMemory);
    session->setKeepAlive(m_keepAlive);
    session->setClientTimeout(m_clientTimeout);
    session->warnings().setInterval(m_logInterval);
    session->startClaimTimer(m_claimTimeout);
    return startIdleThread(session);
}

bool ConnectionAdmission::startIdleThread(QThread* thread)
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

void ConnectionAdmission::slotUnstartedThreadDestroyed(QObject* thread)
{
    delete m_unstartedDispatchers.take(thread);
}

void ConnectionAdmission::refuse(qintptr descriptor, bool perAddress)
{
    ServerStatistics::count(m_statistics, perAddress ? ServerStatistics::RefusedMaxConnectionsPerIp
                                                     : ServerStatistics::RefusedMaxConnections);
    // Accepted and closed at once: the peer learns at once that it was
    // turned away, and the backlog does not fill with connections that
    // would only time out.
    zqClientSession::closeNativeSocket(descriptor);
    ++(perAddress ? m_closedOverPerIp : m_closedOverTotal);
    // While a summary is due, everything goes into it.
    if (m_limitWarningTimer.isActive())
        return;
    if (m_limitWarnings.admit())
        slotLimitWarning();
    else
        m_limitWarningTimer.start(qMax(1, m_limitWarnings.msUntilNext()));
}

void ConnectionAdmission::slotLimitWarning()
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

void ConnectionAdmission::slotAcceptError(QAbstractSocket::SocketError socketError)
{
    // Where Qt accepts (Windows), it has paused accepting by itself and
    // would never resume. A peer that reset its connection before the
    // accept (WSAECONNRESET, reported as a network error) says nothing
    // about the server: accepting goes on at once, as the POSIX loop does
    // for ECONNABORTED, so such peers cannot stall it.
    if (socketError == QAbstractSocket::NetworkError) {
        m_listener->resumeAccepting();
        return;
    }
    pauseAcceptingAfterError(m_listener->errorString());
}

void ConnectionAdmission::pauseAcceptingAfterError(const QString& reason)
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

void ConnectionAdmission::slotResumeAccepting()
{
    if (!m_listener->isListening())
        return;
    if (m_acceptNotifier)
        m_acceptNotifier->setEnabled(true);
    else
        m_listener->resumeAccepting();
}
