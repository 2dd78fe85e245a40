#include "frameclient.h"
#include "jsonlineprocess.h"
#include "protocol/zqmessage.h"

#include <QtCore/QDataStream>
#include <QtCore/QJsonDocument>
#include <QtTest/QTest>

FrameClient::FrameClient(QObject* parent)
    : QObject(parent)
{
    connect(&m_socket, &QTcpSocket::readyRead, this, &FrameClient::onReadyRead);
}

bool FrameClient::connectTo(quint16 port, const QHostAddress& host, const QHostAddress& local,
                            int timeoutMs)
{
    if (!local.isNull() && !m_socket.bind(local))
        return false;
    m_socket.connectToHost(host, port);
    // Ends on either final state, so a refused connection fails at once instead of using up the
    // timeout; the second check tells the two apart.
    return QTest::qWaitFor([this] { return m_socket.state() == QAbstractSocket::ConnectedState
                                        || m_socket.state() == QAbstractSocket::UnconnectedState; },
                           timeoutMs)
        && m_socket.state() == QAbstractSocket::ConnectedState;
}

// Built from Qt's own writer and a QDataStream header, not from the
// library's encoder, so that what tests expect on the wire does not come
// from the code under test.
QByteArray FrameClient::frame(const QJsonObject& body)
{
    const QByteArray text = QJsonDocument(body).toJson(QJsonDocument::Indented);
    // The length counts the bytes of the JSON text alone, without the header.
    return header(ZqFrame::Mark1, ZqFrame::Mark2, ZqFrame::Magic, qint32(text.size())) + text;
}

// Fields are written exactly as given, so a header that disagrees with its body can be built too.
// QDataStream is big-endian by default: the eight bytes are two marks, two of magic and four of
// length, so a length of 5 ends in 00 00 00 05.
QByteArray FrameClient::header(qint8 mark1, qint8 mark2, qint16 magic, qint32 length)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_4_0);
    out << mark1 << mark2 << magic << length;
    return bytes;
}

void FrameClient::send(const QJsonObject& body)
{
    sendRaw(frame(body));
}

void FrameClient::sendRaw(const QByteArray& bytes)
{
    m_socket.write(bytes);
    m_socket.flush();
}

void FrameClient::heartbeat(const QString& name, const QString& clientIp, const QString& serverIp)
{
    send(ZqMessage::heartbeat(name, clientIp, serverIp));
}

void FrameClient::identify(const QString& name)
{
    send(ZqMessage::identify(name));
}

bool FrameClient::waitForMessages(int count, int timeoutMs)
{
    return QTest::qWaitFor([this, count] { return messages.size() >= count; }, timeoutMs);
}

bool FrameClient::waitForDisconnected(int timeoutMs)
{
    return QTest::qWaitFor([this] { return m_socket.state() == QAbstractSocket::UnconnectedState; },
                           timeoutMs);
}

void FrameClient::onReadyRead()
{
    m_parser.appendData(m_socket.readAll());
    while (!m_parser.isEmpty()) {
        messages.append(m_parser.first()->body);
        const ProtocolParser::Text text = m_parser.firstText();
        texts.append(QByteArray(text.data(), text.size));
        m_parser.removeFirst();
    }
}

std::unique_ptr<FrameClient> FrameClient::claimed(quint16 port, const QString& name, JsonLineProcess& host)
{
    auto client = std::make_unique<FrameClient>();
    if (!client->connectTo(port))
        return nullptr;
    client->heartbeat(name);
    if (host.next(JsonLineProcess::event(QStringLiteral("online"), name)).isEmpty())
        return nullptr;
    return client;
}
