// Reads standard input line by line from the event loop.
#ifndef STDINREADER_H
#define STDINREADER_H

#include <QtCore/QByteArray>
#include <QtCore/QObject>

class QSocketNotifier;

class StdinReader : public QObject
{
    Q_OBJECT
public:
    // A line this long without a line break is dropped, so that input that
    // never ends a line cannot take all memory.
    enum : int { MaxLineLength = 256 * 1024 * 1024 };

    explicit StdinReader(QObject* parent = nullptr);
    void start();

Q_SIGNALS:
    void lineRead(const QByteArray& line);
    void lineTooLong();
    void endOfInput();

private Q_SLOTS:
    void slotActivated();

private:
    QSocketNotifier* m_notifier = nullptr;
    QByteArray m_buffer;
    bool m_discarding = false;
};

#endif // STDINREADER_H
