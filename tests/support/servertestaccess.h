// What the tests and benchmarks set on the control server that no host
// configures: the clock, the data port counter, the session timeouts.
#ifndef SERVERTESTACCESS_H
#define SERVERTESTACCESS_H

#include "server/qnettcpserver.h"

#include <functional>

class DataTicketGate;
class zqClientDataSession;

class ServerTestAccess
{
public:
    // The data port tried last; the next transfer takes the one after it.
    static void setDataPort(QNetTcpServer& server, quint16 lastTried);
    // How long a data session waits for its peer and for its transfer.
    static void setDataSessionTimeouts(QNetTcpServer& server, int listenMs, int transferMs);
    // The clock of the data session registry; null restores the system's.
    static void setClock(QNetTcpServer& server, std::function<qint64()> clock);
    static void setAcceptPause(QNetTcpServer& server, int ms);
    // Stack size of the session threads; 0 is the system's default.
    static void setSessionStackSize(QNetTcpServer& server, uint bytes);
    // TCP_NODELAY on control and data connections.
    static void setLowDelay(QNetTcpServer& server, bool on);
    // The least time between two lines of a repeating warning, everywhere.
    static void setLogInterval(QNetTcpServer& server, int ms);
    static void setLogInterval(ConnectionAdmission& admission, int ms);
    // Changes the settings in force without loading the clients again, so
    // that the clients online stay so.
    static void changeSettings(QNetTcpServer& server, const std::function<void(ServerSettings&)>& edit);

    static const DataTicketGate& ticketGate(const zqClientDataSession& session);
};

#endif // SERVERTESTACCESS_H
