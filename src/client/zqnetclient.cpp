#include "zqnetclient.h"
#include "zqnetclient_p.h"
#include "zqnetdownload.h"
#include "zqnetkeepalive.h"
#include "zqnetupload.h"
#include "protocol/secrettext.h"
#include "protocol/zqkey.h"
#include "protocol/zqmessage.h"
#include "protocol/zqvalue.h"

#include <QtCore/QSignalBlocker>

#include <limits>

#if QT_CONFIG(ssl)
#  include <QtNetwork/QSslSocket>
#endif

// setMaxFrameLength() clamps to ZqFrame::MaxLength, so a larger default would be a limit that no
// caller could set again.
static_assert(quint32(ZqNetClient::DefaultMaxFrameLength) == ZqFrame::MaxLength,
              "the client's default frame limit is the protocol's");

namespace {
// The largest download one QByteArray can hold.
constexpr qint64 MaxDownloadSize = std::numeric_limits<int>::max() - 1024;

// Why the TLS handshake of a TCP connection that was up failed, as far as
// the client can tell.
QString handshakeFailure(QTcpSocket* socket, QAbstractSocket::SocketError err)
{
    const QString reason = socket->errorString();
    if (err == QAbstractSocket::RemoteHostClosedError)
        return QStringLiteral("the server closed the connection during the TLS handshake (it may not speak "
                              "TLS): %1").arg(reason);
#if QT_CONFIG(ssl)
    const auto* tls = qobject_cast<const QSslSocket*>(socket);
    if (tls && err == QAbstractSocket::SslHandshakeFailedError && tls->peerCertificate().isNull()
        && tls->sslHandshakeErrors().isEmpty())
        return QStringLiteral("the server's answer is not a TLS handshake (it does not seem to speak TLS): %1")
            .arg(reason);
#endif
    return reason;
}

// A TLS record (an alert or a handshake, version 3.x) where a frame should
// begin: a frame begins with the markers 77 and 88.
bool looksLikeTls(const QByteArray& bytes)
{
    return bytes.size() >= 2 && (bytes.at(0) == 0x15 || bytes.at(0) == 0x16) && bytes.at(1) == 0x03;
}

// Dual-stack sockets report IPv4 peers as IPv6 addresses with a ::ffff: prefix. toIPv4Address()
// recognises these as well as plain IPv4, so both come out in dotted form; other addresses keep
// their own notation.
QString addressText(const QHostAddress& address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}
}

// ---- Public interface -----------------------------------------------------

ZqNetClient::ZqNetClient(QObject* parent)
    : QObject(parent)
    , d(new ZqNetClientPrivate(this))
{
}

ZqNetClient::~ZqNetClient()
{
    // The socket reports its own end while it is destroyed, and transfers
    // still under way are children that the QObject destructor would delete
    // only after the private part is gone; nothing of this half-destroyed
    // client may react to either.
    QObject::disconnect(d->m_socket.get(), nullptr, this, nullptr);
    d->m_socket->abort();
    delete d->m_upload;
    d->m_upload = nullptr;
    qDeleteAll(d->m_downloads);
    d->m_downloads.clear();
}

// A running control connection is not touched: the name is read at the next connectToHost(). It is
// also passed to setTls() of each transfer, so transfers started after a change already get the
// new name.
void ZqNetClient::setHostname(const QString& hostname)
{
    if (d->m_hostname == hostname)
        return;
    d->m_hostname = hostname;
    Q_EMIT hostnameChanged(hostname);
}

QString ZqNetClient::hostname() const
{
    return d->m_hostname;
}

// Used for the control connection only, from the next connectToHost() on. Transfers use the port
// that the server names in its message.
void ZqNetClient::setPort(quint16 port)
{
    if (d->m_port == port)
        return;
    d->m_port = port;
    Q_EMIT portChanged(port);
}

quint16 ZqNetClient::port() const
{
    return d->m_port;
}

// Goes into each heartbeat and identify message sent from now on; an empty secret leaves the key
// out of them. There is no change signal, and hasClientSecret() tells only whether one is set.
void ZqNetClient::setClientSecret(const QString& secret)
{
    d->m_clientSecret = secret;
}

bool ZqNetClient::hasClientSecret() const
{
    return !d->m_clientSecret.isEmpty();
}

