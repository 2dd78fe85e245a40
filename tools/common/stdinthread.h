// Where standard input cannot be watched by the event loop (Windows), this
// thread blocks on it and hands each chunk to the reader's thread.
#ifndef STDINTHREAD_H
#define STDINTHREAD_H

#include <QtCore/QAtomicPointer>
#include <QtCore/QByteArray>
#include <QtCore/QThread>

class StdinThread : public QThread
{
    Q_OBJECT
public:
    using QThread::QThread;
    // Interrupts a blocking read where the platform allows it.
    void cancel();

Q_SIGNALS:
    void chunk(const QByteArray& bytes);
    void end();

protected:
    void run() override;

private:
    QAtomicPointer<void> m_handle;
};

#endif // STDINTHREAD_H
