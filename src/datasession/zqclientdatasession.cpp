#include "zqclientdatasession.h"
#include "common/logline.h"
#include "protocol/sessiontimings.h"

#include <QtCore/QDebug>

zqClientDataSession::zqClientDataSession(const QString& clientName, qint64 id, QObject* parent)
    : QThread(parent)
    , m_id(id)
    , m_clientName(clientName)
{
    connect(&m_gate, SIGNAL(admitted(QTcpSocket*)), this, SLOT(slotTicketAdmitted(QTcpSocket*)));
}

zqClientDataSession::~zqClientDataSession()
{
    releaseSocket();
    // The thread only runs an idle event loop, so ending it is always safe.
    quit();
    wait();
}

void zqClientDataSession::releaseSocket()
{
    if (!m_socket)
        return;
    // Disconnected first, so that the signals of a dying socket do not reach a session that may
    // itself be in its destructor.
    QObject::disconnect(m_socket, nullptr, this, nullptr);
    delete m_socket;
    m_socket = nullptr;
}

bool zqClientDataSession::begin(const QHostAddress& address, quint16 port)
{
    if (!m_listener.listen(address, port)) {
        LogLine::critical("zqClientDataSession::begin") << "Could not listen on port: " << port;
        return false;
    }
    connect(&m_listener, SIGNAL(newConnection()), this, SLOT(slotOnNewConnection()));
    m_started = true;
    if (m_statistics)
        m_statistics->addTransfer(m_direction, ServerStatistics::Started);
    connect(&m_listenTimer, SIGNAL(timeout()), this, SLOT(slotListenTimeout()));
    m_listenTimer.setSingleShot(true);
    m_listenTimer.start(m_listenTimeout);
    if (m_deadline > 0) {
        connect(&m_deadlineTimer, SIGNAL(timeout()), this, SLOT(slotDeadlineTimeout()));
        m_deadlineTimer.setSingleShot(true);
        m_deadlineTimer.start(m_deadline);
    }
    return true;
}

void zqClientDataSession::setMsgBody(const QJsonObject& body)
{
    m_msgBody = body;
}

void zqClientDataSession::restrictPeer(const QHostAddress& address)
{
    m_restrictPeer = true;
    m_allowedPeer = address;
    m_listener.restrictPeer(address);
}

void zqClientDataSession::setTimeouts(int listenMs, int transferMs)
{
    m_listenTimeout = listenMs;
    m_transferTimeout = transferMs;
}

void zqClientDataSession::setTransferLimits(qint64 minRate, int windowMs, int deadlineMs)
{
    // Negative values become 0, which turns off the rate check or the deadline.
    m_minRate = qMax<qint64>(minRate, 0);
    m_rateWindow = windowMs;
    m_deadline = qMax(deadlineMs, 0);
}

void zqClientDataSession::setTicket(const QByteArray& ticket, int maxCandidates, int timeoutMs,
                                    int logIntervalMs)
{
    // An empty ticket leaves the gate inactive, and slotOnNewConnection() then takes the first
    // allowed connection at once.
    m_gate.setTicket(ticket);
    m_gate.setLimits(maxCandidates, timeoutMs);
    m_gate.setLogInterval(logIntervalMs);
}

void zqClientDataSession::setTls(const TlsServerConfig* config, int maxHandshakes)
{
    m_listener.setTls(config);
    m_listener.setMaxHandshakes(maxHandshakes);
}

void zqClientDataSession::setStatistics(ServerStatistics* statistics)
{
    m_statistics = statistics;
    m_gate.setStatistics(statistics);
    m_listener.setStatistics(statistics);
}