void ZqNetClient::setClientName(const QString& name)
{
    if (d->m_clientName == name)
        return;
    d->m_clientName = name;
    Q_EMIT clientNameChanged(name);
}

QString ZqNetClient::clientName() const
{
    return d->m_clientName;
}

// At least 1 ms, because a QTimer with interval 0 fires on every pass of the event loop. The
// interval also decides how long a connection must last before the reconnect delay falls back to
// its first value.
void ZqNetClient::setHeartbeatInterval(int ms)
{
    d->m_heartbeatInterval = qMax(1, ms);
    d->m_heartbeatTimer.setInterval(d->m_heartbeatInterval);
}

int ZqNetClient::heartbeatInterval() const
{
    return d->m_heartbeatInterval;
}

// Read once, when the socket comes up, so a change during a connection has no effect until the
// next one.
void ZqNetClient::setIdentifyOnConnect(bool on)
{
    d->m_identifyOnConnect = on;
}

bool ZqNetClient::identifyOnConnect() const
{
    return d->m_identifyOnConnect;
}

// Read in connectionLost() when a connection or an attempt ends. A wait that is already running is
// stopped by connectToHost(), disconnectFromHost() or abort(), not by this flag.
void ZqNetClient::setAutoReconnect(bool on)
{
    d->m_autoReconnect = on;
}

bool ZqNetClient::autoReconnect() const
{
    return d->m_autoReconnect;
}

// The maximum is never below the initial delay: with 5000 and 100 both become 5000, and every wait
// is 5 seconds. The doubling starts over from the new initial delay, while a wait already running
// keeps its length.
void ZqNetClient::setReconnectDelays(int initialDelayMs, int maxDelayMs)
{
    d->m_reconnectDelay = qMax(1, initialDelayMs);
    d->m_maxReconnectDelay = qMax(d->m_reconnectDelay, maxDelayMs);
    d->m_nextReconnectDelay = d->m_reconnectDelay;
}

// The value is kept beside the parser because connectToHost() replaces the parser and has to set
// the limit again.
void ZqNetClient::setMaxFrameLength(quint32 bytes)
{
    d->m_maxFrameLength = qMin(bytes, ZqFrame::MaxLength);
    d->m_parser.setMaxLength(d->m_maxFrameLength);
}

quint32 ZqNetClient::maxFrameLength() const
{
    return d->m_maxFrameLength;
}

void ZqNetClient::setMaxBodyMemory(qint64 bytes)
{
    d->m_maxBodyMemory = bytes;
    d->m_parser.setMaxDecodedBytes(bytes);
}

qint64 ZqNetClient::maxBodyMemory() const
{
    return d->m_maxBodyMemory;
}

void ZqNetClient::setDataTimeout(int ms)
{
    d->m_dataTimeout = ms;
}

// The timer itself stores the value, and onRequestTimeout() reads it back for its message. If a
// request is waiting, QTimer starts the wait again with the new interval.
void ZqNetClient::setRequestTimeout(int ms)
{
    d->m_requestTimer.setInterval(ms);
}

ZqNetClient::State ZqNetClient::state() const
{
    return d->m_state;
}

ZqNetClient::Error ZqNetClient::error() const
{
    return d->m_error;
}

QString ZqNetClient::errorString() const
{
    QString text;
    switch (d->m_error) {
    case NoError:
        return QString();
    case HostNotFoundError:
        text = QStringLiteral("host not found");
        break;
    case ConnectionRefusedError:
        text = QStringLiteral("connection refused");
        break;
    case RemoteHostClosedError:
        text = QStringLiteral("the server closed the connection");
        break;
    case SocketError:
        text = QStringLiteral("control connection failed");
        break;
    case ProtocolError:
        text = QStringLiteral("protocol error");
        break;
    case UploadError:
        text = QStringLiteral("upload failed");
        break;
    case DownloadError:
        text = QStringLiteral("download failed");
        break;
    case TlsError:
        text = QStringLiteral("TLS failed");
        break;
    case ServerTimeoutError:
        text = QStringLiteral("the server stopped answering");
        break;
    }
    return d->m_errorDetail.isEmpty() ? text : text + QStringLiteral(": ") + d->m_errorDetail;
}

void ZqNetClient::setKeepAlive(const KeepAlive& keepAlive)
{
    d->m_keepAlive = keepAlive;
}

