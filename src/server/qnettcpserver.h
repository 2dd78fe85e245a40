// The control server: the control port's listener and all shared state.
#ifndef QNETTCPSERVER_H
#define QNETTCPSERVER_H

#include "zqnetserver.h"
#include "session/zqclientsession.h"

#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QMap>
#include <QtCore/QStringList>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>

#include <functional>

class zqClientDataSession;

struct DataSessionEntry
{
    qint64 created = 0;                       // ms since the epoch
    zqClientDataSession* session = nullptr;   // not owning
};

// Accepts control connections, keeps the client and session registries,
// dispatches every control message and coordinates the data transfers.
// Everything runs in the thread that created it; no locks are taken.
class QNetTcpServer : public QTcpServer
{
    Q_OBJECT
public:
    enum : int {
        ClearInterval = 5000,
        DataSessionLifetime = 120000,
        PortAttempts = 6,
        UnclaimedMaxFrameLength = 1024 * 1024,
    };
    enum : quint16 { FirstDataPort = 11025 };
    // What all uploads in flight may announce together, by default: two of
    // the largest uploads a byte array can hold.
    static constexpr qint64 DefaultUploadBudget = qint64(4) << 30;

    explicit QNetTcpServer(QObject* parent);
    ~QNetTcpServer() override;

    bool Begin(const QHostAddress& address, quint16 port);
    void Stop();
    void loadClients(const QJsonArray& users);
    void sendMessage(const QString& clientName, ZQ_PROTOCOL_MESSAGE& message);
    void sendBinaryData(const QString& clientName, ZQ_PROTOCOL_MESSAGE& message,
                        const QByteArray& data);

    const QMap<QString, ClientInfo>& clients() const { return m_clients; }
    const QMap<int, zqClientSession*>& sessions() const { return m_sessions; }
    const QMap<qint64, DataSessionEntry>& dataSessions() const { return m_dataSessions; }
    quint16 dataPort() const { return m_dataPort; }
    qint64 dataSessionId() const { return m_dataSessionId; }
    const QTimer& clearTimer() const { return m_clearTimer; }

    // Knobs for tests and benchmarks; the defaults are the protocol's.
    void setDataPort(quint16 lastTried) { m_dataPort = lastTried; }
    void setDataSessionTimeouts(int listenMs, int transferMs);
    // Upload requests above `maxSize` bytes, or that would take the sizes
    // announced by the uploads in flight above `budget`, are refused.
    void setUploadLimits(qint64 maxSize, qint64 budget);
    // Minimum rate (bytes per second, over windows of `windowMs`) and
    // deadline of every data session; see zqClientDataSession.
    void setTransferLimits(qint64 minRate, int windowMs, int deadlineMs);
    qint64 maxUploadSize() const { return m_maxUploadSize; }
    qint64 uploadBudget() const { return m_uploadBudget; }
    qint64 uploadsInFlight() const { return m_uploadsInFlight; }
    qint64 minTransferRate() const { return m_minTransferRate; }
    int transferRateWindow() const { return m_rateWindow; }
    int transferDeadline() const { return m_transferDeadline; }
    // Age after which the housekeeping sweep closes a data session: never
    // below DataSessionLifetime, never before the session's own deadline;
    // 0 when there is no deadline and the sweep closes nothing.
    qint64 dataSessionLifetime() const;
    void setClock(std::function<qint64()> clock);
    // TCP_NODELAY on control and data connections; on unless switched off.
    void setLowDelay(bool on) { m_lowDelay = on; }
    bool lowDelay() const { return m_lowDelay; }
    // Stack size of the session threads; 0 is the system's default.
    void setSessionStackSize(uint bytes) { m_stackSize = bytes; }
    uint sessionStackSize() const { return m_stackSize; }

public Q_SLOTS:
    void slotMsgReceived(int, QSharedPointer<ZQ_PROTOCOL_MESSAGE> message);
    void slotDisconnected(int);
    void slotClearExpiredDataSess();
    void slotDataSessClosed(qint64 sessID);
    void slotDataRecvEnd(const QString& strClient, QSharedPointer<QByteArray>,
                         QSharedPointer<QJsonObject>);
    void slotDataSendEnd();

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    enum class Claim { Heartbeat, Identify };
    bool claimClient(int id, const QString& name, Claim kind, const QJsonObject& body,
                     bool* wasOffline);
    void bindSession(const QString& name, int id);
    void forwardMessage(int id, const QSharedPointer<ZQ_PROTOCOL_MESSAGE>& message);
    void handleUploadRequest(int id, const ZQ_PROTOCOL_MESSAGE& message);
    void registerDataSession(zqClientDataSession* session, const QHostAddress& peer);
    bool bindDataPort(zqClientDataSession* session, quint16* port);
    quint16 nextDataPort();
    QHostAddress controlPeerOf(const QString& clientName) const;

    QMap<int, zqClientSession*> m_sessions;
    QMap<QString, ClientInfo> m_clients;
    quint16 m_dataPort = FirstDataPort - 1;
    qint64 m_dataSessionId = 0;
    QMap<qint64, DataSessionEntry> m_dataSessions;
    QTimer m_clearTimer;

    // Names bound to each session, in key order: the dispatch looks a
    // session's client up here instead of walking the whole registry.
    QHash<int, QStringList> m_boundNames;
    QHostAddress m_dataAddress = QHostAddress(QHostAddress::Any);
    int m_listenTimeout = 5000;
    int m_transferTimeout = 5000;
    std::function<qint64()> m_clock;
    bool m_lowDelay = true;
    uint m_stackSize = 0;

    qint64 m_maxUploadSize;
    qint64 m_uploadBudget = DefaultUploadBudget;
    qint64 m_uploadsInFlight = 0;
    QHash<qint64, qint64> m_uploadReservations;   // data session id -> announced size
    qint64 m_minTransferRate;
    int m_rateWindow;
    int m_transferDeadline;
};

#endif // QNETTCPSERVER_H
