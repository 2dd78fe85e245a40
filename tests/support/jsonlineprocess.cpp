#include "jsonlineprocess.h"
#include "terminationrequest.h"

#include <QtCore/QJsonDocument>
#include <QtTest/QTest>


JsonLineProcess::JsonLineProcess(QObject* parent)
    : QObject(parent)
{
    connect(&m_process, &QProcess::readyReadStandardOutput, this, &JsonLineProcess::slotStdout);
    connect(&m_process, &QProcess::readyReadStandardError, this, &JsonLineProcess::slotStderr);
}

JsonLineProcess::~JsonLineProcess()
{
    // A QProcess must not be destroyed while its child runs, so the child is killed and given up
    // to five seconds to end.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool JsonLineProcess::start(const QString& program, const QStringList& arguments, int timeoutMs)
{
    TerminationRequest::prepare(&m_process);
    m_process.start(program, arguments);
    return m_process.waitForStarted(timeoutMs);
}

void JsonLineProcess::send(const QJsonObject& command)
{
    // Compact JSON holds no raw line break, so the added one marks the end of the command.
    sendRaw(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
}

void JsonLineProcess::sendRaw(const QByteArray& bytes)
{
    m_process.write(bytes);
}

// Searches from the cursor and moves it past the match. With lines A, B, C and the cursor at 0,
// matching B sets it to 2, so a later call cannot return A. Without a match the cursor stays put,
// the lines are searched again on the next poll, and a timeout gives an empty object.
QJsonObject JsonLineProcess::next(const Match& match, int timeoutMs)
{
    QJsonObject found;
    const bool matched = QTest::qWaitFor([&] {
        for (int i = m_cursor; i < m_lines.size(); ++i) {
            if (match(m_lines.at(i))) {
                found = m_lines.at(i);
                m_cursor = i + 1;
                return true;
            }
        }
        return false;
    }, timeoutMs);
    return matched ? found : QJsonObject();
}

bool JsonLineProcess::waitForCount(const Match& match, int count, int timeoutMs)
{
    // Counts from the first line, including those next has already passed. The this-> is needed
    // because the parameter hides the method.
    return QTest::qWaitFor([&] { return this->count(match) >= count; }, timeoutMs);
}

int JsonLineProcess::count(const Match& match) const
{
    return int(std::count_if(m_lines.begin(), m_lines.end(), match));
}

QList<QJsonObject> JsonLineProcess::matching(const Match& match) const
{
    QList<QJsonObject> result;
    for (const QJsonObject& line : m_lines) {
        if (match(line))
            result.append(line);
    }
    return result;
}

bool JsonLineProcess::waitForFinished(int timeoutMs)
{
    // Output read on the way is parsed by the slots.
    return QTest::qWaitFor([this] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
}

bool JsonLineProcess::requestTermination(const QString& kind, QString* error)
{
    return TerminationRequest::send(m_process, kind, error);
}

JsonLineProcess::Match JsonLineProcess::event(const QString& name)
{
    // The name is captured by value because the predicate outlives this call.
    return [name](const QJsonObject& line) { return line.value(QLatin1String("event")).toString() == name; };
}

JsonLineProcess::Match JsonLineProcess::event(const QString& name, const QString& client)
{
    return [name, client](const QJsonObject& line) {
        return line.value(QLatin1String("event")).toString() == name
            && line.value(QLatin1String("client")).toString() == client;
    };
}

JsonLineProcess::Match JsonLineProcess::reply(const QString& name)
{
    return [name](const QJsonObject& line) { return line.value(QLatin1String("reply")).toString() == name; };
}

void JsonLineProcess::slotStdout()
{
    // What is pending holds no newline: only the new bytes are searched, so
    // a line of hundreds of megabytes costs no quadratic scanning.
    int begin = 0;
    int from = m_pending.size();
    m_pending.append(m_process.readAllStandardOutput());
    for (int newline; (newline = m_pending.indexOf('\n', from)) >= 0; begin = from = newline + 1) {
        const QByteArray line = m_pending.mid(begin, newline - begin);
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        if (error.error == QJsonParseError::NoError && document.isObject())
            m_lines.append(document.object());
        else
            m_badLines.append(line);
    }
    m_pending.remove(0, begin);
}

void JsonLineProcess::slotStderr()
{
    m_stderr.append(m_process.readAllStandardError());
}

QByteArray JsonLineProcess::everything() const
{
    QByteArray all = errorText().toUtf8();
    // Accepted lines are written out again from their parsed form, so spacing and key order can
    // differ from what the process printed.
    for (const QJsonObject& line : m_lines)
        all += QJsonDocument(line).toJson(QJsonDocument::Compact);
    return all;
}
