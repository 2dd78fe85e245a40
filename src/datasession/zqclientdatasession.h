// The one-shot data channel: the common part of both transfer directions.
#ifndef ZQCLIENTDATASESSION_H
#define ZQCLIENTDATASESSION_H

#include "settings/settingsschema.h"

#include "dataticketgate.h"
#include "common/serverstatistics.h"

#include <QtCore/QJsonObject>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpSocket>

#include "tls/tlsdatalistener.h"

// Listens on one data port, accepts exactly one connection there, watches
// the transfer with a listen timeout, an inactivity timeout, a minimum rate
// and a deadline, and closes and deletes itself afterwards. What happens to the bytes is up to the
// subclasses. Like the control sessions it is a QThread whose thread only
// idles; all work runs in the thread that created it.
class zqClientDataSession : public QThread
{
    Q_OBJECT
public:
    enum : int {
        DefaultListenTimeout = 5000,
        DefaultTransferTimeout = 5000,
        ChunkSize = 8192,
        DefaultMinTransferRate = int(SettingDefaults::MinTransferRate),   // bytes per second
        DefaultRateWindow = SettingDefaults::TransferRateWindowMs,
        DefaultDeadline = SettingDefaults::TransferDeadlineMs,
    };

    zqClientDataSession(const QString& clientName, qint64 id, QObject* parent);
    ~zqClientDataSession() override;

    bool begin(const QHostAddress& address, quint16 port);
    void setMsgBody(const QJsonObject& body);
    void closeSession();

    // Accept the data connection only from `address` (IPv4-mapped IPv6
    // addresses compare by their IPv4 form); a null address accepts nobody.
    // Connections from elsewhere are closed and the session keeps waiting;
    // over TLS they are closed before their handshake starts.
    void restrictPeer(const QHostAddress& address);
    void setTimeouts(int listenMs, int transferMs);
    // A connection that moves fewer than `minRate` bytes per second, averaged
    // over each `windowMs` since the accept, is closed like an idle one
    // (`minRate` 0: no such check). `deadlineMs` after begin() the session is
    // closed whatever it moved (0: no deadline). Set before begin().
    void setTransferLimits(qint64 minRate, int windowMs, int deadlineMs);
    // Applied to the data connection once it is accepted.
    void setLowDelay(bool on) { m_lowDelay = on; }
    // Take as the data connection only a peer whose first 32 bytes are
    // `ticket`; they are not part of the transfer. At most `maxCandidates`
    // connections wait for their ticket at once, each for at most
    // `timeoutMs` (see DataTicketGate). Once the right peer is in, the port
    // is closed. An empty ticket, the default, takes the first peer allowed.
    void setTicket(const QByteArray& ticket, int maxCandidates, int timeoutMs, int logIntervalMs);
    // Speak TLS on the data port (`config` must outlive the session; null or
    // disabled: plain TCP). The transfer starts once the handshake is done.
    // Set before begin().
    void setTls(const TlsServerConfig* config, int maxHandshakes);
    // Where the transfer, its bytes and the connections refused on its port
    // are counted; null counts nothing. It must outlive the session.
    void setStatistics(ServerStatistics* statistics);

    qint64 id() const { return m_id; }
    QString clientName() const { return m_clientName; }
    quint16 serverPort() const { return m_listener.serverPort(); }
    bool isClosing() const { return m_closing; }
    // Why the session was closed before its transfer was done; a null string
    // while it is open and after a close that was no failure.
    QString failure() const { return m_failure; }
    // Closes the session and records why, unless it is closing already.
    void failSession(const QString& reason);

Q_SIGNALS:
    void dataSessClosed(qint64);

public Q_SLOTS:
    virtual void slotOnNewConnection();
    virtual void slotListenTimeout();
    virtual void slotTransferTimeout();
    virtual void slotTimerClose();
    virtual void slotReadyRead();
    virtual void slotBytesWritten(qint64);
    virtual void slotDisconnect();
    virtual void slotErrorHandler(QAbstractSocket::SocketError err);
    void slotRateTimeout();
    void slotDeadlineTimeout();
    void slotTicketAdmitted(QTcpSocket* socket);

protected:
    virtual void startTransfer() = 0;
    // Bytes that moved over the data connection, for the rate check.
    void noteTransferred(qint64 bytes)
    {
        m_transferred += bytes;
        if (m_statistics)
            m_statistics->addTransfer(m_direction, ServerStatistics::Bytes, bytes);
    }

    // The log text for a socket error, or a null string for errors without one.
    static QString socketErrorText(QAbstractSocket::SocketError err);
    void restartTransferTimer();
    // The transfer is done and only the close is awaited: no rate check and
    // no deadline any more, only the inactivity timeout.
    void stopRateChecks();

    QTcpSocket* m_socket = nullptr;
    qint64 m_id;
    QString m_clientName;
    QJsonObject m_msgBody;
    QTimer m_transferTimer;
    TlsDataListener m_listener;
    bool m_closing = false;
    QTimer m_listenTimer;
    QTimer m_closeTimer;
    ServerStatistics* m_statistics = nullptr;
    ServerStatistics::Direction m_direction = ServerStatistics::Upload;
    // The transfer reached its end: delivered to the host, or every byte sent.
    bool m_delivered = false;

private:
    friend class ServerTestAccess;
    void releaseSocket();
    // Makes m_socket the data connection and starts the transfer.
    void acceptSocket();

    QString m_failure;
    QHostAddress m_allowedPeer;
    bool m_restrictPeer = false;
    bool m_accepted = false;
    int m_listenTimeout = DefaultListenTimeout;
    int m_transferTimeout = DefaultTransferTimeout;
    bool m_lowDelay = false;
    QTimer m_rateTimer;
    QTimer m_deadlineTimer;
    qint64 m_minRate = DefaultMinTransferRate;
    int m_rateWindow = DefaultRateWindow;
    int m_deadline = DefaultDeadline;
    qint64 m_transferred = 0;
    qint64 m_transferredAtCheck = 0;
    bool m_started = false;   // counted as started: its port was open
    // After m_listener: it goes first, with the connections it still holds.
    DataTicketGate m_gate;
};

#endif // ZQCLIENTDATASESSION_H