ZqNetClient::KeepAlive ZqNetClient::keepAlive() const
{
    return d->m_keepAlive;
}

void ZqNetClient::setTlsHandshakeTimeout(int ms)
{
    d->m_handshakeTimer.setInterval(qMax(1, ms));
}

int ZqNetClient::tlsHandshakeTimeout() const
{
    return d->m_handshakeTimer.interval();
}

// The kind of socket is chosen in makeSocket() during connectToHost(), so a live control
// connection stays as it is. Transfers are given the settings as they stand when they are created.
void ZqNetClient::setTlsEnabled(bool on)
{
    d->m_tls.enabled = on;
}

bool ZqNetClient::isTlsEnabled() const
{
    return d->m_tls.enabled;
}

void ZqNetClient::setCaFile(const QString& path)
{
    d->m_tls.caFile = path;
}

QString ZqNetClient::caFile() const
{
    return d->m_tls.caFile;
}

void ZqNetClient::setTlsInsecure(bool on)
{
    d->m_tls.insecure = on;
}

bool ZqNetClient::isTlsInsecure() const
{
    return d->m_tls.insecure;
}

bool ZqNetClient::supportsTls()
{
    return ZqNetTls::isAvailable();
}

QHostAddress ZqNetClient::localAddress() const
{
    return d->m_socket->localAddress();
}

QHostAddress ZqNetClient::peerAddress() const
{
    return d->m_socket->peerAddress();
}

// Called once for each valid offer, before downloadStarted(), with the offer's body and size.
// Without a target no device is set, and the data is delivered through downloadFinished().
void ZqNetClient::setDownloadTarget(const DownloadTarget& target)
{
    d->m_downloadTarget = target;
}

// Covers both phases: waiting for the server's answer, and the transfer itself. startUpload()
// moves from one to the other without emitting in between, so no slot sees a gap. requestUpload()
// relies on this to allow one upload at a time.
bool ZqNetClient::isUploading() const
{
    return d->m_uploadRequested || d->m_upload;
}

int ZqNetClient::downloadsInProgress() const
{
    return d->m_downloads.size();
}

void ZqNetClient::connectToHost()
{
    d->connectToHost();
}

void ZqNetClient::disconnectFromHost()
{
    d->disconnectFromHost();
}

void ZqNetClient::abort()
{
    d->abort();
}

// Refused until the state is Connected, which keeps application messages behind the opening
// heartbeat and identify.
bool ZqNetClient::sendMessage(const QJsonObject& body)
{
    return d->m_state == Connected && d->writeFrame(body);
}

bool ZqNetClient::sendHeartbeat()
{
    return d->sendHeartbeat();
}

bool ZqNetClient::sendIdentify()
{
    return d->sendIdentify();
}

bool ZqNetClient::upload(const QByteArray& data, const QJsonObject& extraBody)
{
    return d->upload(data, extraBody);
}

bool ZqNetClient::upload(QIODevice* device, qint64 size, const QJsonObject& extraBody)
{
    return d->upload(device, size, extraBody);
}

// ---- Control connection ---------------------------------------------------

ZqNetClientPrivate::ZqNetClientPrivate(ZqNetClient* q)
    : q(q)
{
    m_parser.setMaxLength(m_maxFrameLength);
    m_parser.setMaxDecodedBytes(m_maxBodyMemory);
    m_heartbeatTimer.setInterval(m_heartbeatInterval);
    m_reconnectTimer.setSingleShot(true);
    m_requestTimer.setSingleShot(true);
    m_requestTimer.setInterval(ZqNetClient::DefaultRequestTimeout);
    m_handshakeTimer.setSingleShot(true);
    m_handshakeTimer.setInterval(ZqNetClient::DefaultTlsHandshakeTimeout);

    makeSocket();
    QObject::connect(&m_heartbeatTimer, &QTimer::timeout, q, [this] { onHeartbeatTimer(); });
    QObject::connect(&m_reconnectTimer, &QTimer::timeout, q, [this] { onReconnectTimer(); });
    QObject::connect(&m_requestTimer, &QTimer::timeout, q, [this] { onRequestTimeout(); });
    QObject::connect(&m_handshakeTimer, &QTimer::timeout, q, [this] { onHandshakeTimeout(); });
}

ZqNetClientPrivate::~ZqNetClientPrivate() = default;

