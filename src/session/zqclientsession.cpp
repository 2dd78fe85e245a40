#include "zqclientsession.h"
#include "idleeventdispatcher.h"
#include "peeraddress.h"
#include "unclaimedbudget.h"
#include "common/logline.h"
#include "protocol/sessiontimings.h"
#include "tls/tlsserverconfig.h"

#include <QtCore/QDebug>
#include <QtCore/QSocketNotifier>

#include <utility>

#ifdef Q_OS_WIN
#  include <winsock2.h>
#  include <ws2tcpip.h>
#else
#  include <cerrno>
#  include <sys/ioctl.h>
#  include <sys/socket.h>
#  include <unistd.h>
#endif

namespace {
// The first look at a TLS connection, without taking anything off it.
struct HelloPeek
{
    enum Result { Bytes, Closed, Failed };
    Result result = Bytes;
    qint64 available = 0;        // what the system holds for us
    int headerLength = 0;        // of the first 9, how many are in `header`
    unsigned char header[9] = {};
};

HelloPeek peekHello(qintptr descriptor)
{
    HelloPeek peek;
#ifdef Q_OS_WIN
    u_long pending = 0;
    if (::ioctlsocket(SOCKET(descriptor), FIONREAD, &pending) != 0) {
        peek.result = HelloPeek::Failed;
        return peek;
    }
    const int n = ::recv(SOCKET(descriptor), reinterpret_cast<char*>(peek.header), int(sizeof peek.header),
                         MSG_PEEK);
    if (n < 0) {
        peek.result = ::WSAGetLastError() == WSAEWOULDBLOCK ? HelloPeek::Bytes : HelloPeek::Failed;
        peek.available = 0;
        return peek;
    }
#else
    int pending = 0;
    if (::ioctl(int(descriptor), FIONREAD, &pending) != 0) {
        peek.result = HelloPeek::Failed;
        return peek;
    }
    const ssize_t n = ::recv(int(descriptor), peek.header, sizeof peek.header, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) {
        peek.result = (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? HelloPeek::Bytes
                                                                                  : HelloPeek::Failed;
        return peek;
    }
#endif
    if (n == 0) {
        peek.result = HelloPeek::Closed;
        return peek;
    }
    peek.headerLength = int(n);
    peek.available = qMax<qint64>(qint64(pending), qint64(n));
    return peek;
}

// Asks the system to report the descriptor readable only once `bytes` are
// in. True when it will; Windows has no such option.
bool wakeAtFill(qintptr descriptor, qint64 bytes)
{
#if defined(Q_OS_WIN) || !defined(SO_RCVLOWAT)
    Q_UNUSED(descriptor)
    return bytes <= 1;
#else
    int value = int(bytes);
    if (::setsockopt(int(descriptor), SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) != 0)
        return bytes <= 1;
    // Linux caps the mark at half the largest receive buffer.
    int set = 0;
    socklen_t length = sizeof set;
    return ::getsockopt(int(descriptor), SOL_SOCKET, SO_RCVLOWAT, &set, &length) == 0 && set == value;
#endif
}

// Reads and drops what the peer has sent so far, so that the close which
// follows is an orderly one: a close with bytes unread resets the
// connection, and a reset can overtake what the peer has not read yet.
void discardPending(qintptr descriptor)
{
    char scrap[4096];
    qint64 left = zqClientSession::TlsMaxClientHello + 4096;
    while (left > 0) {
#ifdef Q_OS_WIN
        u_long pending = 0;
        if (::ioctlsocket(SOCKET(descriptor), FIONREAD, &pending) != 0 || pending == 0)
            return;
        const int n = ::recv(SOCKET(descriptor), scrap, int(qMin<qint64>(sizeof scrap, qint64(pending))), 0);
#else
        const ssize_t n = ::recv(int(descriptor), scrap, sizeof scrap, MSG_DONTWAIT);
#endif
        if (n <= 0)
            return;
        left -= n;
    }
}

constexpr int HelloFirstRetry = 20;      // ms
constexpr int HelloLastRetry = 1000;     // ms
}

void zqClientSession::closeNativeSocket(qintptr descriptor)
{
#ifdef Q_OS_WIN
    ::closesocket(SOCKET(descriptor));
#else
    ::close(int(descriptor));
#endif
}

zqClientSession::zqClientSession(qintptr socketDescriptor, QObject* parent,
                                 const TlsServerConfig* tls, UnclaimedBudget* budget)
    : QThread(parent)
    , m_socket(tls ? tls->newSocket(this) : new QTcpSocket(this))
    , m_tls(TlsServerConfig::isTls(m_socket))
    , m_descriptor(socketDescriptor)
    , m_id(int(socketDescriptor))
    , m_budget(budget)
{
    m_parser.reset();
    // The control server lifts the limit once a claim succeeds.
    m_parser.setMaxLength(UnclaimedMaxFrameLength);
    m_claimTimer.setSingleShot(true);
    m_clientTimer.setSingleShot(true);

    if (m_tls) {
        // Nothing is read until the ClientHello is in: the socket takes the
        // descriptor over only then.
        m_tlsConfig = tls;
        m_adopted = true;
        m_awaitingHello = true;
        m_helloPeer = peerAddressOf(m_descriptor);
        m_helloTimer.setSingleShot(true);
        connect(&m_helloTimer, SIGNAL(timeout()), this, SLOT(slotHelloCheck()));
        m_helloNotifier = new QSocketNotifier(m_descriptor, QSocketNotifier::Read, this);
        connect(m_helloNotifier, SIGNAL(activated(int)), this, SLOT(slotHelloCheck()));
    } else {
        m_adopted = m_socket->setSocketDescriptor(m_descriptor, QAbstractSocket::ConnectedState,
                                                 QIODevice::ReadWrite);
    }
    if (m_adopted) {
        connect(m_socket, SIGNAL(readyRead()), this, SLOT(readyRead()), Qt::DirectConnection);
        connect(m_socket, SIGNAL(disconnected()), this, SLOT(disconnect()));
        connect(m_socket, SIGNAL(error(QAbstractSocket::SocketError)),
                this, SLOT(slotErrorHandle(QAbstractSocket::SocketError)));
        connect(m_socket, SIGNAL(bytesWritten(qint64)), this, SLOT(slotWriteHeld()));
        if (m_tls)
            connect(m_socket, SIGNAL(encryptedBytesWritten(qint64)), this, SLOT(slotWriteHeld()));
        // Until the claim, what waits to be sent is part of the reservation.
        connect(m_socket, SIGNAL(bytesWritten(qint64)), this, SLOT(slotOutputMoved()));
        if (m_tls) {
            connect(m_socket, SIGNAL(encryptedBytesWritten(qint64)), this, SLOT(slotOutputMoved()));
            connect(m_socket, SIGNAL(encrypted()), this, SLOT(slotEncrypted()));
        }
        // A TLS connection gets its options on the descriptor it is still
        // waiting on; they stay with it once the socket takes it over.
        applyKeepAlive();
        QMessageLogger().debug() << m_id << " client connected";
    } else {
        LogLine::critical("zqClientSession::zqClientSession")
            << "Could not adopt socket descriptor" << qint64(m_descriptor) << ":"
            << m_socket->errorString();
        if (m_descriptor >= 0)
            closeNativeSocket(m_descriptor);
        deleteLater();
    }
}

void zqClientSession::slotHelloCheck()
{
    if (!m_awaitingHello || m_closing)
        return;
    const HelloPeek peek = peekHello(m_descriptor);
    if (peek.result != HelloPeek::Bytes) {
        LogLine::debug("zqClientSession::slotHelloCheck")
            << m_id << (peek.result == HelloPeek::Closed ? "closed" : "failed") << "before its ClientHello";
        Q_EMIT disconnected(m_id);
        closeSession();
        return;
    }
    const unsigned char* h = peek.header;
    const int n = peek.headerLength;
    // A handshake record (type 22, version 3.x) of at least a handshake
    // header, holding a ClientHello (type 1) OpenSSL would take. Anything
    // else would only make OpenSSL wait for a record it then refuses.
    const char* refusal = nullptr;
    if (n >= 1 && h[0] != 0x16)
        refusal = "its first bytes are not a TLS handshake record";
    else if (n >= 2 && h[1] != 0x03)
        refusal = "its first bytes are not a TLS handshake record";
    else if (n >= 5 && ((qint64(h[3]) << 8) | h[4]) < 4)
        refusal = "its ClientHello header is split over records";
    else if (n >= 6 && h[5] != 0x01)
        refusal = "it does not begin with a ClientHello";
    qint64 helloLength = -1;
    if (!refusal && n >= 9) {
        helloLength = (qint64(h[6]) << 16) | (qint64(h[7]) << 8) | qint64(h[8]);
        if (helloLength > TlsMaxClientHello)
            refusal = "its ClientHello announces more than OpenSSL takes";
    }
    if (refusal) {
        // One warning a period for a crowd of them.
        RepeatLimiter& limiter = m_budget ? m_budget->warnings() : m_warnings;
        if (limiter.admit()) {
            QDebug line = LogLine::warning("zqClientSession::slotHelloCheck");
            line << m_id << "TLS handshake with" << m_helloPeer.toString() << "failed:" << refusal
                 << ", connection closed";
            limiter.appendHeld(line, QStringLiteral("(%1 more closed since the last warning)"));
        }
        count(ServerStatistics::RefusedTlsHandshake);
        Q_EMIT disconnected(m_id);
        closeSession();
        return;
    }
    // The record headers of a hello split over several records come on top.
    const qint64 needed = helloLength >= 0 ? 9 + helloLength : 9;
    const bool grew = peek.available > m_helloSeen;
    m_helloSeen = peek.available;
    if (helloLength >= 0
        && (peek.available >= needed || (!grew && peek.available >= TlsHelloStalled))) {
        beginHandshake(helloLength);
        return;
    }
    // Nothing there after all (a wake-up without bytes): the notifier
    // reports the first that come.
    if (peek.available == 0) {
        m_helloNotifier->setEnabled(true);
        m_helloTimer.stop();
        return;
    }
    // Wait for the rest without spinning on a descriptor that stays
    // readable: where the system can wake us once it is all in, it does;
    // elsewhere another look follows, later each time nothing came.
    m_helloDelay = grew ? HelloFirstRetry : qMin(qMax(m_helloDelay, HelloFirstRetry) * 2, HelloLastRetry);
    if (grew && wakeAtFill(m_descriptor, needed)) {
        m_helloNotifier->setEnabled(true);
        m_helloTimer.stop();
    } else {
        m_helloNotifier->setEnabled(false);
        m_helloTimer.start(m_helloDelay);
    }
}

bool zqClientSession::beginHandshake(qint64 helloLength)
{
    const qint64 share = tlsHandshakeShare(helloLength);
    if (m_budget && !m_budget->reserve(share)) {
        if (m_budget->warnings().admit()) {
            QDebug line = LogLine::warning("zqClientSession::beginHandshake");
            line << "Unclaimed connections hold" << m_budget->used() << "of" << m_budget->limit()
                 << "bytes: no room for the TLS handshake of" << m_helloPeer.toString()
                 << ", connection closed";
            m_budget->warnings().appendHeld(line, QStringLiteral("(%1 more closed since the last warning)"));
        }
        count(ServerStatistics::RefusedTlsBudget);
        Q_EMIT disconnected(m_id);
        closeSession();
        return false;
    }
    releaseReservation();
    m_handshakeReserve = share;
    m_reserved = share;
    if (!m_budget)
        m_reserved = 0;
    wakeAtFill(m_descriptor, 1);
    endAwaitingHello();
    if (!m_socket->setSocketDescriptor(m_descriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        LogLine::critical("zqClientSession::beginHandshake")
            << "Could not adopt socket descriptor" << qint64(m_descriptor) << ":" << m_socket->errorString();
        closeNativeSocket(m_descriptor);
        Q_EMIT disconnected(m_id);
        closeSession();
        return false;
    }
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, m_lowDelay ? 1 : 0);
    m_tlsConfig->startHandshake(m_socket);
    // Replies queued while the hello was on its way follow the handshake.
    writeGathered();
    return true;
}

void zqClientSession::endAwaitingHello()
{
    if (!m_awaitingHello)
        return;
    m_awaitingHello = false;
    m_helloTimer.stop();
    if (m_helloNotifier) {
        // This may run inside the notifier's own signal.
        m_helloNotifier->setEnabled(false);
        m_helloNotifier->deleteLater();
        m_helloNotifier = nullptr;
    }
}

zqClientSession::~zqClientSession()
{
    // The socket reports its own end while it is destroyed; nothing of this
    // half-destroyed session may react to that.
    QObject::disconnect(m_socket, nullptr, this, nullptr);
    if (m_awaitingHello) {
        endAwaitingHello();
        closeNativeSocket(m_descriptor);
    }
    releaseReservation();
    // The thread only runs an idle event loop, so ending it is always safe.
    IdleEventDispatcher::endThread(this);
    delete m_socket;
}

void zqClientSession::readyRead()
{
    // What the socket has buffered is all there is to read. readAll() would
    // size its result for a 16 KiB chunk and then grow it to look for more:
    // a 16 KiB copy per read, however few bytes arrived.
    QByteArray data = m_socket->read(m_socket->bytesAvailable());
    count(ServerStatistics::ControlBytesIn, data.size());
    const bool refusedBefore = m_parser.isRefused();
    m_parser.appendData(std::move(data));
    if (!refusedBefore && m_parser.isRefused())
        count(ServerStatistics::FramesRefusedInvalid);
    // Replies to the frames of one read go out together, after the last.
    const bool outer = !m_gathering;
    m_gathering = true;
    // A frame from a claimed peer shows it is there: its quiet time starts anew.
    if (m_claimed && m_clientTimeoutMs > 0 && !m_parser.isEmpty() && !m_closing)
        m_clientTimer.start(m_clientTimeoutMs);
    while (!m_parser.isEmpty()) {
        count(ServerStatistics::ControlMessagesIn);
        Q_EMIT msgReceived(m_id, m_parser.first());
        m_parser.removeFirst();
    }
    if (outer) {
        m_gathering = false;
        writeGathered();
    }
    if (!m_claimed)
        updateReservation();
}

void zqClientSession::setBudget(UnclaimedBudget* budget)
{
    releaseReservation();
    m_budget = budget;
    if (!m_claimed)
        updateReservation();
}

void zqClientSession::updateReservation()
{
    if (!m_budget)
        return;
    const qint64 input = m_closing ? 0 : qint64(m_parser.pendingLength());
    // While the handshake runs its reserve stands for what it sends too.
    const qint64 output = m_closing ? 0 : m_handshakeReserve > 0 ? m_handshakeReserve : queuedBytes();
    const qint64 wanted = input + output;
    if (wanted == m_reserved)
        return;
    releaseReservation();
    if (m_budget->reserve(wanted)) {
        m_reserved = wanted;
        return;
    }
    if (input > 0 && m_budget->reserve(output)) {
        m_reserved = output;
        // Refused like a frame over the limit: nothing more is decoded from
        // this connection, and what it had buffered is dropped.
        m_parser.refuse();
        count(ServerStatistics::FramesRefusedBudget);
        if (m_budget->warnings().admit()) {
            QDebug line = LogLine::warning("zqClientSession::readyRead");
            line << "Unclaimed connections hold" << m_budget->used() << "of"
                 << m_budget->limit() << "bytes: frame of" << input << "bytes refused";
            m_budget->warnings().appendHeld(line, QStringLiteral("(%1 more refused since the last warning)"));
        }
        return;
    }
    // What waits to be sent does not fit: a peer that does not read.
    if (!m_ending)
        count(ServerStatistics::ClosedOverUnclaimedBudget);
    if (!m_ending && m_budget->warnings().admit()) {
        QDebug line = LogLine::warning("zqClientSession::sendMessage");
        line << m_id << "does not read: unclaimed connections hold" << m_budget->used() << "of"
             << m_budget->limit() << "bytes," << output << "bytes wait for this one, connection closed";
        m_budget->warnings().appendHeld(line, QStringLiteral("(%1 more closed since the last warning)"));
    }
    endOverBacklog();
}

void zqClientSession::releaseReservation()
{
    if (m_budget && m_reserved > 0)
        m_budget->release(m_reserved);
    m_reserved = 0;
}

void zqClientSession::startClaimTimer(int ms)
{
    if (m_claimed || ms <= 0)
        return;
    connect(&m_claimTimer, SIGNAL(timeout()), this, SLOT(slotClaimTimeout()), Qt::UniqueConnection);
    m_claimTimer.start(ms);
}

void zqClientSession::setClaimed()
{
    m_claimed = true;
    m_claimTimer.stop();
    releaseReservation();
    m_handshakeReserve = 0;
    QObject::disconnect(m_socket, SIGNAL(bytesWritten(qint64)), this, SLOT(slotOutputMoved()));
    if (m_tls)
        QObject::disconnect(m_socket, SIGNAL(encryptedBytesWritten(qint64)), this, SLOT(slotOutputMoved()));
    m_parser.setMaxLength(ZqFrame::MaxLength);
    if (m_clientTimeoutMs > 0 && !m_closing)
        m_clientTimer.start(m_clientTimeoutMs);
}

void zqClientSession::setKeepAlive(const TcpKeepAlive::Settings& settings)
{
    if (settings == m_keepAlive)
        return;
    m_keepAlive = settings;
    if (m_adopted && !m_closing)
        applyKeepAlive();
}

void zqClientSession::applyKeepAlive()
{
    QString error;
    if (!TcpKeepAlive::apply(m_descriptor, m_keepAlive, &error))
        LogLine::warning("zqClientSession::applyKeepAlive")
            << m_id << "keep-alive not set:" << error << ", a peer that vanishes may go unnoticed";
}

void zqClientSession::setClientTimeout(int ms)
{
    m_clientTimeoutMs = qMax(ms, 0);
    if (m_clientTimeoutMs == 0) {
        m_clientTimer.stop();
        return;
    }
    connect(&m_clientTimer, SIGNAL(timeout()), this, SLOT(slotClientTimeout()), Qt::UniqueConnection);
    if (m_claimed && !m_closing)
        m_clientTimer.start(m_clientTimeoutMs);
}

void zqClientSession::slotClientTimeout()
{
    if (!m_claimed || m_closing || m_ending)
        return;
    LogLine::warning("zqClientSession::slotClientTimeout")
        << m_id << "sent nothing for" << m_clientTimeoutMs << "ms, more than client_timeout_ms"
        << ", connection closed";
    count(ServerStatistics::ClosedClientTimeout);
    Q_EMIT disconnected(m_id);
    closeSession();
}

void zqClientSession::slotClaimTimeout()
{
    if (m_claimed || m_closing)
        return;
    LogLine::warning("zqClientSession::slotClaimTimeout")
        << m_id << " claimed no client within " << m_claimTimer.interval()
        << " ms, connection closed";
    count(ServerStatistics::ClaimTimeouts);
    Q_EMIT disconnected(m_id);
    closeSession();
}

void zqClientSession::setLowDelay(bool on)
{
    m_lowDelay = on;
    if (m_adopted && !m_awaitingHello)
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, on ? 1 : 0);
}

