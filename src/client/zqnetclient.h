// ZqNetClient: a client of a zqNetServer, for client programs.
//
// It keeps one control connection to the server, names itself there with a
// heartbeat at once and then at an interval, exchanges JSON messages, uploads
// bytes over a data connection announced by the server and downloads the
// bytes the server offers. Everything runs in the thread that owns the
// object, from its event loop; failures are reported through errorOccurred()
// and never end the program.
//
//     ZqNetClient client;
//     client.setHostname("127.0.0.1");
//     client.setPort(9090);
//     client.setClientName("alice");
//     QObject::connect(&client, &ZqNetClient::messageReceived, ...);
//     client.connectToHost();
//
// This header is the whole public interface of the client library: it needs
// Qt Core and Network and nothing else.
#ifndef ZQNETCLIENT_H
#define ZQNETCLIENT_H

#include <QtCore/QByteArray>
#include <QtCore/QIODevice>
#include <QtCore/QJsonObject>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtNetwork/QHostAddress>

#include <functional>
#include <memory>

class ZqNetClientPrivate;

class ZqNetClient : public QObject
{
    Q_OBJECT
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString hostname READ hostname WRITE setHostname NOTIFY hostnameChanged)
    Q_PROPERTY(quint16 port READ port WRITE setPort NOTIFY portChanged)
    Q_PROPERTY(QString clientName READ clientName WRITE setClientName NOTIFY clientNameChanged)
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
        DownloadError,           // an offered download could not be fetched
        TlsError,                // TLS could not be set up, the server's certificate was refused,
                                 // or one side speaks TLS and the other does not
        ServerTimeoutError,      // the server stopped answering: keep-alive probes or sent data
                                 // went unacknowledged (a machine or network that vanished)
    };
    Q_ENUM(Error)

    enum : int {
        DefaultHeartbeatInterval = 5000,
        DefaultDataTimeout = 10000,
        DefaultRequestTimeout = 10000,
        DefaultReconnectDelay = 1000,
        DefaultMaxReconnectDelay = 60000,
        DefaultMaxFrameLength = 100 * 1024 * 1024,
        DefaultTlsHandshakeTimeout = 5000,
    };

    // TCP keep-alive and the user timeout of the control connection, so that
    // a server whose machine or network vanished without a word is noticed:
    // after `idleMs` without traffic the system sends a probe every
    // `intervalMs`, and `count` unanswered probes end the connection; data
    // sent but unacknowledged for `userTimeoutMs` ends it as well (Linux
    // TCP_USER_TIMEOUT, Windows TCP_MAXRT). The defaults find a dead server
    // within 90 s, 2 minutes at most. An idle of 0 switches keep-alive off, a
    // user timeout of 0 leaves the system's (about 15 minutes of
    // retransmissions on Linux). The system counts in whole seconds: other
    // values are rounded up. Either end reports ServerTimeoutError.
    struct KeepAlive
    {
        int idleMs = 60000;
        int intervalMs = 10000;
        int count = 3;
        int userTimeoutMs = 90000;
    };

    // The most bytes one upload can carry: the data port protocol announces
    // sizes as a signed 32-bit count. The server may be configured for less;
    // then it refuses the request with a reason.
    static constexpr qint64 MaxUploadSize = 2147483647;

    explicit ZqNetClient(QObject* parent = nullptr);
    ~ZqNetClient() override;

    // The server to connect to; used by the next connectToHost().
    void setHostname(const QString& hostname);
    QString hostname() const;
    void setPort(quint16 port);
    quint16 port() const;
    // The name sent with every heartbeat; a change reaches the server with the
    // next heartbeat.
    void setClientName(const QString& name);
    QString clientName() const;

    // The secret the server may require of this client's name: when set, it
    // travels as "client_secret" in every heartbeat and identify. It is never
    // logged; an empty one (the default) sends none.
    void setClientSecret(const QString& secret);
    bool hasClientSecret() const;

    // Time between heartbeats; takes effect at the next tick.
    void setHeartbeatInterval(int ms);
    int heartbeatInterval() const;
    // Send an "identify" message after the first heartbeat of every connection.
    void setIdentifyOnConnect(bool on);
    bool identifyOnConnect() const;

    // After a connection that was not ended by disconnectFromHost() or abort()
    // is lost or cannot be made, try again after `initialDelayMs`, doubling
    // the delay after every failed try up to `maxDelayMs`. The delay starts
    // over once a connection has lasted a full heartbeat interval.
    void setAutoReconnect(bool on);
    bool autoReconnect() const;
    void setReconnectDelays(int initialDelayMs, int maxDelayMs);

    // Largest frame body accepted from the server (DefaultMaxFrameLength,
    // which is also the most the protocol allows). A larger announced length
    // drops the connection with ProtocolError before any memory is set aside
    // for it.
    void setMaxFrameLength(quint32 bytes);
    quint32 maxFrameLength() const;
    // Most memory the parsed form of one body from the server may take, as
    // estimated before it is parsed (ZqFrame::DefaultMaxDecodedBytes, 512
    // MiB; 0 or less: no bound). A body above it drops the connection with
    // ProtocolError, as an over-long frame does.
    void setMaxBodyMemory(qint64 bytes);
    qint64 maxBodyMemory() const;
    // Inactivity limit of data connections, and how long an upload request
    // may stay unanswered.
    void setDataTimeout(int ms);
    void setRequestTimeout(int ms);

    // Takes effect at the next connection.
    void setKeepAlive(const KeepAlive& keepAlive);
    KeepAlive keepAlive() const;

    // TLS on the control connection and on every data connection; off by
    // default. The server's certificate must chain to the system's CA
    // certificates, or to those of setCaFile(), and must name the host given
    // to setHostname(), as QSslSocket checks it: an IP address has to appear
    // as an IP entry of the certificate's subjectAltName, a host name as a
    // DNS entry. Takes effect at the next connectToHost().
    void setTlsEnabled(bool on);
    bool isTlsEnabled() const;
    // A PEM file of the CA certificates to trust instead of the system's.
    void setCaFile(const QString& path);
    QString caFile() const;
    // Accepts any certificate: the connection is encrypted, but anyone who
    // can get between client and server can read and change it.
    void setTlsInsecure(bool on);
    bool isTlsInsecure() const;
    // How long the TLS handshake may take once the TCP connection is up
    // (DefaultTlsHandshakeTimeout): a server that takes the connection but
    // does not answer the handshake in that time does not seem to speak TLS,
    // and the attempt ends with TlsError.
    void setTlsHandshakeTimeout(int ms);
    int tlsHandshakeTimeout() const;
    // Whether this build can speak TLS at all (Qt with OpenSSL found).
    static bool supportsTls();

    State state() const;
    Error error() const;
    QString errorString() const;
    // The addresses of the control connection while it is up.
    QHostAddress localAddress() const;
    QHostAddress peerAddress() const;

    // Where offered bytes go. Without a target (the default) each download
    // is held in memory and delivered by downloadFinished(). A target is
    // asked for a device for every offer, before its data connection is made;
    // the bytes are written to that device as they arrive, a chunk at a time,
    // and the end is told by downloadWritten() or downloadFailed(). The
    // device stays the caller's. A target that returns null holds that
    // download in memory.
    using DownloadTarget = std::function<QIODevice*(const QJsonObject& body, qint64 size)>;
    void setDownloadTarget(const DownloadTarget& target);

    bool isUploading() const;
    int downloadsInProgress() const;

