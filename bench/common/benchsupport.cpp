/*
 * Supplies the benches with repeatable input, a loopback server and a way to wait for it. Payload
 * bytes depend only on seed and size, so a digest taken before a transfer can be compared with one
 * taken after. createServer() returns a server the caller still has to start and later release
 * with Lib_NetServer_Free(). Its callbacks are awaited through waitFor(), which keeps the calling
 * thread's events running.
 */
#include "benchsupport.h"

#include "server/qnettcpserver.h"
#include "protocol/packmessage.h"
#include "session/zqclientsession.h"
#include "datasession/zqclientdatasession.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QRandomGenerator>
#include <QtNetwork/QTcpServer>

#ifdef Q_OS_WIN
#  include <windows.h>
#endif

namespace bench {

QByteArray payload(quint32 seed, int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator rng(seed);
    rng.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    // fillRange() writes whole 32-bit words; this fills the rest. For size 10, two words cover
    // bytes 0 to 7 and the loop sets 8 and 9.
    for (int i = size - size % 4; i < size; ++i)
        bytes[i] = char(rng.generate());
    return bytes;
}

QByteArray sha256(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

QByteArray frame(const QJsonObject& body)
{
    ZQ_PROTOCOL_MESSAGE message;
    message.body = body;
    return *packMessage(message);
}

int openDescriptors()
{
#ifdef Q_OS_WIN
    DWORD count = 0;
    return ::GetProcessHandleCount(::GetCurrentProcess(), &count) ? int(count) : -1;
#else
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System).size());
#endif
}

quint16 freePort()
{
    // Port 0 lets the system choose; the probe's destructor releases the port on return.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so it gets one check even with a zero timeout.
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        // Without a running event loop, processEvents() can leave deleteLater() objects pending.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

QStringList clientNames(const QString& prefix, int count)
{
    QStringList names;
    for (int i = 0; i < count; ++i)
        names << prefix + QString::number(i);
    return names;
}

INetServer* createServer(INetServerNotify* host, const QStringList& users, quint16 port)
{
    const QByteArray config = QJsonDocument(QJsonObject{
        {"users", QJsonArray::fromStringList(users)}, {"ip", "127.0.0.1"}, {"port", port}}).toJson();
    // constData() points into config, which must outlive the init call.
    NET_SERVER_INIT init{host, config.constData()};
    return Lib_NetServer_Init(&init);
}

bool sessionsDrained(QNetTcpServer& control)
{
    // A session already dropped from the lists still counts while it remains a child object.
    return control.sessions().isEmpty() && control.dataSessions().isEmpty()
        && control.findChildren<zqClientSession*>().isEmpty()
        && control.findChildren<zqClientDataSession*>().isEmpty();
}

}
