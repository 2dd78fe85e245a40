#include "terminationrequest.h"

#include <QtCore/QProcess>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <cstring>
#include <signal.h>
#endif

#ifdef Q_OS_WIN
#include <windows.h>
#endif

QStringList TerminationRequest::kinds()
{
#ifdef Q_OS_WIN
    return {QStringLiteral("Ctrl-C"), QStringLiteral("Ctrl-Break")};
#else
    return {QStringLiteral("SIGINT"), QStringLiteral("SIGTERM")};
#endif
}

void TerminationRequest::prepare(QProcess* process)
{
#ifdef Q_OS_WIN
    process->setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* args) {
        args->flags |= CREATE_NO_WINDOW;
    });
#else
    Q_UNUSED(process);
#endif
}

bool TerminationRequest::send(const QProcess& process, const QString& kind, QString* error)
{
    if (process.state() != QProcess::Running) {
        *error = QStringLiteral("the program is not running");
        return false;
    }
#ifdef Q_OS_WIN
    const QString event = kind == QLatin1String("Ctrl-C") ? QStringLiteral("c")
                        : kind == QLatin1String("Ctrl-Break") ? QStringLiteral("break") : QString();
    if (event.isEmpty()) {
        *error = QStringLiteral("no such request here: %1").arg(kind);
        return false;
    }
    QProcess sender;
    sender.setProcessChannelMode(QProcess::MergedChannels);
    sender.start(QStringLiteral(ZQ_CONSOLE_EVENT_PATH), {event, QString::number(process.processId())});
    if (!sender.waitForFinished(10000)) {
        *error = QStringLiteral("zq_console_event: %1").arg(sender.errorString());
        return false;
    }
    *error = QString::fromLocal8Bit(sender.readAll()).trimmed();
    return sender.exitStatus() == QProcess::NormalExit && sender.exitCode() == 0;
#else
    const int signalNumber = kind == QLatin1String("SIGINT") ? SIGINT : kind == QLatin1String("SIGTERM") ? SIGTERM : 0;
    if (signalNumber == 0) {
        *error = QStringLiteral("no such request here: %1").arg(kind);
        return false;
    }
    if (::kill(pid_t(process.processId()), signalNumber) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
#endif
}