void ZqNetClientPrivate::makeSocket()
{
    // A handler of disconnected() or errorOccurred() may reconnect, and so
    // get here inside a signal of the old socket. The client is the context
    // of every connection: none outlives it.
    ZqNetTls::Handlers handlers;
    // Over TLS the handshake begins then; the connection is up once it is done.
    handlers.tcpConnected = [this] { onTcpConnected(); };
    handlers.up = [this] { onSocketConnected(); };
    handlers.disconnected = [this] { connectionLost(); };
    handlers.error = [this](QAbstractSocket::SocketError err) { onSocketError(err); };
    m_tls.renewSocket(&m_socket, q, handlers);
    QObject::connect(m_socket.get(), &QTcpSocket::readyRead, q, [this] { onReadyRead(); });
}

// The new state is stored before the signal, so a slot that calls state() sees it. Slots run
// inside this call and may connect or disconnect; callers must not assume that m_state still has
// the value they passed.
void ZqNetClientPrivate::setState(ZqNetClient::State state)
{
    if (m_state == state)
        return;
    m_state = state;
    Q_EMIT q->stateChanged(state);
}

// Unlike setState(), this emits even when the same error occurs again, so each failure is
// reported.
void ZqNetClientPrivate::setError(ZqNetClient::Error error, const QString& detail)
{
    m_error = error;
    m_errorDetail = detail;
    Q_EMIT q->errorOccurred(error);
}

void ZqNetClientPrivate::connectToHost()
{
    m_userDisconnect = false;
    m_reconnectTimer.stop();
    if (m_state != ZqNetClient::Disconnected)
        return;
    m_parser = ProtocolParser();
    m_parser.setMaxLength(m_maxFrameLength);
    m_parser.setMaxDecodedBytes(m_maxBodyMemory);
    QString tlsError;
    if (!m_tls.prepare(&tlsError)) {
        setError(ZqNetClient::TlsError, tlsError);
        return;
    }
    // The socket of the last connection may be of the other kind.
    if (m_socket->state() == QAbstractSocket::UnconnectedState)
        makeSocket();
    setState(ZqNetClient::Connecting);
    m_tls.connectSocket(m_socket.get(), m_hostname, m_port, m_hostname);
}

// Closes gently when the socket is connected, which lets data already written go out first; the
// state then changes when the socket reports its end. An attempt still under way is aborted.
void ZqNetClientPrivate::disconnectFromHost()
{
    m_userDisconnect = true;
    m_reconnectTimer.stop();
    if (m_state == ZqNetClient::Disconnected)
        return;
    if (m_socket->state() == QAbstractSocket::ConnectedState)
        m_socket->disconnectFromHost();   // reports through disconnected()
    else
        m_socket->abort();
    // Aborting an attempt that never connected emits no disconnected(), so the end is handled
    // here. If the signal did arrive, connectionLost() has already run and this second call
    // returns at once.
    if (m_socket->state() == QAbstractSocket::UnconnectedState)
        connectionLost();
}

// Drops unsent data and finishes before returning, where disconnectFromHost() may still wait for
// the socket.
void ZqNetClientPrivate::abort()
{
    m_userDisconnect = true;
    m_reconnectTimer.stop();
    if (m_state == ZqNetClient::Disconnected)
        return;
    m_socket->abort();
    connectionLost();
}

void ZqNetClientPrivate::onTcpConnected()
{
    m_nothingReceived = true;
    QString error;
    // Once per client: a system that lacks an option lacks it every time.
    if (!ZqNetKeepAlive::apply(m_socket.get(), m_keepAlive, &error) && !m_keepAliveWarned) {
        m_keepAliveWarned = true;
        QMessageLogger().warning().noquote()
            << QStringLiteral("ZqNetClient: could not set TCP keep-alive on the control connection: %1").arg(error);
    }
    if (ZqNetTls::isTls(m_socket.get()))
        m_handshakeTimer.start();
}

void ZqNetClientPrivate::dropAttempt()
{
    m_handshakeTimer.stop();
    // The attempt's failure is reported by the caller, not by the
    // disconnected() of the abort.
    const QSignalBlocker blocker(m_socket.get());
    m_socket->abort();
}

