#include "dataclient.h"
#include "spinuntil.h"

#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtTest/QTest>

DataClient::DataClient(bool readAll)
{
    if (readAll)
        startReading();
}

void DataClient::startReading()
{
    socket.setReadBufferSize(0);
    if (!m_reading)
        connect(&socket, &QTcpSocket::readyRead, this, [this] { bytes += socket.readAll(); });
    m_reading = true;
    // Before the connection exists there is nothing to take, and reading a
    // closed device only earns a warning.
    if (socket.isOpen())
        bytes += socket.readAll();
}

bool DataClient::limitBuffers(int bytes)
{
    // The system's option needs a socket, which only a bind creates this early.
    if (!socket.bind(QHostAddress(QHostAddress::LocalHost), 0))
        return false;
    socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, bytes);
    socket.setReadBufferSize(bytes);
    return true;
}

bool DataClient::connectTo(quint16 port, const QHostAddress& local, const QHostAddress& host)
{
    if (!local.isNull() && !socket.bind(local))
        return false;
    // A short transfer may be over before the loop looks again: count the
    // connection as made once the socket has said so, and stop waiting right
    // there. A poll timer is not enough: Windows delivers WM_TIMER only to an
    // empty message queue, so while a peer floods the socket the poll would
    // first run after the whole transfer.
    bool connected = false;
    QEventLoop loop;
    const QMetaObject::Connection watch = connect(&socket, &QTcpSocket::connected, this, [&] {
        connected = true;
        loop.quit();
    });
    const QMetaObject::Connection gone = connect(&socket, &QAbstractSocket::stateChanged, this,
                                                 [&](QAbstractSocket::SocketState state) {
        if (state == QAbstractSocket::UnconnectedState)
            loop.quit();
    });
    socket.connectToHost(host, port);
    if (!connected && socket.state() != QAbstractSocket::UnconnectedState) {
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    disconnect(watch);
    disconnect(gone);
    return connected;
}

bool DataClient::waitGone(int ms)
{
    return spinUntil([this] { return socket.state() == QAbstractSocket::UnconnectedState; }, ms);
}

void DataClient::send(const QByteArray& data)
{
    socket.write(data);
    socket.flush();
}

QByteArray DataClient::fetch(quint16 port, int expected)
{
    QTcpSocket socket;
    QByteArray received;
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] { received += socket.readAll(); });
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return QByteArray();
    if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState
                                   || received.size() > expected; }, 10000))
        return QByteArray("timed out");
    received += socket.readAll();
    return received;
}

bool DataClient::upload(quint16 port, const QByteArray& bytes)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return false;
    socket.write(bytes);
    socket.disconnectFromHost();
    return QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 10000);
}
