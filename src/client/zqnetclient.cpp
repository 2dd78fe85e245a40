#include "zqnetclient.h"
#include "zqnetdownload.h"
#include "zqnetupload.h"
#include "protocol/zqkey.h"
#include "protocol/zqmessage.h"
#include "protocol/zqvalue.h"

#include <limits>

namespace {
// The largest offer one QByteArray can hold.
constexpr qint64 MaxOfferSize = std::numeric_limits<int>::max() - 1024;

QString addressText(const QHostAddress& address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}
}

ZqNetClient::ZqNetClient(QObject* parent)
    : QObject(parent)
{
    m_parser.setMaxLength(m_maxFrameLength);
    m_heartbeatTimer.setInterval(m_heartbeatInterval);
    m_reconnectTimer.setSingleShot(true);
    m_requestTimer.setSingleShot(true);
    m_requestTimer.setInterval(DefaultRequestTimeout);

    connect(&m_socket, SIGNAL(connected()), this, SLOT(slotSocketConnected()));
    connect(&m_socket, SIGNAL(disconnected()), this, SLOT(slotSocketDisconnected()));
    connect(&m_socket, SIGNAL(error(QAbstractSocket::SocketError)),
            this, SLOT(slotSocketError(QAbstractSocket::SocketError)));
    connect(&m_socket, SIGNAL(readyRead()), this, SLOT(slotReadyRead()));
    connect(&m_heartbeatTimer, SIGNAL(timeout()), this, SLOT(slotHeartbeatTimer()));
    connect(&m_reconnectTimer, SIGNAL(timeout()), this, SLOT(slotReconnectTimer()));
    connect(&m_requestTimer, SIGNAL(timeout()), this, SLOT(slotRequestTimeout()));
}

ZqNetClient::~ZqNetClient()
{
    // The socket reports its own end while it is destroyed; nothing of this
    // half-destroyed client may react to that.
    QObject::disconnect(&m_socket, nullptr, this, nullptr);
    m_socket.abort();
}

void ZqNetClient::setHeartbeatInterval(int ms)
{
    m_heartbeatInterval = qMax(1, ms);
    m_heartbeatTimer.setInterval(m_heartbeatInterval);
}

void ZqNetClient::setReconnectDelays(int initialDelayMs, int maxDelayMs)
{
    m_reconnectDelay = qMax(1, initialDelayMs);
    m_maxReconnectDelay = qMax(m_reconnectDelay, maxDelayMs);
    m_nextReconnectDelay = m_reconnectDelay;
}

void ZqNetClient::setMaxFrameLength(quint32 bytes)
{
    m_maxFrameLength = qMin(bytes, ZqFrame::MaxLength);
    m_parser.setMaxLength(m_maxFrameLength);
}

QString ZqNetClient::errorString() const
{
    QString text;
    switch (m_error) {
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
    }
    return m_errorDetail.isEmpty() ? text : text + QStringLiteral(": ") + m_errorDetail;
}

void ZqNetClient::setState(State state)
{
    if (m_state == state)
        return;
    m_state = state;
    Q_EMIT stateChanged(state);
}

void ZqNetClient::setError(Error error, const QString& detail)
{
    m_error = error;
    m_errorDetail = detail;
    Q_EMIT errorOccurred(error);
}

// ---- Control connection ---------------------------------------------------

void ZqNetClient::connectToServer()
{
    m_userDisconnect = false;
    m_reconnectTimer.stop();
    if (m_state != Disconnected)
        return;
    m_parser = ProtocolParser();
    m_parser.setMaxLength(m_maxFrameLength);
    setState(Connecting);
    m_socket.connectToHost(m_hostname, m_port);
}

void ZqNetClient::disconnectFromServer()
{
    m_userDisconnect = true;
    m_reconnectTimer.stop();
    if (m_state == Disconnected)
        return;
    if (m_socket.state() == QAbstractSocket::ConnectedState)
        m_socket.disconnectFromHost();   // reports through slotSocketDisconnected
    else
        m_socket.abort();
    if (m_socket.state() == QAbstractSocket::UnconnectedState)
        connectionLost();
}

void ZqNetClient::slotSocketConnected()
{
    ++m_connectionSerial;
    m_stableConnection = false;
    m_error = NoError;
    m_errorDetail.clear();
    // The heartbeat goes first so that nothing a handler of connected() sends
    // can reach the server before the client has named itself.
    sendHeartbeat();
    if (m_identifyOnConnect)
        sendIdentify();
    m_heartbeatTimer.start(m_heartbeatInterval);
    setState(Connected);
    Q_EMIT connected();
}

