// What the kernel still holds for a connection, and a write that waits until
// the other side has read it all, so that each write becomes a read of its own.
#ifndef KERNELQUEUES_H
#define KERNELQUEUES_H

#include <QtCore/QByteArray>

class QTcpSocket;

class KernelQueues
{
public:
    // Bytes waiting to be read on `fd`; -1 when `fd` is not open.
    static int unreadBytes(qintptr fd);
    // Bytes written on `fd` that the peer has not acknowledged; -1 when not open.
    static int unsentBytes(qintptr fd);

    enum Closed { ClosedFails, ClosedCountsAsRead };

    // Writes `bytes` on `sender` and waits until they have left it and the
    // process owning `receiverFd` has read them all. With ClosedCountsAsRead
    // a descriptor that was closed meanwhile ends the wait successfully.
    static bool writeAndWaitUntilRead(QTcpSocket& sender, const QByteArray& bytes, qintptr receiverFd,
                                      Closed closed = ClosedFails, int timeoutMs = 5000);
};

#endif // KERNELQUEUES_H
