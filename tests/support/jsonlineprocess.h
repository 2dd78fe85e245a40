// A child program that speaks JSON lines: commands go to its standard input,
// every standard output line is parsed and kept, standard error is kept as text.
#ifndef JSONLINEPROCESS_H
#define JSONLINEPROCESS_H

#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QProcess>
#include <QtCore/QStringList>

#include <functional>

class JsonLineProcess : public QObject
{
    Q_OBJECT
public:
    using Match = std::function<bool(const QJsonObject&)>;

    explicit JsonLineProcess(QObject* parent = nullptr);
    ~JsonLineProcess() override;

    bool start(const QString& program, const QStringList& arguments, int timeoutMs = 10000);
    void send(const QJsonObject& command);
    void sendRaw(const QByteArray& bytes);
    void closeInput() { m_process.closeWriteChannel(); }

    // The first line at or after the cursor that matches; the cursor moves past it.
    // An empty object when none arrives in time.
    QJsonObject next(const Match& match, int timeoutMs = 10000);
    // Waits until `count` lines in all match.
    bool waitForCount(const Match& match, int count, int timeoutMs = 10000);
    int count(const Match& match) const;
    QList<QJsonObject> matching(const Match& match) const;

    bool waitForFinished(int timeoutMs = 10000);
    // One of TerminationRequest::kinds(); false, with the reason, when it cannot be made.
    bool requestTermination(const QString& kind, QString* error);

    QProcess& process() { return m_process; }
    const QList<QJsonObject>& lines() const { return m_lines; }
    // Standard output lines that were not a JSON object.
    const QList<QByteArray>& badLines() const { return m_badLines; }
    // Standard error as text; a Windows program's text-mode "\r\n" reads as "\n".
    QString errorText() const { return QString::fromLocal8Bit(m_stderr).replace(QLatin1String("\r\n"), QLatin1String("\n")); }
    // Everything the program said: its standard error and each JSON line,
    // for checks that something never appears in any of it.
    QByteArray everything() const;

    static Match event(const QString& name);
    static Match event(const QString& name, const QString& client);
    static Match reply(const QString& name);

private Q_SLOTS:
    void slotStdout();
    void slotStderr();

private:
    QProcess m_process;
    QByteArray m_pending;
    QByteArray m_stderr;
    QList<QJsonObject> m_lines;
    QList<QByteArray> m_badLines;
    int m_cursor = 0;
};

#endif // JSONLINEPROCESS_H