void zqClientDataSession::slotOnNewConnection()
{
    QMessageLogger().debug() << "zqClientDataSession::slotOnNewConnection";

    while (QTcpSocket* candidate = m_listener.nextPendingConnection()) {
        const QHostAddress peer = candidate->peerAddress();
        const bool allowed = !m_socket && !m_closing
            && (!m_restrictPeer
                || (!m_allowedPeer.isNull()
                    && m_allowedPeer.isEqual(peer, QHostAddress::ConvertV4MappedToIPv4)));
        if (!allowed) {
            LogLine::warning("zqClientDataSession::slotOnNewConnection")
                << "Refused data connection from" << peer.toString();
            if (m_statistics)
                m_statistics->add(ServerStatistics::DataRefusedWrongPeer);
            candidate->abort();
            // Over TLS this runs inside the candidate's own encrypted().
            candidate->deleteLater();
            continue;
        }
        if (m_gate.isActive()) {
            m_gate.offer(candidate);
            continue;
        }
        m_socket = candidate;
    }
    if (!m_socket || m_accepted)
        return;
    if (m_listener.isListening())
        m_listener.pauseAccepting();
    // Nobody else may hold a handshake place on the port from here on.
    m_listener.abortHandshakes();
    acceptSocket();
}

void zqClientDataSession::slotTicketAdmitted(QTcpSocket* socket)
{
    if (m_socket || m_closing) {
        socket->abort();
        // Not deleted directly, because the gate emits admitted() from a slot that may be running
        // inside this socket's own signal.
        socket->deleteLater();
        return;
    }
    m_socket = socket;
    // Nobody else may wait in the port's queue, nor at the gate.
    m_gate.clear();
    m_listener.close();
    m_listener.abortHandshakes();
    acceptSocket();
    // startTransfer() may already have ended the session.
    if (m_closing)
        return;
    // The ticket may have come with the payload and the close in one go:
    // those signals have gone by already.
    if (m_socket->bytesAvailable() > 0)
        slotReadyRead();
    // Tested again because slotReadyRead() may have closed the session. A peer that is already
    // gone sends no further disconnected(), so its end is handled by hand here.
    if (!m_closing && m_socket->state() != QAbstractSocket::ConnectedState) {
        slotDisconnect();
        failSession(QStringLiteral("data connection closed"));
    }
}

void zqClientDataSession::acceptSocket()
{
    m_accepted = true;
    m_listenTimer.stop();
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, m_lowDelay ? 1 : 0);

    // Runs before the socket's signals are connected, so those emitted during the call do not
    // reach the slots below.
    startTransfer();

    connect(m_socket, SIGNAL(readyRead()), this, SLOT(slotReadyRead()), Qt::DirectConnection);
    connect(m_socket, SIGNAL(bytesWritten(qint64)), this, SLOT(slotBytesWritten(qint64)));
    connect(m_socket, SIGNAL(disconnected()), this, SLOT(slotDisconnect()));
    connect(m_socket, SIGNAL(error(QAbstractSocket::SocketError)),
            this, SLOT(slotErrorHandler(QAbstractSocket::SocketError)));

    connect(&m_transferTimer, SIGNAL(timeout()), this, SLOT(slotTransferTimeout()));
    m_transferTimer.start(m_transferTimeout);

    // The inactivity timeout alone lets a peer hold the session for ever
    // with a byte every few seconds; the rate check closes such a trickle.
    if (m_minRate > 0 && m_rateWindow > 0 && !m_closing) {
        connect(&m_rateTimer, SIGNAL(timeout()), this, SLOT(slotRateTimeout()));
        // Bytes counted up to now are left out, so the first window measures only its own traffic.
        m_transferredAtCheck = m_transferred;
        m_rateTimer.start(m_rateWindow);
    }
}

void zqClientDataSession::slotListenTimeout()
{
    QMessageLogger().warning() << "zqClientDataSession::slotListenTimeout";
    failSession(QStringLiteral("not fetched in time"));
}

void zqClientDataSession::slotTransferTimeout()
{
    QMessageLogger().warning() << "zqClientDataSession::slotTransferTimeout";
    failSession(QStringLiteral("data connection idle"));
}

void zqClientDataSession::slotRateTimeout()
{
    const qint64 moved = m_transferred - m_transferredAtCheck;
    m_transferredAtCheck = m_transferred;
    // Multiplied out instead of divided, in double so that large values cannot overflow. With a
    // minimum of 1000 bytes per second and a window of 10000 ms, 10000 bytes pass and 9999 fail.
    if (double(moved) * 1000.0 >= double(m_minRate) * double(m_rateWindow))
        return;
    LogLine::warning("zqClientDataSession::slotRateTimeout")
        << "Transfer below the minimum rate: " << moved << " bytes in " << m_rateWindow << " ms";
    failSession(QStringLiteral("transfer below the minimum rate"));
}