public Q_SLOTS:
    void connectToHost();
    // Flushes what was sent so far, then closes; no reconnect follows.
    void disconnectFromHost();
    // Drops the control connection at once: what was sent but not yet handed
    // to the system is discarded, and no reconnect follows. Uploads and
    // downloads already under way go on over their own connections, as they
    // do after disconnectFromHost().
    void abort();
    // False when not connected.
    bool sendMessage(const QJsonObject& body);
    bool sendHeartbeat();
    bool sendIdentify();
    // Asks the server to take `data`; `extraBody` keys travel with the request
    // and reach the host. One upload at a time: false while one is under way
    // or when not connected.
    bool upload(const QByteArray& data, const QJsonObject& extraBody = QJsonObject());
    // The same for `size` bytes read from `device` as the data connection
    // takes them, so a file of any size is sent with a few chunks in memory.
    // The device must be open for reading and stay so until uploadFinished(),
    // uploadRefused() or an UploadError; it is not owned. False as above, and
    // when `size` is negative or above MaxUploadSize (nothing is sent then).
    bool upload(QIODevice* device, qint64 size, const QJsonObject& extraBody = QJsonObject());

Q_SIGNALS:
    void stateChanged(ZqNetClient::State state);
    void hostnameChanged(const QString& hostname);
    void portChanged(quint16 port);
    void clientNameChanged(const QString& clientName);
    void connected();
    void disconnected();
    void errorOccurred(ZqNetClient::Error error);
    void messageReceived(const QJsonObject& body);
    void uploadAccepted(quint16 port);
    void uploadRefused(const QString& reason);
    void uploadProgress(qint64 sent, qint64 total);
    void uploadFinished(qint64 size);
    // The server has offered bytes and their download has begun; body is the
    // server's message.
    void downloadStarted(const QJsonObject& body);
    void downloadProgress(qint64 received, qint64 total);
    void downloadFinished(const QJsonObject& body, const QByteArray& data);
    // A download written to a device of the download target is complete.
    void downloadWritten(const QJsonObject& body, qint64 size, QIODevice* device);
    // A download failed; `device` is the target's device, or null for one
    // held in memory. errorOccurred(DownloadError) follows.
    void downloadFailed(const QJsonObject& body, QIODevice* device);
    void reconnectScheduled(int delayMs);

private:
    Q_DISABLE_COPY(ZqNetClient)
    friend class ZqNetClientPrivate;
    const std::unique_ptr<ZqNetClientPrivate> d;
};

#endif // ZQNETCLIENT_H
