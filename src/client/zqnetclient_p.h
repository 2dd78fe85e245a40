// The state and the workings of ZqNetClient, kept out of its public header so
// that the header needs nothing but Qt.
#ifndef ZQNETCLIENT_P_H
#define ZQNETCLIENT_P_H

#include "zqnetclient.h"
#include "protocol/protocolparser.h"
#include "zqnettls.h"

#include <QtCore/QList>

#include <memory>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpSocket>

class ZqNetUpload;
class ZqNetDownload;

class ZqNetClientPrivate
{
public:
    explicit ZqNetClientPrivate(ZqNetClient* q);
    ~ZqNetClientPrivate();

    void connectToHost();
    void disconnectFromHost();
    void abort();
    void setState(ZqNetClient::State state);
    void setError(ZqNetClient::Error error, const QString& detail);
    void connectionLost(ZqNetClient::Error error = ZqNetClient::NoError,
                        const QString& detail = QString());
    bool writeFrame(const QJsonObject& body);
    // The server's "data_ticket" of `body` into *ticket (empty when there is
    // none); false when one is there but is not a ticket.
    static bool readTicket(const QJsonObject& body, QByteArray* ticket);
    bool sendHeartbeat();
    bool sendIdentify();
    bool upload(const QByteArray& data, const QJsonObject& extraBody);
    bool upload(QIODevice* device, qint64 size, const QJsonObject& extraBody);
    bool requestUpload(qint64 size, const QJsonObject& extraBody);

    // Makes the control socket for the next connection, plain or TLS.
    void makeSocket();
    void onTcpConnected();
    void onSocketConnected();
    void onHandshakeTimeout();
    // Ends a connection attempt that has not come up, without a signal.
    void dropAttempt();
    void onSocketError(QAbstractSocket::SocketError err);
    void onReadyRead();
    void onHeartbeatTimer();
    void onReconnectTimer();
    void onRequestTimeout();
    void onUploadFinished(qint64 size);
    void onUploadFailed(const QString& reason);
    void onDownloadFinished(ZqNetDownload* download);
    void onDownloadFailed(ZqNetDownload* download, const QString& reason);

    void handleMessage(const QJsonObject& body);
    void handleOffer(const QJsonObject& body);
    void startUpload(quint16 port, const QByteArray& ticket);
    void dropUpload();

    ZqNetClient* const q;
    ZqNetTls m_tls;
    // A QSslSocket while TLS is on; always there.
    std::unique_ptr<QTcpSocket> m_socket;
    ProtocolParser m_parser;
    ZqNetClient::State m_state = ZqNetClient::Disconnected;
    ZqNetClient::Error m_error = ZqNetClient::NoError;
    QString m_errorDetail;

    QString m_hostname = QStringLiteral("127.0.0.1");
    quint16 m_port = 9090;
    QString m_clientName;
    QString m_clientSecret;
    int m_heartbeatInterval = ZqNetClient::DefaultHeartbeatInterval;
    bool m_identifyOnConnect = false;
    bool m_autoReconnect = false;
    bool m_userDisconnect = false;
    bool m_stableConnection = false;
    int m_reconnectDelay = ZqNetClient::DefaultReconnectDelay;
    int m_maxReconnectDelay = ZqNetClient::DefaultMaxReconnectDelay;
    int m_nextReconnectDelay = ZqNetClient::DefaultReconnectDelay;
    int m_dataTimeout = ZqNetClient::DefaultDataTimeout;
    quint32 m_maxFrameLength = ZqFrame::MaxLength;
    qint64 m_maxBodyMemory = ZqFrame::DefaultMaxDecodedBytes;
    quint64 m_connectionSerial = 0;
    ZqNetClient::KeepAlive m_keepAlive;
    bool m_keepAliveWarned = false;
    // Nothing has arrived yet on this connection.
    bool m_nothingReceived = true;

    QTimer m_heartbeatTimer;
    QTimer m_reconnectTimer;
    QTimer m_requestTimer;
    QTimer m_handshakeTimer;

    // The pending upload: asked for, waiting for the server's answer, then
    // carried by m_upload once accepted.
    bool m_uploadRequested = false;
    QByteArray m_uploadData;             // a QByteArray upload's bytes
    QIODevice* m_uploadDevice = nullptr; // or the device it reads from
    qint64 m_uploadSize = 0;
    ZqNetUpload* m_upload = nullptr;
    QList<ZqNetDownload*> m_downloads;
    ZqNetClient::DownloadTarget m_downloadTarget;
};

#endif // ZQNETCLIENT_P_H
