/*
 * Diverts Qt's log messages into the innermost living capture. The constructor installs a static
 * handler, which reaches its object through s_current, and the queries take the same mutex as the
 * handler because Qt may log from several threads. Captures must end in the reverse order of their
 * creation, since each restores the handler and the capture it found.
 */
#include "logcapture.h"

#include <cstdio>

LogCapture* LogCapture::s_current = nullptr;

LogCapture::LogCapture()
    : m_outer(s_current)
{
    s_current = this;
    m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    // A capture made inside another (a test's own inside a fixture's) hands
    // the lines back to the outer one when it ends.
    qInstallMessageHandler(m_previous);
    s_current = m_outer;
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (qEnvironmentVariableIsSet("ZQ_TEST_VERBOSE"))
        std::fprintf(stderr, "[log %d] %s\n", int(type), qPrintable(text));
    // With nested captures only the innermost stores the line, and nothing is passed on to the
    // handler that was installed before.
    if (LogCapture* self = s_current) {
        QMutexLocker lock(&self->m_mutex);
        self->m_lines.append({type, text});
    }
}

QList<LogCapture::Line> LogCapture::lines() const
{
    QMutexLocker lock(&m_mutex);
    // The caller gets a copy, so it can walk the lines without the lock while new ones arrive.
    return m_lines;
}

int LogCapture::count(QtMsgType type, const QString& text) const
{
    QMutexLocker lock(&m_mutex);
    int n = 0;
    for (const Line& line : m_lines)
        n += line.type == type && line.text == text;
    return n;
}

int LogCapture::countPrefix(QtMsgType type, const QString& prefix) const
{
    QMutexLocker lock(&m_mutex);
    int n = 0;
    for (const Line& line : m_lines)
        n += line.type == type && line.text.startsWith(prefix);
    return n;
}

int LogCapture::countType(QtMsgType type) const
{
    QMutexLocker lock(&m_mutex);
    int n = 0;
    for (const Line& line : m_lines)
        n += line.type == type;
    return n;
}

void LogCapture::clear()
{
    QMutexLocker lock(&m_mutex);
    m_lines.clear();
}
