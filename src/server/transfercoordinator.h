// The data transfers: every data session, its port, its ticket and its share
// of the limits, and the offers the host makes.
#ifndef TRANSFERCOORDINATOR_H
#define TRANSFERCOORDINATOR_H

#include "common/serverstatistics.h"
#include "dataportallocator.h"
#include "settings/settingsschema.h"
#include "datasession/dataticketgate.h"
#include "tls/tlsdatalistener.h"
#include "tls/tlsserverconfig.h"
#include "zqnetserver.h"

#include <QtCore/QHash>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtNetwork/QHostAddress>

#include <functional>

class ClientPresence;
class ConnectionAdmission;
class QNetTcpServer;
class zqClientDataSession;
class zqClientDataSessionSend;
struct ServerSettings;

struct DataSessionEntry
{
    qint64 created = 0;                       // ms since the epoch
    zqClientDataSession* session = nullptr;   // not owning
};

// Opens a data session for every upload request it admits and every offer
// of the host, on the next free data port. The sessions are children of
// `server` and report to its slots. An upload that could never fit (above
// max_upload_size, the whole upload budget or its client's whole share of
// it) is refused for its size; one that the sessions or the budget in use
// leave no room for, for a while.
class TransferCoordinator : public QObject
{
    Q_OBJECT
public:
    enum : int {
        DataSessionLifetime = 120000,
        // The default share of max_data_sessions never goes below this many
        // sessions per client.
        DataSessionShareFloor = 4,
    };
    TransferCoordinator(QNetTcpServer* server, const ClientPresence& presence,
                        ConnectionAdmission& admission);

    // Every limit of the transfers but TLS; 0 leaves a default where the
    // key has one.
    void applySettings(const ServerSettings& settings);
    // false, TLS off and *error set when the certificate or key cannot be
    // loaded or this build cannot speak TLS.
    bool setTls(const QString& certPath, const QString& keyPath, QString* error);
    void clearTls() { m_tls.clear(); }
    // Null without TLS.
    TlsServerConfig* tls() { return m_tls.isEnabled() ? &m_tls : nullptr; }
    // Where the data sessions listen, and the default of max_data_sessions.
    void begin(const QHostAddress& address, int defaultDataSessions);

    void handleUploadRequest(int id, const ZQ_PROTOCOL_MESSAGE& message);
    void sendBinaryData(const QString& clientName, ZQ_PROTOCOL_MESSAGE& message, const QByteArray& data);
    void sessionClosed(qint64 id);
    void dataReceived(const QString& clientName, QSharedPointer<QByteArray> data,
                      QSharedPointer<QJsonObject> body);
    void dataSent();
    // The housekeeping sweep: fails every data session older than
    // dataSessionLifetime().
    void sweep();

    const QMap<qint64, DataSessionEntry>& dataSessions() const { return m_dataSessions; }
    quint16 dataPort() const { return m_dataPorts.lastTried(); }
    quint16 dataPortMin() const { return m_dataPorts.firstPort(); }
    quint16 dataPortMax() const { return m_dataPorts.lastPort(); }
    qint64 dataSessionId() const { return m_dataSessionId; }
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
    bool isTls() const { return m_tls.isEnabled(); }
    int maxTlsHandshakes() const { return m_maxTlsHandshakes; }
    bool dataTickets() const { return m_dataTickets; }
    int maxTicketCandidates() const { return m_maxTicketCandidates; }
    int ticketTimeout() const { return m_ticketTimeout; }
    int maxDataSessions() const;
    // What one data session can hold in descriptors with the TLS and ticket
    // settings as they are; the default of maxDataSessions() follows it.
    qint64 dataSessionDescriptors() const;
    int liveDataSessions() const { return m_liveDataSessions; }
    // Where refusals are counted, and the data sessions count their
    // transfers; null counts nothing.
    void setStatistics(ServerStatistics* statistics) { m_statistics = statistics; }
    // Each client's share: the data sessions alive for one client name (its
    // uploads and the host's offers to it), and what its uploads in flight
    // announce together. By default a quarter of maxDataSessions() but at
    // least 4 (or all of them, when there are fewer), and half the upload
    // budget but at least one upload of maxUploadSize() (or the whole
    // budget, when smaller).
    int maxDataSessionsPerClient() const;
    qint64 uploadBudgetPerClient() const;
    int dataSessionsOf(const QString& clientName) const { return m_clientDataSessions.value(clientName); }
    qint64 uploadsInFlightOf(const QString& clientName) const { return m_clientUploads.value(clientName); }

private Q_SLOTS:
    void slotDataSessionDestroyed();

private:
    friend class ServerTestAccess;
    // A new ticket for `session` when tickets are on; empty otherwise.
    QByteArray issueTicket(zqClientDataSession* session);
    void registerDataSession(zqClientDataSession* session, const QHostAddress& peer);
    bool bindDataPort(zqClientDataSession* session, quint16* port);
    // The refusal of an upload of `size` bytes by `clientName`, and in
    // *counter the limit it counts for; null when it fits.
    QString uploadRefusal(const QString& clientName, qint64 size, ServerStatistics::Counter* counter) const;
    void refuseUpload(const QString& clientName, const QString& reason);
    // Tells a host that listens for it that an offer ended without OnDataSendEnd.
    void offerFailed(const QString& clientName, quint16 port, const QString& reason);

    QNetTcpServer* m_server;
    const ClientPresence& m_presence;
    ConnectionAdmission& m_admission;
    ServerStatistics* m_statistics = nullptr;

    DataPortAllocator m_dataPorts;
    qint64 m_dataSessionId = 0;
    QMap<qint64, DataSessionEntry> m_dataSessions;
    QHostAddress m_dataAddress = QHostAddress(QHostAddress::Any);
    int m_listenTimeout;
    int m_transferTimeout;
    std::function<qint64()> m_clock;
    TlsServerConfig m_tls;
    int m_maxTlsHandshakes = TlsDataListener::DefaultMaxHandshakes;
    bool m_dataTickets = false;
    int m_maxTicketCandidates = DataTicketGate::DefaultMaxCandidates;
    int m_ticketTimeout = DataTicketGate::DefaultTimeout;

    qint64 m_maxUploadSize;
    qint64 m_uploadBudget;
    qint64 m_uploadsInFlight = 0;
    struct UploadReservation
    {
        QString clientName;
        qint64 size = 0;
    };
    QHash<qint64, UploadReservation> m_uploadReservations;   // by data session id
    QHash<QString, qint64> m_clientUploads;                  // client name -> sizes reserved
    qint64 m_uploadBudgetPerClient = -1;
    int m_maxDataSessions = 0;
    int m_defaultDataSessions = 0;
    int m_maxDataSessionsPerClient = 0;
    int m_liveDataSessions = 0;
    QHash<QString, int> m_clientDataSessions;                // client name -> sessions alive
    QHash<QObject*, QString> m_dataSessionClients;           // data session -> its client name
    // The offers made, by data session id, until their sessions close.
    struct Offer
    {
        QPointer<zqClientDataSessionSend> session;
        quint16 port = 0;
    };
    QHash<qint64, Offer> m_offers;
    qint64 m_minTransferRate;
    int m_rateWindow;
    int m_transferDeadline;
};

#endif // TRANSFERCOORDINATOR_H
