// The client end of a data connection; collects whatever arrives.
#ifndef DATACLIENT_H
#define DATACLIENT_H

#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpSocket>

class DataClient : public QObject
{
public:
    explicit DataClient(bool readAll = true);
    bool connectTo(quint16 port, const QHostAddress& local = QHostAddress(),
                   const QHostAddress& host = QHostAddress(QHostAddress::LocalHost));
    bool waitGone(int ms = 10000);
    void send(const QByteArray& data);
    void startReading();
    // Binds to the loopback address and keeps both the system's receive
    // buffer and the socket's own read buffer at `bytes`, so a sender can
    // get no further ahead than that while this client does not read.
    bool limitBuffers(int bytes);

    // Reads an offer from the data port `port` on loopback until the server
    // closes it (or more than `expected` bytes came); empty when no
    // connection was made, "timed out" after 10 s.
    static QByteArray fetch(quint16 port, int expected);
    // Sends `bytes` to the data port `port` on loopback and closes; true once
    // the connection has ended.
    static bool upload(quint16 port, const QByteArray& bytes);

    QTcpSocket socket;
    QByteArray bytes;

private:
    bool m_reading = false;
};

#endif // DATACLIENT_H
