// ZqNetClient: a client of a zqNetServer, for client programs.
//
// It keeps one control connection to the server, names itself there with a
// heartbeat at once and then at an interval, exchanges JSON messages, uploads
// bytes over a data connection announced by the server and fetches the bytes
// the server offers. Everything runs in the thread that owns the object, from
// its event loop; failures are reported through errorOccurred() and never end
// the program.
//
//     ZqNetClient client;
//     client.setHostname("127.0.0.1");
//     client.setPort(9090);
//     client.setClientName("alice");
//     connect(&client, SIGNAL(messageReceived(QJsonObject)), ...);
//     client.connectToServer();
#ifndef ZQNETCLIENT_H
#define ZQNETCLIENT_H

#include "protocol/protocolparser.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpSocket>

class ZqNetUpload;
class ZqNetDownload;

class ZqNetClient : public QObject
{
    Q_OBJECT
public:
    enum State { Disconnected, Connecting, Connected };
    Q_ENUM(State)

    enum Error {
        NoError,
        HostNotFoundError,
        ConnectionRefusedError,
        RemoteHostClosedError,   // the server ended the control connection
        SocketError,             // any other failure of the control connection
        ProtocolError,           // the server sent something that is not a valid frame
        UploadError,             // an accepted upload failed, or the request went unanswered
        DownloadError,           // an offer could not be fetched
    };
    Q_ENUM(Error)

    enum : int {
        DefaultHeartbeatInterval = 5000,
        DefaultDataTimeout = 10000,
        DefaultRequestTimeout = 10000,
        DefaultReconnectDelay = 1000,
        DefaultMaxReconnectDelay = 60000,
    };

    explicit ZqNetClient(QObject* parent = nullptr);
    ~ZqNetClient() override;

    void setHostname(const QString& hostname) { m_hostname = hostname; }
    QString hostname() const { return m_hostname; }
    void setPort(quint16 port) { m_port = port; }
    quint16 port() const { return m_port; }
    void setClientName(const QString& name) { m_clientName = name; }
    QString clientName() const { return m_clientName; }

    // Time between heartbeats; takes effect at the next tick.
    void setHeartbeatInterval(int ms);
    int heartbeatInterval() const { return m_heartbeatInterval; }
    // Send an "identify" message after the first heartbeat of every connection.
    void setIdentifyOnConnect(bool on) { m_identifyOnConnect = on; }
    bool identifyOnConnect() const { return m_identifyOnConnect; }

    // After a connection that was not ended by disconnectFromServer() is lost
    // or cannot be made, try again after `initialDelayMs`, doubling the delay
    // after every failed try up to `maxDelayMs`. The delay starts over once a
    // connection has lasted a full heartbeat interval.
    void setAutoReconnect(bool on) { m_autoReconnect = on; }
    bool autoReconnect() const { return m_autoReconnect; }
    void setReconnectDelays(int initialDelayMs, int maxDelayMs);

    // Largest frame body accepted from the server (default 100 MiB). A larger
    // announced length drops the connection with ProtocolError before any
    // memory is set aside for it.
    void setMaxFrameLength(quint32 bytes);
    quint32 maxFrameLength() const { return m_maxFrameLength; }
    // Inactivity limit of data connections, and how long an upload request
    // may stay unanswered.
    void setDataTimeout(int ms) { m_dataTimeout = ms; }
    void setRequestTimeout(int ms) { m_requestTimer.setInterval(ms); }

    State state() const { return m_state; }
    Error error() const { return m_error; }
    QString errorString() const;
    // The addresses of the control connection while it is up.
    QHostAddress localAddress() const { return m_socket.localAddress(); }
    QHostAddress peerAddress() const { return m_socket.peerAddress(); }

    bool isUploading() const { return m_uploadRequested || m_upload; }
    int downloadsInProgress() const { return m_downloads.size(); }

public Q_SLOTS:
    void connectToServer();
    // Flushes what was sent so far, then closes; no reconnect follows.
    void disconnectFromServer();
    // False when not connected.
    bool sendMessage(const QJsonObject& body);
    bool sendHeartbeat();
    bool sendIdentify();
    // Asks the server to take `data`; `extraBody` keys travel with the request
    // and reach the host. One upload at a time: false while one is under way
    // or when not connected.
    bool upload(const QByteArray& data, const QJsonObject& extraBody = QJsonObject());

Q_SIGNALS:
    void stateChanged(ZqNetClient::State state);
    void connected();
    void disconnected();
    void errorOccurred(ZqNetClient::Error error);
    void messageReceived(const QJsonObject& body);
    void uploadAccepted(quint16 port);
    void uploadRefused(const QString& reason);
    void uploadProgress(qint64 sent, qint64 total);
    void uploadFinished(qint64 size);
    // An offer has arrived and is being fetched; body is the server's message.
    void offerReceived(const QJsonObject& body);
    void dataProgress(qint64 received, qint64 total);
    void dataReceived(const QJsonObject& body, const QByteArray& data);
    void reconnectScheduled(int delayMs);

private Q_SLOTS:
    void slotSocketConnected();
    void slotSocketDisconnected();
    void slotSocketError(QAbstractSocket::SocketError err);
    void slotReadyRead();
    void slotHeartbeatTimer();
    void slotReconnectTimer();
    void slotRequestTimeout();
    void slotUploadFinished(qint64 size);
    void slotUploadFailed(const QString& reason);
    void slotDownloadFinished(ZqNetDownload* download);
    void slotDownloadFailed(ZqNetDownload* download, const QString& reason);

private:
    void setState(State state);
    void setError(Error error, const QString& detail);
    void connectionLost(Error error = NoError, const QString& detail = QString());
    void handleMessage(const QJsonObject& body);
    void handleOffer(const QJsonObject& body);
    void startUpload(quint16 port);
    void dropUpload();
    bool writeFrame(const QJsonObject& body);

    QTcpSocket m_socket;
    ProtocolParser m_parser;
    State m_state = Disconnected;
    Error m_error = NoError;
    QString m_errorDetail;

    QString m_hostname = QStringLiteral("127.0.0.1");
    quint16 m_port = 9090;
    QString m_clientName;
    int m_heartbeatInterval = DefaultHeartbeatInterval;
    bool m_identifyOnConnect = false;
    bool m_autoReconnect = false;
    bool m_userDisconnect = false;
    bool m_stableConnection = false;
    int m_reconnectDelay = DefaultReconnectDelay;
    int m_maxReconnectDelay = DefaultMaxReconnectDelay;
    int m_nextReconnectDelay = DefaultReconnectDelay;
    int m_dataTimeout = DefaultDataTimeout;
    quint32 m_maxFrameLength = ZqFrame::MaxLength;
    quint64 m_connectionSerial = 0;

    QTimer m_heartbeatTimer;
    QTimer m_reconnectTimer;
    QTimer m_requestTimer;

    // The pending upload: asked for, waiting for the server's answer, then
    // carried by m_upload once accepted.
    bool m_uploadRequested = false;
    QByteArray m_uploadData;
    ZqNetUpload* m_upload = nullptr;
    QList<ZqNetDownload*> m_downloads;
};

#endif // ZQNETCLIENT_H