void zqClientSession::sendMessage(ZQ_PROTOCOL_MESSAGE& message, const PlainJsonText* plain)
{
    // An ending connection takes nothing more.
    if (m_ending)
        return;
    const int before = m_gathered.size();
    appendFrame(m_gathered, message, plain);
    const qint64 frame = qint64(m_gathered.size() - before);
    m_offered += frame;
    if (frame > m_maxBacklog) {
        m_largeEnd = m_offered;
        m_largeSize = frame;
    }
    if (overBacklog()) {
        const qint64 waiting = queuedBytes() - frame;
        m_gathered.truncate(before);
        LogLine::warning("zqClientSession::sendMessage")
            << m_id << "does not read:" << waiting << "bytes wait unsent, more than max_client_backlog"
            << m_maxBacklog << ", connection closed";
        count(ServerStatistics::ClosedOverBacklog);
        endOverBacklog();
        return;
    }
    count(ServerStatistics::ControlMessagesOut);
    count(ServerStatistics::ControlBytesOut, frame);
    if (!m_gathering)
        writeGathered();
}

qint64 zqClientSession::queuedBytes() const
{
    return qint64(m_gathered.size()) + qint64(m_held.size())
        + (m_adopted && !m_awaitingHello ? TlsServerConfig::queuedBytes(m_socket) : 0);
}

