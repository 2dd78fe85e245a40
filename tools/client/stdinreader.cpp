/*
 * Splits what each read of standard input returns into lines, holding an unfinished tail in
 * m_buffer until a later read completes it. An overlong line sets m_discarding, which skips bytes
 * up to the next newline.
 */
#include "stdinreader.h"

#include <QtCore/QSocketNotifier>

#include <cerrno>
#include <unistd.h>

StdinReader::StdinReader(QObject* parent)
    : QObject(parent)
{
}

void StdinReader::start()
{
    m_notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(m_notifier, SIGNAL(activated(int)), this, SLOT(slotActivated()));
}

void StdinReader::slotActivated()
{
    char chunk[65536];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        m_notifier->setEnabled(false);
        // A last line without a newline is still delivered, unless it is the rest of a dropped
        // one.
        if (!m_buffer.isEmpty() && !m_discarding)
            Q_EMIT lineRead(m_buffer);
        m_buffer.clear();
        Q_EMIT endOfInput();
        return;
    }

    int start = 0;
    for (int i = 0; i < int(n); ++i) {
        if (chunk[i] != '\n')
            continue;
        if (!m_discarding) {
            m_buffer.append(chunk + start, i - start);
            const QByteArray line = m_buffer;
            m_buffer.clear();
            Q_EMIT lineRead(line);
        }
        // The newline ends the dropped line, so the next one is read normally.
        m_discarding = false;
        start = i + 1;
    }
    if (!m_discarding)
        m_buffer.append(chunk + start, int(n) - start);
    if (m_buffer.size() > MaxLineLength) {
        m_buffer.clear();
        m_discarding = true;
        Q_EMIT lineTooLong();
    }
}
