// A raw control-protocol client for tests: writes frames (or any bytes) and
// decodes what the server sends back.
#ifndef FRAMECLIENT_H
#define FRAMECLIENT_H

#include "protocol/protocolparser.h"

#include <QtCore/QJsonObject>
#include <QtCore/QObject>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpSocket>

#include <memory>

class JsonLineProcess;

class FrameClient : public QObject
{
    Q_OBJECT
public:
    explicit FrameClient(QObject* parent = nullptr);

    // Connects to host:port, optionally from a given local address; waits
    // with the event loop running.
    bool connectTo(quint16 port, const QHostAddress& host = QHostAddress::LocalHost,
                   const QHostAddress& local = QHostAddress(), int timeoutMs = 5000);

    static QByteArray frame(const QJsonObject& body);
    // Connects to a zqnet-host's control port on loopback and sends the
    // heartbeat of `name`; null unless `host` reports the client online.
    static std::unique_ptr<FrameClient> claimed(quint16 port, const QString& name, JsonLineProcess& host);
    static QByteArray header(qint8 mark1, qint8 mark2, qint16 magic, qint32 length);

    void send(const QJsonObject& body);
    void sendRaw(const QByteArray& bytes);
    void heartbeat(const QString& name, const QString& clientIp = QStringLiteral("127.0.0.1"),
                   const QString& serverIp = QStringLiteral("127.0.0.1"));
    void identify(const QString& name);

    // Waits until at least `count` messages have arrived in total.
    bool waitForMessages(int count, int timeoutMs = 5000);
    bool waitForDisconnected(int timeoutMs = 5000);
    bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    void close() { m_socket.close(); }
    void abort() { m_socket.abort(); }

    QTcpSocket& socket() { return m_socket; }
    QList<QJsonObject> messages;
    // The body of each message as its bytes came, in the same order.
    QList<QByteArray> texts;

private Q_SLOTS:
    void onReadyRead();

private:
    QTcpSocket m_socket;
    ProtocolParser m_parser;
};

#endif // FRAMECLIENT_H