bool zqClientSession::overBacklog() const
{
    const qint64 queued = queuedBytes();
    // The last large frame may wait whole beside the bound: a client that
    // reads gets it however large it is.
    const qint64 taken = m_offered - queued;
    const qint64 large = m_largeEnd > taken ? qMin(m_largeSize, m_largeEnd - taken) : 0;
    return queued - large > m_maxBacklog;
}

void zqClientSession::endOverBacklog()
{
    if (m_ending || m_closing)
        return;
    m_ending = true;
    m_gathered.clear();
    m_held.clear();
    QMetaObject::invokeMethod(this, "slotEndOverBacklog", Qt::QueuedConnection);
}

void zqClientSession::slotEndOverBacklog()
{
    if (m_closing)
        return;
    Q_EMIT disconnected(m_id);
    closeSession();
}

void zqClientSession::slotWriteHeld()
{
    // A block's worth, or the peer is keeping up.
    if (m_held.isEmpty() || m_closing
        || (m_held.size() < HeldBlock && TlsServerConfig::queuedBytes(m_socket) >= HeldBlock))
        return;
    const QByteArray held = m_held;
    m_held = QByteArray();
    m_socket->write(held);
}

void zqClientSession::slotOutputMoved()
{
    if (!m_claimed && !m_closing)
        updateReservation();
}