void ZqNetClient::slotSocketDisconnected()
{
    connectionLost();
}

void ZqNetClient::slotSocketError(QAbstractSocket::SocketError err)
{
    if (m_userDisconnect && err == QAbstractSocket::RemoteHostClosedError)
        return;
    Error error = SocketError;
    switch (err) {
    case QAbstractSocket::HostNotFoundError:
        error = HostNotFoundError;
        break;
    case QAbstractSocket::ConnectionRefusedError:
        error = ConnectionRefusedError;
        break;
    case QAbstractSocket::RemoteHostClosedError:
        error = RemoteHostClosedError;
        break;
    default:
        break;
    }
    // A connection attempt that failed is over before it is reported, as with
    // QAbstractSocket; a connection that was up reports disconnected() next.
    if (m_socket.state() == QAbstractSocket::UnconnectedState && m_state == Connecting) {
        connectionLost(error, m_socket.errorString());
        return;
    }
    setError(error, m_socket.errorString());
    if (m_socket.state() == QAbstractSocket::UnconnectedState)
        connectionLost();
}

void ZqNetClient::connectionLost(Error error, const QString& detail)
{
    if (m_state == Disconnected)
        return;
    const bool wasConnected = m_state == Connected;
    ++m_connectionSerial;
    m_heartbeatTimer.stop();
    if (m_uploadRequested) {
        dropUpload();
        setError(UploadError, QStringLiteral("the connection ended before the upload was answered"));
    }
    setState(Disconnected);
    if (wasConnected)
        Q_EMIT disconnected();
    if (error != NoError)
        setError(error, detail);

    // A handler may have reconnected or given up in the meantime.
    if (!m_autoReconnect || m_userDisconnect || m_state != Disconnected
        || m_reconnectTimer.isActive())
        return;
    if (m_stableConnection)
        m_nextReconnectDelay = m_reconnectDelay;
    const int delay = m_nextReconnectDelay;
    m_nextReconnectDelay = int(qMin<qint64>(qint64(delay) * 2, m_maxReconnectDelay));
    m_stableConnection = false;
    m_reconnectTimer.start(delay);
    Q_EMIT reconnectScheduled(delay);
}

void ZqNetClient::slotReconnectTimer()
{
    if (m_state == Disconnected && !m_userDisconnect)
        connectToServer();
}

void ZqNetClient::slotHeartbeatTimer()
{
    // A connection that has lived a whole interval counts as working again.
    m_stableConnection = true;
    m_nextReconnectDelay = m_reconnectDelay;
    sendHeartbeat();
}

void ZqNetClient::slotReadyRead()
{
    const quint64 serial = m_connectionSerial;
    m_parser.appendData(m_socket.readAll());
    while (!m_parser.isEmpty()) {
        const QJsonObject body = m_parser.first()->body;
        m_parser.removeFirst();
        handleMessage(body);
        if (serial != m_connectionSerial || m_state != Connected)
            return;
    }
    if (m_parser.isRefused()) {
        setError(ProtocolError,
                 QStringLiteral("the server sent an invalid frame (bad header, a length above %1 "
                                "bytes, or a body that is not JSON)").arg(m_maxFrameLength));
        if (serial != m_connectionSerial)
            return;
        m_socket.abort();
        connectionLost();
    }
}

bool ZqNetClient::writeFrame(const QJsonObject& body)
{
    if (m_socket.state() != QAbstractSocket::ConnectedState)
        return false;
    ZQ_PROTOCOL_MESSAGE message;
    message.body = body;
    const QSharedPointer<QByteArray> frame = packMessage(message);
    return m_socket.write(*frame) == frame->size();
}

bool ZqNetClient::sendMessage(const QJsonObject& body)
{
    return m_state == Connected && writeFrame(body);
}

bool ZqNetClient::sendHeartbeat()
{
    return writeFrame(ZqMessage::heartbeat(m_clientName, addressText(m_socket.localAddress()),
                                           addressText(m_socket.peerAddress())));
}

bool ZqNetClient::sendIdentify()
{
    return writeFrame(ZqMessage::identify(m_clientName));
}

