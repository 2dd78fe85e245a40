// The server as the host holds it.
#ifndef QNETSERVER_H
#define QNETSERVER_H

#include "zqnetserver.h"
#include "qnettcpserver.h"

#include <QtNetwork/QHostAddress>

// Reads the configuration once, owns the control server and the address and
// port it listens on, and turns every host operation into one call on it.
class QNetServer : public INetServer
{
public:
    enum : quint16 { DefaultPort = 9090 };

    explicit QNetServer(NET_SERVER_INIT* init);
    ~QNetServer() override;

    QMap<QString, ClientInfo> IGetClients() override;
    int IIsStopped() override;
    void IStartServer() override;
    void IStopServer() override;
    void ISendMessage(const QString& clientName, ZQ_PROTOCOL_MESSAGE& message) override;
    void ISendBinaryData(const QString& clientName, ZQ_PROTOCOL_MESSAGE& message,
                         const QByteArray& data) override;

    // For the library's own tests and tools.
    QNetTcpServer& controlServer() { return m_server; }
    QHostAddress address() const { return m_address; }
    quint16 port() const { return m_port; }
    // Why the configured "ip" cannot be listened on; empty when it can.
    QString addressError() const { return m_addressError; }

private:
    // "max_connections", "max_connections_per_ip", "max_data_sessions",
    // "max_data_sessions_per_client", "claim_timeout_ms", "unclaimed_max_frame",
    // "unclaimed_buffer_budget" and "max_client_backlog".
    void readConnectionLimits(const QJsonObject& config);
    // "max_upload_size", "upload_budget", "upload_budget_per_client",
    // "min_transfer_rate", "transfer_rate_window_ms" and "transfer_deadline_ms".
    void readTransferLimits(const QJsonObject& config);
    // "data_port_min" and "data_port_max".
    void readDataPortRange(const QJsonObject& config);
    // "secrets", "data_tickets", "max_ticket_candidates" and
    // "data_ticket_timeout_ms".
    void readSecurity(const QJsonObject& config);
    // "tls": {"cert": PATH, "key": PATH, "max_handshakes": N}.
    void readTls(const QJsonObject& config);

    QNetTcpServer m_server;
    QHostAddress m_address;
    quint16 m_port = DefaultPort;
    int m_stopped = 1;
    QString m_addressError;
    // With a "tls" key the server starts only with TLS: what it names, or
    // why the key itself is unusable.
    bool m_tlsWanted = false;
    QString m_tlsCert;
    QString m_tlsKey;
    QString m_tlsError;
};

#endif // QNETSERVER_H
