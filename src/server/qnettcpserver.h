// The control server: the control port's listener and its registries.
#ifndef QNETTCPSERVER_H
#define QNETTCPSERVER_H

#include "zqnetserver.h"
#include "common/serverstatistics.h"
#include "clientpresence.h"
#include "connectionadmission.h"
#include "relayedmessage.h"
#include "transfercoordinator.h"
#include "session/zqclientsession.h"
#include "settings/serversettings.h"

#include <QtCore/QJsonArray>
#include <QtCore/QMap>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>

// Accepts control connections, keeps the session registry and dispatches
// every control message: what lets a connection in is ConnectionAdmission,
// who is online ClientPresence, the data transfers TransferCoordinator.
// Everything runs in the thread that created it; no locks are taken.
class QNetTcpServer : public QTcpServer
{
    Q_OBJECT
public:
    enum : int { ClearInterval = 5000 };

    explicit QNetTcpServer(QObject* parent);
    ~QNetTcpServer() override;

    bool Begin(const QHostAddress& address, quint16 port);
    void Stop();
    void loadClients(const QJsonArray& users);
    // Every limit and switch of `settings` except TLS, which setTls() loads
    // when the server starts; from the next connection or transfer on.
    void applySettings(const ServerSettings& settings);
    // The settings applied last.
    const ServerSettings& settings() const { return m_settings; }
    // TLS on the control port and every data port from the next connection
    // on: false, TLS off and *error set when the certificate or key cannot be
    // loaded or this build cannot speak TLS.
    bool setTls(const QString& certPath, const QString& keyPath, QString* error);
    void clearTls() { m_transfers.clearTls(); }
    void sendMessage(const QString& clientName, ZQ_PROTOCOL_MESSAGE& message);
    void sendBinaryData(const QString& clientName, ZQ_PROTOCOL_MESSAGE& message,
                        const QByteArray& data);

    const QMap<QString, ClientInfo>& clients() const { return m_presence.registry().clients(); }
    const QMap<int, zqClientSession*>& sessions() const { return m_sessions; }
    const QMap<qint64, DataSessionEntry>& dataSessions() const { return m_transfers.dataSessions(); }
    quint16 dataPort() const { return m_transfers.dataPort(); }
    qint64 dataSessionId() const { return m_transfers.dataSessionId(); }
    const QTimer& clearTimer() const { return m_clearTimer; }
    // The live counters, which the parts and every session add to.
    ServerStatistics& statistics() { return m_statistics; }
    bool hasSecrets() const { return m_presence.hasSecrets(); }

    const ConnectionAdmission& admission() const { return m_admission; }
    const ClientPresence& presence() const { return m_presence; }
    const TransferCoordinator& transfers() const { return m_transfers; }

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
    friend class ServerTestAccess;

    void deliver(int id, const QSharedPointer<ZQ_PROTOCOL_MESSAGE>& message);

    // First: the parts and the sessions hold a pointer to it.
    ServerStatistics m_statistics;
    QMap<int, zqClientSession*> m_sessions;
    ConnectionAdmission m_admission;
    ClientPresence m_presence;
    TransferCoordinator m_transfers;
    // The message the host is being handed, while it is.
    RelayedMessage* m_relayed = nullptr;
    QTimer m_clearTimer;
    ServerSettings m_settings;
};

#endif // QNETTCPSERVER_H
