// Standard output of both programs: one compact JSON object per line.
#ifndef JSONLINEWRITER_H
#define JSONLINEWRITER_H

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QString>
#include <QtCore/QThread>
#include <QtCore/QWaitCondition>

#include <cstdio>

// Lines are queued by the event loop's thread and written by a thread of
// their own, so a driver that reads slowly (or not at all) does not hold up
// the server: the queue grows instead (up to the overflow limit below),
// keeps every line in order and is reported on standard error when it grows
// past the backlog limit. A plain
// thread serves every platform; Windows cannot watch a console or pipe
// handle for write readiness.
//
// A line is formatted and queued in chunks (CompactJsonWriter), so a long
// one is never held whole nor copied. With an overflow limit set, the thread
// that queues past it waits (one warning) until the reader has taken enough;
// a reader that takes nothing for the stall time ends the program instead:
// one line on standard error, everything waiting and everything later
// discarded, and the application told to exit with the status given. Memory
// that runs out while a line is formatted ends it the same way.
class JsonLineWriter : public QThread
{
    Q_OBJECT
public:
    enum : qint64 { DefaultBacklogLimit = 64 * 1024 * 1024 };

    // The first writer constructed becomes the one write() uses. Its warnings
    // on standard error start with the application name.
    explicit JsonLineWriter(std::FILE* out = stdout, QObject* parent = nullptr);
    // Writes everything still queued, then ends the thread.
    ~JsonLineWriter() override;

    void setBacklogLimit(qint64 bytes);
    // 0 (the default): no limit, the queue grows as long as memory lasts.
    void setOverflowLimit(qint64 bytes, int stallMs, int exitStatus);

    // One line of text, its newline included.
    void writeLine(const QByteArray& line);

    // To the current writer; without one (or before it runs), written and
    // flushed at once.
    static void write(const QJsonObject& object);

protected:
    void run() override;

private:
    void writeObject(const QJsonObject& object);
    // Queues one chunk of a line; false once nothing more is wanted.
    bool take(const QByteArray& chunk);
    // Waits while more than the overflow limit is queued; false when the
    // reader stalled and the program is ending.
    bool pause();
    void overflow(const QString& reason);

    std::FILE* m_out;
    const QString m_program;
    QMutex m_lineMutex;   // held while a line is formatted, so lines never mix
    QMutex m_mutex;
    QWaitCondition m_wake;
    QWaitCondition m_drained;   // the writer took some
    QList<QByteArray> m_queue;
    qint64 m_queued = 0;        // bytes queued or being written
    qint64 m_limit = DefaultBacklogLimit;
    qint64 m_overflowLimit = 0;
    int m_stallMs = 10000;
    int m_overflowStatus = 0;
    bool m_overflowed = false;
    bool m_overLimit = false;
    bool m_waitWarned = false;   // the wait past the overflow limit has been logged
    bool m_failed = false;
    bool m_stopping = false;
};

#endif // JSONLINEWRITER_H
