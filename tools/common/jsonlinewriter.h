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
// their own, so a driver that reads slowly (or not at all) never holds up
// the server: the queue grows instead, keeps every line in order and is
// reported on standard error when it grows past the backlog limit. A plain
// thread serves every platform; Windows cannot watch a console or pipe
// handle for write readiness.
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
    void writeLine(const QByteArray& line);

    // To the current writer; without one (or before it runs), written and
    // flushed at once.
    static void write(const QJsonObject& object);

protected:
    void run() override;

private:
    std::FILE* m_out;
    const QString m_program;
    QMutex m_mutex;
    QWaitCondition m_wake;
    QList<QByteArray> m_queue;
    qint64 m_queued = 0;        // bytes queued or being written
    qint64 m_limit = DefaultBacklogLimit;
    bool m_overLimit = false;
    bool m_failed = false;
    bool m_stopping = false;
};

#endif // JSONLINEWRITER_H