void ZqNetClient::handleMessage(const QJsonObject& body)
{
    if (body.contains(ZqKey::RequestDataSending) && body.contains(ZqKey::ServerPort)
        && body.contains(ZqKey::DataSize)) {
        handleOffer(body);
        return;
    }
    if (m_uploadRequested && body.contains(ZqKey::AcceptDataSending)) {
        bool ok = false;
        const qint64 port = ZqValue::wholeNumber(body.value(ZqKey::ServerPort), 1, 65535, &ok);
        if (!ok) {
            dropUpload();
            setError(UploadError, QStringLiteral("the server accepted the upload without a valid port"));
            return;
        }
        startUpload(quint16(port));
        return;
    }
    if (m_uploadRequested && body.contains(ZqKey::RefuseDataRequest)) {
        dropUpload();
        Q_EMIT uploadRefused(body.value(ZqKey::RefuseReason).toString());
        return;
    }
    Q_EMIT messageReceived(body);
}

// ---- Uploads ------------------------------------------------------------

bool ZqNetClient::upload(const QByteArray& data, const QJsonObject& extraBody)
{
    if (m_state != Connected || isUploading())
        return false;
    if (!writeFrame(ZqMessage::uploadRequest(m_clientName, qint64(data.size()), extraBody)))
        return false;
    m_uploadRequested = true;
    m_uploadData = data;
    m_requestTimer.start();
    return true;
}

void ZqNetClient::dropUpload()
{
    m_uploadRequested = false;
    m_uploadData = QByteArray();
    m_requestTimer.stop();
}

void ZqNetClient::startUpload(quint16 port)
{
    m_uploadRequested = false;
    m_requestTimer.stop();
    m_upload = new ZqNetUpload(m_uploadData, m_dataTimeout, this);
    m_uploadData = QByteArray();
    connect(m_upload, SIGNAL(progress(qint64, qint64)), this, SIGNAL(uploadProgress(qint64, qint64)));
    connect(m_upload, SIGNAL(finished(qint64)), this, SLOT(slotUploadFinished(qint64)));
    connect(m_upload, SIGNAL(failed(QString)), this, SLOT(slotUploadFailed(QString)));
    // Data connections are taken only from the control connection's address.
    const QHostAddress host = m_socket.peerAddress();
    Q_EMIT uploadAccepted(port);
    if (m_upload)
        m_upload->start(host, port);
}

void ZqNetClient::slotRequestTimeout()
{
    if (!m_uploadRequested)
        return;
    dropUpload();
    setError(UploadError, QStringLiteral("the server did not answer the upload request within %1 ms")
                              .arg(m_requestTimer.interval()));
}

void ZqNetClient::slotUploadFinished(qint64 size)
{
    if (m_upload) {
        m_upload->deleteLater();
        m_upload = nullptr;
    }
    Q_EMIT uploadFinished(size);
}

void ZqNetClient::slotUploadFailed(const QString& reason)
{
    if (m_upload) {
        m_upload->deleteLater();
        m_upload = nullptr;
    }
    setError(UploadError, reason);
}

// ---- Offers -------------------------------------------------------------

void ZqNetClient::handleOffer(const QJsonObject& body)
{
    bool portOk = false;
    bool sizeOk = false;
    const qint64 port = ZqValue::wholeNumber(body.value(ZqKey::ServerPort), 1, 65535, &portOk);
    const qint64 size = ZqValue::wholeNumber(body.value(ZqKey::DataSize), 0, MaxOfferSize, &sizeOk);
    if (!portOk || !sizeOk) {
        setError(DownloadError, QStringLiteral("the server offered data with an invalid port or size"));
        return;
    }
    auto* download = new ZqNetDownload(body, size, m_dataTimeout, this);
    connect(download, SIGNAL(progress(qint64, qint64)), this, SIGNAL(dataProgress(qint64, qint64)));
    connect(download, SIGNAL(finished(ZqNetDownload*)), this, SLOT(slotDownloadFinished(ZqNetDownload*)));
    connect(download, SIGNAL(failed(ZqNetDownload*, QString)),
            this, SLOT(slotDownloadFailed(ZqNetDownload*, QString)));
    m_downloads.append(download);
    const QHostAddress host = m_socket.peerAddress();
    Q_EMIT offerReceived(body);
    download->start(host, quint16(port));
}

void ZqNetClient::slotDownloadFinished(ZqNetDownload* download)
{
    m_downloads.removeOne(download);
    const QJsonObject body = download->body();
    const QByteArray data = download->takeData();
    download->deleteLater();
    Q_EMIT dataReceived(body, data);
}

void ZqNetClient::slotDownloadFailed(ZqNetDownload* download, const QString& reason)
{
    m_downloads.removeOne(download);
    download->deleteLater();
    setError(DownloadError, reason);
}