void ZqNetClientPrivate::onHandshakeTimeout()
{
    if (m_state != ZqNetClient::Connecting)
        return;
    dropAttempt();
    connectionLost(ZqNetClient::TlsError,
                   QStringLiteral("the server took the connection but did not answer the TLS handshake "
                                  "within %1 ms: it does not seem to speak TLS")
                       .arg(m_handshakeTimer.interval()));
}

void ZqNetClientPrivate::onSocketConnected()
{
    m_handshakeTimer.stop();
    ++m_connectionSerial;
    m_stableConnection = false;
    m_error = ZqNetClient::NoError;
    m_errorDetail.clear();
    // The heartbeat goes first so that nothing a handler of connected() sends
    // can reach the server before the client has named itself.
    sendHeartbeat();
    if (m_identifyOnConnect)
        sendIdentify();
    m_heartbeatTimer.start(m_heartbeatInterval);
    setState(ZqNetClient::Connected);
    Q_EMIT q->connected();
}

void ZqNetClientPrivate::onSocketError(QAbstractSocket::SocketError err)
{
    if (m_userDisconnect && err == QAbstractSocket::RemoteHostClosedError)
        return;
    ZqNetClient::Error error = ZqNetClient::SocketError;
    switch (err) {
    case QAbstractSocket::HostNotFoundError:
        error = ZqNetClient::HostNotFoundError;
        break;
    case QAbstractSocket::ConnectionRefusedError:
        error = ZqNetClient::ConnectionRefusedError;
        break;
    case QAbstractSocket::RemoteHostClosedError:
        error = ZqNetClient::RemoteHostClosedError;
        break;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        error = ZqNetClient::TlsError;
        break;
    default:
        break;
    }
    QString detail = m_socket->errorString();
    if (m_state == ZqNetClient::Connected && ZqNetKeepAlive::isTimeout(m_socket.get(), int(err))) {
        error = ZqNetClient::ServerTimeoutError;
    } else if (m_state == ZqNetClient::Connecting && ZqNetTls::isTls(m_socket.get())
               && m_socket->state() != QAbstractSocket::UnconnectedState) {
        // The TCP connection is up and the handshake failed.
        error = ZqNetClient::TlsError;
        detail = handshakeFailure(m_socket.get(), err);
    }
    // A connection attempt that failed is over at once: a handshake that
    // failed leaves the TCP connection to close later, and without a
    // connection there is nothing to report that close.
    if (m_state == ZqNetClient::Connecting) {
        dropAttempt();
        connectionLost(error, detail);
        return;
    }
    // A connection that was up reports disconnected() next.
    setError(error, detail);
    if (m_socket->state() == QAbstractSocket::UnconnectedState)
        connectionLost();
}

// Ends a connection or an attempt exactly once: the socket's signals and the explicit calls may
// both lead here, and the state check stops the later one. The optional error is reported after
// the state change and disconnected(), but before a reconnect is scheduled.
void ZqNetClientPrivate::connectionLost(ZqNetClient::Error error, const QString& detail)
{
    if (m_state == ZqNetClient::Disconnected)
        return;
    const bool wasConnected = m_state == ZqNetClient::Connected;
    ++m_connectionSerial;
    m_heartbeatTimer.stop();
    // Only a request without an answer is given up. Transfers already started have their own
    // connections and are left running.
    if (m_uploadRequested) {
        dropUpload();
        setError(ZqNetClient::UploadError,
                 QStringLiteral("the connection ended before the upload was answered"));
    }
    setState(ZqNetClient::Disconnected);
    if (wasConnected)
        Q_EMIT q->disconnected();
    if (error != ZqNetClient::NoError)
        setError(error, detail);

    // A handler may have reconnected or given up in the meantime.
    if (!m_autoReconnect || m_userDisconnect || m_state != ZqNetClient::Disconnected
        || m_reconnectTimer.isActive())
        return;
    if (m_stableConnection)
        m_nextReconnectDelay = m_reconnectDelay;
    const int delay = m_nextReconnectDelay;
    // Doubles up to the maximum: with 1000 and 5000 the waits are 1000, 2000, 4000, 5000 and 5000
    // ms. The product is formed in 64 bits because doubling a large int delay could overflow
    // before qMin() limits it.
    m_nextReconnectDelay = int(qMin<qint64>(qint64(delay) * 2, m_maxReconnectDelay));
    m_stableConnection = false;
    m_reconnectTimer.start(delay);
    Q_EMIT q->reconnectScheduled(delay);
}

