// Reads standard input line by line without blocking the event loop; both
// programs take their commands through it.
//
// On Unix a QSocketNotifier watches the descriptor; standard input that no
// notifier can wait on (a regular file, /dev/null, which epoll refuses) is
// always readable and is read a chunk per pass of the event loop instead, so
// every dispatcher reads it. On Windows a notifier takes only sockets, so a
// StdinThread blocks on the handle instead and hands each chunk over to the
// reader's thread.
//
// A line ends at '\n' (a '\r' before it is dropped); a last line without a
// newline still counts at the end of input. A line longer than the limit
// (MaxLineLength bytes unless the constructor says otherwise; its '\n' or
// "\r\n" not counted) is dropped whole and reported once with lineTooLong(),
// however the reads split it.
#ifndef STDINLINEREADER_H
#define STDINLINEREADER_H

#include <QtCore/QByteArray>
#include <QtCore/QObject>

class QSocketNotifier;
class QThread;
class QTimer;

class StdinLineReader : public QObject
{
    Q_OBJECT
public:
    enum : int { MaxLineLength = 1024 * 1024 * 1024 };

    explicit StdinLineReader(QObject* parent = nullptr, int maxLineLength = MaxLineLength);
    ~StdinLineReader() override;

    void start();
    // Stops reading; no line is delivered after this returns.
    void stop();

Q_SIGNALS:
    void lineReceived(const QByteArray& line);
    // A line longer than the limit was dropped.
    void lineTooLong();
    // Standard input has ended; every line has been delivered before.
    void endOfInput();

private Q_SLOTS:
    void slotReadable();
    void slotChunk(const QByteArray& bytes);
    void slotEnd();

private:
    void append(const char* data, qint64 size);
    void finish();
    void stopWatching();

    const int m_maxLineLength;
    QSocketNotifier* m_notifier = nullptr;
    QTimer* m_fileTimer = nullptr;
    QThread* m_thread = nullptr;
    QByteArray m_buffer;
    int m_scanned = 0;
    bool m_discarding = false;
    bool m_stopped = false;
    bool m_ended = false;
};

#endif // STDINLINEREADER_H