void zqClientDataSession::slotDeadlineTimeout()
{
    LogLine::warning("zqClientDataSession::slotDeadlineTimeout")
        << "Transfer deadline reached after " << m_deadline << " ms";
    failSession(QStringLiteral("transfer deadline reached"));
}

QString zqClientDataSession::socketErrorText(QAbstractSocket::SocketError err)
{
    switch (err) {
    case QAbstractSocket::ConnectionRefusedError:
        return QStringLiteral("SOCKET ERROR: Connection refused");
#ifdef Q_OS_WIN
    // Qt on Windows reports a reset met while writing (WSAECONNRESET,
    // WSAECONNABORTED) as a network error, where Unix says the peer closed.
    case QAbstractSocket::NetworkError:
#endif
    case QAbstractSocket::RemoteHostClosedError:
        return QStringLiteral("SOCKET ERROR: Remote host closed");
    case QAbstractSocket::HostNotFoundError:
        return QStringLiteral("SOCKET ERROR: Host not found");
    case QAbstractSocket::AddressInUseError:
        return QStringLiteral("SOCKET ERROR: Address is already in use");
    // The null string makes slotErrorHandler() log nothing; the session fails all the same.
    default:
        return QString();
    }
}

void zqClientDataSession::slotErrorHandler(QAbstractSocket::SocketError err)
{
    const QString text = socketErrorText(err);
    // The accepted connection's errors come from its peer (a client that
    // closes an offer early) or the network: a warning, not a critical.
    if (!text.isNull())
        LogLine::warning("zqClientDataSession::slotErrorHandler") << text;
    failSession(QStringLiteral("data connection failed"));
}

void zqClientDataSession::slotReadyRead()
{
    QMessageLogger().debug() << "zqClientDataSession::slotReadyRead";
}

void zqClientDataSession::slotBytesWritten(qint64)
{
    QMessageLogger().debug() << "zqClientDataSession::slotBytesWritten";
}

void zqClientDataSession::slotDisconnect()
{
    QMessageLogger().debug() << "zqClientDataSession::slotDisconnect";
}

void zqClientDataSession::restartTransferTimer()
{
    m_transferTimer.stop();
    m_transferTimer.start(m_transferTimeout);
}

void zqClientDataSession::stopRateChecks()
{
    m_rateTimer.stop();
    m_deadlineTimer.stop();
}

void zqClientDataSession::failSession(const QString& reason)
{
    // The first reason stays, since closing can set off further errors. It is stored before
    // closeSession() emits dataSessClosed, so receivers find it in place.
    if (!m_closing)
        m_failure = reason;
    closeSession();
}

void zqClientDataSession::closeSession()
{
    if (m_closing)
        return;
    // Set before the emission: receivers of dataSessClosed may call
    // closeSession() again from inside it, and that call must do nothing.
    m_closing = true;
    Q_EMIT dataSessClosed(m_id);

    if (m_listener.isListening())
        m_listener.pauseAccepting();
    m_listener.close();
    m_gate.clear();
    m_listener.abortHandshakes();
    if (m_socket) {
        m_socket->abort();
        m_socket->close();
    }
    m_listenTimer.stop();
    m_transferTimer.stop();
    m_rateTimer.stop();
    m_deadlineTimer.stop();
    // Counted after the abort: a peer's close can end the session through
    // its error signal first, and the upload is delivered by the
    // disconnected() that the abort brings.
    if (m_statistics && m_started)
        m_statistics->transferEnded(m_direction, m_delivered, m_failure);

    connect(&m_closeTimer, SIGNAL(timeout()), this, SLOT(slotTimerClose()));
    m_closeTimer.start(SessionTimings::CloseDelay);
}

void zqClientDataSession::slotTimerClose()
{
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState) {
        m_closing = true;
        m_closeTimer.stop();
        releaseSocket();
        // Takes effect only when control is back in the event loop, so quit() and wait() below
        // still work on a live object.
        deleteLater();
        quit();
        wait();
    } else if (isRunning()) {
        exit(0);
    }
}