void ZqNetClientPrivate::onReconnectTimer()
{
    // The flag must be tested here, since connectToHost() clears it and would turn a requested
    // disconnect back into a connection.
    if (m_state == ZqNetClient::Disconnected && !m_userDisconnect)
        connectToHost();
}

void ZqNetClientPrivate::onHeartbeatTimer()
{
    // A connection that has lived a whole interval counts as working again.
    m_stableConnection = true;
    // A drop after this point waits the initial delay again instead of the doubled one.
    m_nextReconnectDelay = m_reconnectDelay;
    sendHeartbeat();
}

void ZqNetClientPrivate::onReadyRead()
{
    const quint64 serial = m_connectionSerial;
    // What the socket has buffered is all there is to read. readAll() would
    // size its result for a 16 KiB chunk and then grow it to look for more:
    // a 16 KiB copy per read, however few bytes arrived.
    const QByteArray bytes = m_socket->read(m_socket->bytesAvailable());
    if (m_nothingReceived && !bytes.isEmpty()) {
        m_nothingReceived = false;
        if (!ZqNetTls::isTls(m_socket.get()) && looksLikeTls(bytes)) {
            setError(ZqNetClient::TlsError,
                     QStringLiteral("the server speaks TLS: it answered with a TLS record where a frame was "
                                    "due, and this connection is plain"));
            if (serial != m_connectionSerial)
                return;
            m_socket->abort();
            connectionLost();
            return;
        }
    }
    m_parser.appendData(bytes);
    while (!m_parser.isEmpty()) {
        const QJsonObject body = m_parser.first()->body;
        m_parser.removeFirst();
        handleMessage(body);
        if (serial != m_connectionSerial || m_state != ZqNetClient::Connected)
            return;
    }
    if (m_parser.isRefused()) {
        setError(ZqNetClient::ProtocolError,
                 QStringLiteral("the server sent an invalid frame (bad header, a length above %1 "
                                "bytes, a body whose parsed form would exceed %2 bytes, or a "
                                "body that is not JSON)")
                     .arg(m_maxFrameLength)
                     .arg(m_maxBodyMemory));
        if (serial != m_connectionSerial)
            return;
        m_socket->abort();
        connectionLost();
    }
}

// Checks the socket and not m_state, because the opening heartbeat is written while the state is
// still Connecting. True means that the socket took the whole frame, not that the server has
// received it.
bool ZqNetClientPrivate::writeFrame(const QJsonObject& body)
{
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return false;
    ZQ_PROTOCOL_MESSAGE message;
    message.body = body;
    QByteArray frame;
    frame.reserve(256);
    appendFrame(frame, message);
    return m_socket->write(frame) == frame.size();
}

bool ZqNetClientPrivate::sendHeartbeat()
{
    QJsonObject body = ZqMessage::heartbeat(m_clientName, addressText(m_socket->localAddress()),
                                            addressText(m_socket->peerAddress()));
    if (!m_clientSecret.isEmpty())
        body.insert(ZqKey::ClientSecret, m_clientSecret);
    return writeFrame(body);
}

bool ZqNetClientPrivate::sendIdentify()
{
    QJsonObject body = ZqMessage::identify(m_clientName);
    if (!m_clientSecret.isEmpty())
        body.insert(ZqKey::ClientSecret, m_clientSecret);
    return writeFrame(body);
}

// A missing ticket is valid and gives true with an empty result. A ticket that is present but not
// a string, or not in ticket form, gives false, also with an empty result. Callers must therefore
// check the return value, not whether the ticket is empty.
bool ZqNetClientPrivate::readTicket(const QJsonObject& body, QByteArray* ticket)
{
    ticket->clear();
    const auto it = body.constFind(ZqKey::DataTicket);
    if (it == body.constEnd())
        return true;
    const QByteArray text = it->toString().toLatin1();
    if (!it->isString() || !SecretText::isTicket(text))
        return false;
    *ticket = text;
    return true;
}

