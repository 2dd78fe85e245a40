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
    const ServerSettings& settings() const { return m_settings; }
    QHostAddress address() const { return m_settings.address; }
    quint16 port() const { return m_settings.port; }
    // Why the configured "ip" cannot be listened on; empty when it can.
    QString addressError() const { return m_settings.addressError; }

private:
    QNetTcpServer m_server;
    ServerSettings m_settings;
    int m_stopped = 1;
};

#endif // QNETSERVER_H
