// Reads standard input line by line without blocking the event loop.
#ifndef COMMANDREADER_H
#define COMMANDREADER_H

#include <QtCore/QByteArray>
#include <QtCore/QObject>

class QSocketNotifier;
class QThread;

class CommandReader : public QObject
{
    Q_OBJECT
public:
    enum : int { MaxLineLength = 1024 * 1024 * 1024 };

    explicit CommandReader(QObject* parent = nullptr);
    ~CommandReader() override;

    void start();
    // Stops reading; no line is delivered after this returns.
    void stop();

Q_SIGNALS:
    void lineReceived(const QByteArray& line);
    // A line longer than MaxLineLength was dropped.
    void lineTooLong();
    void endOfInput();

private Q_SLOTS:
    void slotReadable();
    void slotChunk(const QByteArray& bytes);
    void slotEnd();

private:
    void append(const char* data, qint64 size);
    void finish();

    QSocketNotifier* m_notifier = nullptr;
    QThread* m_thread = nullptr;
    QByteArray m_buffer;
    int m_scanned = 0;
    bool m_discarding = false;
    bool m_stopped = false;
    bool m_ended = false;
};

#endif // COMMANDREADER_H