// Offers are recognised by three keys together. Accept and refuse answers count only while a
// request is pending; a late one, after a timeout for instance, goes to messageReceived() like any
// other message.
void ZqNetClientPrivate::handleMessage(const QJsonObject& body)
{
    if (body.contains(ZqKey::RequestDataSending) && body.contains(ZqKey::ServerPort)
        && body.contains(ZqKey::DataSize)) {
        handleOffer(body);
        return;
    }
    if (m_uploadRequested && body.contains(ZqKey::AcceptDataSending)) {
        bool ok = false;
        // The range has to fit the quint16 cast below: 70000 would otherwise turn into port 4464.
        const qint64 port = ZqValue::wholeNumber(body.value(ZqKey::ServerPort), 1, 65535, &ok);
        QByteArray ticket;
        if (!ok || !readTicket(body, &ticket)) {
            dropUpload();
            setError(ZqNetClient::UploadError,
                     ok ? QStringLiteral("the server accepted the upload with an invalid data ticket")
                        : QStringLiteral("the server accepted the upload without a valid port"));
            return;
        }
        startUpload(quint16(port), ticket);
        return;
    }
    if (m_uploadRequested && body.contains(ZqKey::RefuseDataRequest)) {
        // Dropped before the signal, so a slot may request another upload at once.
        dropUpload();
        Q_EMIT q->uploadRefused(body.value(ZqKey::RefuseReason).toString());
        return;
    }
    Q_EMIT q->messageReceived(body);
}

// ---- Uploads ------------------------------------------------------------

bool ZqNetClientPrivate::requestUpload(qint64 size, const QJsonObject& extraBody)
{
    // A size of 0 is allowed. Nothing is sent or changed when one of these checks fails.
    if (m_state != ZqNetClient::Connected || q->isUploading() || size < 0
        || size > ZqNetClient::MaxUploadSize)
        return false;
    if (!writeFrame(ZqMessage::uploadRequest(m_clientName, size, extraBody)))
        return false;
    // Marked as pending only once the request is written, so a failed write leaves nothing to
    // undo.
    m_uploadRequested = true;
    m_uploadSize = size;
    m_requestTimer.start();
    return true;
}

bool ZqNetClientPrivate::upload(const QByteArray& data, const QJsonObject& extraBody)
{
    if (!requestUpload(qint64(data.size()), extraBody))
        return false;
    // Storing the data after the request is sent is in time, because the answer is read later
    // through the event loop. A refused call leaves the data of a pending upload untouched.
    m_uploadData = data;
    m_uploadDevice = nullptr;
    return true;
}

bool ZqNetClientPrivate::upload(QIODevice* device, qint64 size, const QJsonObject& extraBody)
{
    // The device is tested first, so no request goes out for one that cannot be read. The client
    // never deletes the device; it must stay usable until the upload has ended.
    if (!device || !device->isReadable() || !requestUpload(size, extraBody))
        return false;
    m_uploadData = QByteArray();
    m_uploadDevice = device;
    return true;
}

// Forgets a request that has not become a transfer; m_upload is not touched. Nothing is emitted,
// so the caller reports the reason afterwards.
void ZqNetClientPrivate::dropUpload()
{
    m_uploadRequested = false;
    m_uploadData = QByteArray();
    m_uploadDevice = nullptr;
    m_requestTimer.stop();
}

void ZqNetClientPrivate::startUpload(quint16 port, const QByteArray& ticket)
{
    m_uploadRequested = false;
    m_requestTimer.stop();
    // A set device takes precedence; without one the stored bytes are sent.
    m_upload = m_uploadDevice
        ? new ZqNetUpload(m_uploadDevice, m_uploadSize, m_dataTimeout, q)
        : new ZqNetUpload(m_uploadData, m_dataTimeout, q);
    m_upload->setTls(m_tls, m_hostname);
    m_uploadData = QByteArray();
    m_uploadDevice = nullptr;
    m_upload->setTicket(ticket);
    QObject::connect(m_upload, &ZqNetUpload::progress, q, &ZqNetClient::uploadProgress);
    QObject::connect(m_upload, &ZqNetUpload::finished, q, [this](qint64 size) { onUploadFinished(size); });
    QObject::connect(m_upload, &ZqNetUpload::failed, q,
                     [this](const QString& reason) { onUploadFailed(reason); });
    // Data connections are taken only from the control connection's address.
    const QHostAddress host = m_socket->peerAddress();
    // The host is read before this signal because a slot may disconnect, which clears the socket's
    // peer address. The slot may also lead to the end of the upload, hence the check of m_upload
    // before the start.
    Q_EMIT q->uploadAccepted(port);
    if (m_upload)
        m_upload->start(host, port);
}

