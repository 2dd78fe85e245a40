#include "dataclient.h"
#include "spinuntil.h"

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
    // connection as made once the socket has said so.
    bool connected = false;
    const QMetaObject::Connection watch =
        connect(&socket, &QTcpSocket::connected, this, [&connected] { connected = true; });
    socket.connectToHost(host, port);
    spinUntil([&] { return connected || socket.state() == QAbstractSocket::UnconnectedState; });
    disconnect(watch);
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
