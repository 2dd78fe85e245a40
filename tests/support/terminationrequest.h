// Asks a child program to end as a user or the system would: SIGINT or
// SIGTERM on Unix; Ctrl-C or Ctrl-Break on the child's console on Windows.
#ifndef TERMINATIONREQUEST_H
#define TERMINATIONREQUEST_H

#include <QtCore/QStringList>

class QProcess;

namespace TerminationRequest {
// The requests this system can make: "SIGINT", "SIGTERM"; "Ctrl-C", "Ctrl-Break".
QStringList kinds();
// Call before the start. Windows: the child gets a console of its own, without
// a window, so that an event sent to it reaches nothing of the test's.
void prepare(QProcess* process);
// False, with the reason, when the request could not be made.
bool send(const QProcess& process, const QString& kind, QString* error);
}

#endif // TERMINATIONREQUEST_H