void zqClientSession::slotEncrypted()
{
    // The handshake is over; from here on only its frames and replies count.
    m_handshakeReserve = 0;
    if (!m_claimed && !m_closing)
        updateReservation();
}

void zqClientSession::writeGathered()
{
    if (m_gathered.isEmpty())
        return;
    // Before the handshake there is no socket to write to yet.
    if (m_awaitingHello) {
        if (!m_claimed && !m_closing)
            updateReservation();
        return;
    }
    // With nothing queued the bytes go straight to the kernel. A write
    // through the socket would switch its write notifier on and off again,
    // and Qt's GLib dispatcher adds and removes a notifier by walking lists
    // that hold every open connection: a cost per write that grows with
    // the number of clients. What the kernel does not take, and anything
    // after it, is queued in the socket as before, which also reports
    // errors as before.
    // Over TLS every byte has to go through the socket's encryption.
    qint64 sent = 0;
    if (!m_tls && m_adopted && !m_closing && m_held.isEmpty() && m_socket->bytesToWrite() == 0
        && m_socket->state() == QAbstractSocket::ConnectedState) {
#ifdef Q_OS_WIN
        const int n = ::send(SOCKET(m_socket->socketDescriptor()), m_gathered.constData(),
                             m_gathered.size(), 0);
#elif defined(MSG_NOSIGNAL)
        const ssize_t n = ::send(int(m_socket->socketDescriptor()), m_gathered.constData(),
                                 size_t(m_gathered.size()), MSG_NOSIGNAL);
#else
        const int n = 0;   // no send without SIGPIPE here: the socket writes it all
#endif
        if (n > 0)
            sent = qint64(n);
    }
    if (sent < m_gathered.size()) {
        // Behind what the socket already queues, each write would take a
        // block of its own there, a few times the size of a small reply:
        // they wait here until the socket moves on or they fill a block.
        if (!m_held.isEmpty() || (m_adopted && TlsServerConfig::queuedBytes(m_socket) > 0)) {
            m_held.append(m_gathered.constData() + sent, m_gathered.size() - int(sent));
            slotWriteHeld();
        } else {
            m_socket->write(m_gathered.constData() + sent, m_gathered.size() - sent);
        }
    }
    // The room stays for the next replies, unless a large burst made it big.
    if (m_gathered.capacity() > KeptGatherCapacity) {
        m_gathered = QByteArray();
    } else {
        m_gathered.reserve(m_gathered.capacity());   // marks it kept: no reallocation
        m_gathered.resize(0);
    }
    if (!m_claimed && !m_closing)
        updateReservation();
}