// Only the request is given up; the control connection stays open.
void ZqNetClientPrivate::onRequestTimeout()
{
    if (!m_uploadRequested)
        return;
    dropUpload();
    setError(ZqNetClient::UploadError,
             QStringLiteral("the server did not answer the upload request within %1 ms")
                 .arg(m_requestTimer.interval()));
}

void ZqNetClientPrivate::onUploadFinished(qint64 size)
{
    // Cleared before the signal, so a slot can start the next upload. deleteLater() is needed
    // because this runs inside a signal of the object itself.
    if (m_upload) {
        m_upload->deleteLater();
        m_upload = nullptr;
    }
    Q_EMIT q->uploadFinished(size);
}

void ZqNetClientPrivate::onUploadFailed(const QString& reason)
{
    if (m_upload) {
        m_upload->deleteLater();
        m_upload = nullptr;
    }
    setError(ZqNetClient::UploadError, reason);
}

// ---- Downloads ----------------------------------------------------------

void ZqNetClientPrivate::handleOffer(const QJsonObject& offer)
{
    // The ticket is this connection's business only: the application gets
    // the offer without it.
    QJsonObject body = offer;
    // Only this copy is changed; the ticket is still read from the original offer below.
    body.remove(ZqKey::DataTicket);
    bool portOk = false;
    bool sizeOk = false;
    const qint64 port = ZqValue::wholeNumber(body.value(ZqKey::ServerPort), 1, 65535, &portOk);
    // An offer of 0 bytes is accepted. The upper limit keeps the size within what a QByteArray can
    // index, and applies even if the data goes to a device.
    const qint64 size = ZqValue::wholeNumber(body.value(ZqKey::DataSize), 0, MaxDownloadSize, &sizeOk);
    if (!portOk || !sizeOk) {
        // No download exists yet, so only errorOccurred() tells of a bad offer, without
        // downloadFailed().
        setError(ZqNetClient::DownloadError,
                 QStringLiteral("the server offered data with an invalid port or size"));
        return;
    }
    QByteArray ticket;
    if (!readTicket(offer, &ticket)) {
        setError(ZqNetClient::DownloadError,
                 QStringLiteral("the server offered data with an invalid data ticket"));
        return;
    }
    auto* download = new ZqNetDownload(body, size, m_dataTimeout, q);
    download->setTicket(ticket);
    download->setTls(m_tls, m_hostname);
    QObject::connect(download, &ZqNetDownload::progress, q, &ZqNetClient::downloadProgress);
    QObject::connect(download, &ZqNetDownload::finished, q,
                     [this](ZqNetDownload* done) { onDownloadFinished(done); });
    QObject::connect(download, &ZqNetDownload::failed, q,
                     [this](ZqNetDownload* failed, const QString& reason) {
                         onDownloadFailed(failed, reason);
                     });
    // Listed before the target is called and downloadStarted() is emitted, so
    // downloadsInProgress() already counts it there.
    m_downloads.append(download);
    if (m_downloadTarget)
        download->setDevice(m_downloadTarget(body, size));
    // Read before the signal for the same reason as in startUpload(): a slot may close the control
    // connection.
    const QHostAddress host = m_socket->peerAddress();
    Q_EMIT q->downloadStarted(body);
    download->start(host, quint16(port));
}

// Reports through one of two signals: downloadWritten() with the byte count if a device was set,
// otherwise downloadFinished() with the data. The download is off the list by then, and can still
// be read because deleteLater() waits for the event loop.
void ZqNetClientPrivate::onDownloadFinished(ZqNetDownload* download)
{
    m_downloads.removeOne(download);
    const QJsonObject body = download->body();
    download->deleteLater();
    if (QIODevice* device = download->device()) {
        Q_EMIT q->downloadWritten(body, download->received(), device);
        return;
    }
    const QByteArray data = download->takeData();
    Q_EMIT q->downloadFinished(body, data);
}

void ZqNetClientPrivate::onDownloadFailed(ZqNetDownload* download, const QString& reason)
{
    m_downloads.removeOne(download);
    download->deleteLater();
    // The device is handed back so that the application can deal with what was partly written; it
    // is not closed or deleted here. This signal names the download concerned, and the general
    // error follows.
    Q_EMIT q->downloadFailed(download->body(), download->device());
    setError(ZqNetClient::DownloadError, reason);
}
