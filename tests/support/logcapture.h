// Captures the lines the library logs, as Qt renders them.
#ifndef LOGCAPTURE_H
#define LOGCAPTURE_H

#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QString>
#include <QtCore/QtGlobal>

class LogCapture
{
public:
    struct Line
    {
        QtMsgType type;
        QString text;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QList<Line> lines() const;
    // Lines of `type` whose text equals `text` exactly.
    int count(QtMsgType type, const QString& text) const;
    // Lines of `type` whose text starts with `prefix`.
    int countPrefix(QtMsgType type, const QString& prefix) const;
    int countType(QtMsgType type) const;
    void clear();

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& text);

    mutable QMutex m_mutex;
    QList<Line> m_lines;
    QtMessageHandler m_previous = nullptr;
    LogCapture* m_outer = nullptr;
    static LogCapture* s_current;
};

#endif // LOGCAPTURE_H
