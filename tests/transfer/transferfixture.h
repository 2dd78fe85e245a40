// The client ends of data connections for the end-to-end transfer tests,
// next to ServerFixture.
#ifndef TRANSFERFIXTURE_H
#define TRANSFERFIXTURE_H

#include "serverfixture.h"

#include <QtNetwork/QTcpSocket>

#include <functional>

// Runs the event loop until `done` holds. Unlike QTest::qWaitFor it does not
// sleep between rounds, so a stream of small chunks is not slowed down.
bool spinUntil(const std::function<bool()>& done, int timeoutMs = 10000);

class DataClient : public QObject
{
public:
    explicit DataClient(bool readAll = true);
    bool connectTo(quint16 port, const QHostAddress& local = QHostAddress(),
                   const QHostAddress& host = QHostAddress(QHostAddress::LocalHost));
    bool waitGone(int ms = 10000);
    void send(const QByteArray& data);
    void startReading();

    QTcpSocket socket;
    QByteArray bytes;

private:
    bool m_reading = false;
};

QByteArray pattern(int size);

#endif // TRANSFERFIXTURE_H