void zqClientSession::disconnect()
{
    // Reached again through the abort in closeSession(): one line per connection.
    if (!std::exchange(m_disconnectLogged, true))
        LogLine::debug("zqClientSession::disconnect") << m_id << " Disconnected";
    Q_EMIT disconnected(m_id);
    closeSession();
}

void zqClientSession::slotErrorHandle(QAbstractSocket::SocketError err)
{
    // A peer that closes its end is no failure: every client does it.
    if (err == QAbstractSocket::SslHandshakeFailedError) {
        LogLine::warning("zqClientSession::slotErrorHandle")
            << m_id << "TLS handshake with" << m_socket->peerAddress().toString()
            << "failed:" << m_socket->errorString() << ", connection closed";
        count(ServerStatistics::RefusedTlsHandshake);
    }
    else if (err == QAbstractSocket::RemoteHostClosedError)
        LogLine::debug("zqClientSession::slotErrorHandle")
            << "zqClientSession::slotErrorHandle: " << err;
    else if (err == QAbstractSocket::SocketTimeoutError) {
        // The keep-alive probes or the data sent went unanswered: the
        // peer's machine or the way to it is gone, without a word.
        LogLine::warning("zqClientSession::slotErrorHandle")
            << m_id << "peer" << m_socket->peerAddress().toString()
            << "stopped answering, connection closed";
        count(ServerStatistics::ClosedPeerUnresponsive);
    }
    else if (err == QAbstractSocket::SocketResourceError)
        LogLine::critical("zqClientSession::slotErrorHandle")
            << "zqClientSession::slotErrorHandle: " << err;
    else
        // Everything else on an established connection is the peer's doing
        // or the network's (a reset, a refused renegotiation, a corrupted
        // TLS record): worth a warning, never a critical, which a host run
        // with QT_FATAL_CRITICALS=1 would die of.
        LogLine::warning("zqClientSession::slotErrorHandle")
            << "zqClientSession::slotErrorHandle: " << err;
    Q_EMIT disconnected(m_id);
    closeSession();
}

