#pragma once

#include "hostrun.h"

// What an attack gets (the running host, its port, the scale of the counts),
// what it gives back, and the table entry that names it.

namespace zqattack {

struct Context
{
    HostRun* run = nullptr;
    quint16 port = 0;
    double scale = 1.0;
    int count(int n) const { return qMax(1, int(n * scale)); }
    Stats stats() const { return run->stats(); }
    bool alive() const { return !stats().finished; }
    void invoke(const char* method, bool argument)
    {
        QMetaObject::invokeMethod(run, method, Qt::BlockingQueuedConnection, Q_ARG(bool, argument));
    }
    // Keeps the attack's state for `ms`, or until the host is gone.
    void hold(int ms)
    {
        const qint64 end = nowMs() + ms;
        while (nowMs() < end && alive())
            pause(50);
    }
    int baselineFds = 0;
    // The first data port, for attacks that move the data ports (0 otherwise).
    quint16 dataPort = 0;
};

struct Outcome
{
    QString figure;
    QJsonObject details;
};

struct Attack
{
    QString name;
    QString fault;        // what it does, for the table
    QString limit;        // the host's descriptor limit
    QStringList environment;
    QString ip = QStringLiteral("127.0.0.1");
    std::function<Outcome(Context&)> body;
    QStringList hostArguments = {};
    // Further configuration keys; TLS attacks get "tls" with a throwaway
    // certificate, the legitimate client speaks TLS, the data ports move to
    // a block of their own (Context::dataPort), as they do with ownDataPorts.
    QJsonObject config = {};
    bool tls = false;
    bool memcheck = false;
    int uploadDelayMs = 0;
    bool ownDataPorts = false;
};

// mallory's secret, for the attacks on claims that configure one.
const QString kMallorySecret = QStringLiteral("mallory-9d2e-secret");

enum class TlsOpening { Idle, PartialHello, WholeHello };

// A claimed client of the attacker's own.
bool claim(Context& c, RawClient& client);

// The table of every attack, in the order they run (attacks.cpp).
QList<Attack> attacks();

// attacks_connections.cpp: Connections held open, closed cleanly, or left in the kernel's backlog.
Outcome idleConnections(Context& c, int wanted, int holdMs);
Outcome cleanDisconnects(Context& c);
Outcome backlogRefusedUploads(Context& c);
Outcome backlogEcho(Context& c);
Outcome backlogVanished(Context& c);

// attacks_data.cpp: Data sessions: upload requests, slow and oversized uploads, hogs of the data budget, offers dropped early.
Outcome uploadRequests(Context& c);
Outcome hugeDataSize(Context& c);
Outcome dataSlowloris(Context& c);
Outcome dataSessionHog(Context& c);
Outcome uploadBudgetHog(Context& c);
Outcome earlyOfferClose(Context& c);

// attacks_frames.cpp: Control frames the decoder must bound: unfinished frames, duplicate keys, nested arrays.
Outcome unfinishedFrames(Context& c);
Outcome duplicateKeys(Context& c);
Outcome duplicateKeysClaimed(Context& c);
Outcome duplicateKeysUnclaimed(Context& c);
Outcome nestedArrays(Context& c);

// attacks_host.cpp: The host program's side: its log, its configuration check, a slow driver, output nobody reads.
Outcome logAmplification(Context& c);
Outcome ipTypo(Context& c);
Outcome slowDriver(Context& c);
Outcome unreadOutput(Context& c);
Outcome longMessage(Context& c);

// attacks_claims.cpp: Claims: secrets guessed, and whether a claim's timing tells a right name from a wrong one.
Outcome secretGuessing(Context& c);
Outcome claimTiming(Context& c);

// attacks_tls.cpp: TLS: peer errors, strangers and crowds on the data ports, idle and half-sent ClientHellos.
Outcome tlsPeerErrors(Context& c);
Outcome tlsDataStranger(Context& c);
Outcome tlsDataCrowd(Context& c);
Outcome tlsConnections(Context& c, TlsOpening opening);
Outcome tlsLockout(Context& c);

}
