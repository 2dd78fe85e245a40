// The server as the host holds it.
#ifndef QNETSERVER_H
#define QNETSERVER_H

#include "zqnetserver.h"
#include "qnettcpserver.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QObject>
#include <QtNetwork/QHostAddress>

// Reads the configuration once, owns the control server and the address and
// port it listens on, and turns every host operation into one call on it.
//
// It is also a QObject, so that a host reaches what INetServer's fixed
// slots cannot carry through Qt's meta-object system: the statistics (see
// zqNetServerStatistics() in zqnetserver.h). moc wants QObject as the first
// base; the host only ever holds the INetServer part, whose table of
// virtual operations is unchanged.
class QNetServer : public QObject, public INetServer
{
    Q_OBJECT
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

    // The counters, with the gauges read from the server as it is now; the
    // keys are those of ServerStatistics::toJson().
    Q_INVOKABLE QJsonObject statistics();
    // The same as a Prometheus text page (format 0.0.4).
    Q_INVOKABLE QByteArray metrics();

    // For the library's own tests and tools.
    QNetTcpServer& controlServer() { return m_server; }
    const ServerSettings& settings() const { return m_settings; }
    QHostAddress address() const { return m_settings.address; }
    quint16 port() const { return m_settings.port; }
    // Why the configured "ip" cannot be listened on; empty when it can.
    QString addressError() const { return m_settings.addressError; }

private:
    ServerStatistics& refreshedStatistics();

    QNetTcpServer m_server;
    ServerSettings m_settings;
    int m_stopped = 1;
};

#endif // QNETSERVER_H