void zqClientSession::closeSession()
{
    if (m_closing)
        return;
    m_closing = true;
    m_claimTimer.stop();
    m_clientTimer.stop();
    releaseReservation();
    m_handshakeReserve = 0;
    if (m_awaitingHello) {
        endAwaitingHello();
        discardPending(m_descriptor);
        closeNativeSocket(m_descriptor);
    }
    // Replies gathered but not yet written go where the abort below puts
    // those the socket still queues.
    m_gathered.clear();
    m_held.clear();
    if (m_socket->isOpen()) {
        m_socket->abort();
        m_socket->close();
    }
    connect(&m_closeTimer, SIGNAL(timeout()), this, SLOT(slotTimerClose()));
    m_closeTimer.start(SessionTimings::CloseDelay);
}

void zqClientSession::slotTimerClose()
{
    if (m_socket->state() != QAbstractSocket::ConnectedState) {
        m_closeTimer.stop();
        // The deletion is on its way: the thread's finished() need not queue
        // another. A call still queued when the session goes would have the
        // destructor search the thread's whole event queue for it, and when
        // a crowd closes at once that queue holds an event for each of them.
        QObject::disconnect(this, SIGNAL(finished()), this, SLOT(deleteLater()));
        // Only asked to end here; the destructor waits for it. The sessions
        // whose delay ends in one pass are deleted together at the next, so
        // their threads end side by side, and none of them makes the server's
        // thread wait while offline events of other connections are due.
        quit();
        deleteLater();
    }
}

void zqClientSession::forceDisconnect()
{
    if (m_awaitingHello) {
        Q_EMIT disconnected(m_id);
        closeSession();
    } else if (m_adopted)
        Q_EMIT m_socket->disconnected();
}
