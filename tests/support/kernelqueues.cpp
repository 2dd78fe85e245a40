#include "kernelqueues.h"

#include <QtNetwork/QTcpSocket>
#include <QtTest/QTest>

#include <sys/ioctl.h>

int KernelQueues::unreadBytes(qintptr fd)
{
    int n = 0;
    return ::ioctl(int(fd), FIONREAD, &n) == 0 ? n : -1;
}

int KernelQueues::unsentBytes(qintptr fd)
{
    int n = 0;
    return ::ioctl(int(fd), TIOCOUTQ, &n) == 0 ? n : -1;
}

bool KernelQueues::writeAndWaitUntilRead(QTcpSocket& sender, const QByteArray& bytes, qintptr receiverFd,
                                         Closed closed, int timeoutMs)
{
    sender.write(bytes);
    sender.flush();
    const auto drained = [closed](int queued) { return queued == 0 || (closed == ClosedCountsAsRead && queued < 0); };
    return QTest::qWaitFor([&] {
        return sender.bytesToWrite() == 0 && drained(unsentBytes(sender.socketDescriptor()))
            && drained(unreadBytes(receiverFd));
    }, timeoutMs);
}
