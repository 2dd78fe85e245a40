// The default connection limits, from what the process may open.
#ifndef DESCRIPTORBUDGET_H
#define DESCRIPTORBUDGET_H

#include <QtCore/QtGlobal>

// Costs, as the server spends them:
// - a control connection: its socket, one descriptor, and one thread (its
//   idle thread waits on a condition variable, not on a descriptor);
// - a data session: its listener, and at most one accepted socket, or before
//   that every connection its port can hold while they wait: up to
//   max_handshakes TLS handshakes with TLS, and up to max_ticket_candidates
//   connections waiting for their ticket with data tickets. So 2 descriptors
//   plain, 1 + 16 with TLS, 1 + 8 with tickets, 1 + 24 with both (the
//   defaults); and one thread;
// - a connection turned away at a limit: one descriptor for the moment
//   between accept and close.
// Out of the soft RLIMIT_NOFILE limit L the process keeps 64 + L/16 for
// itself (standard streams, the listener, Qt's own wake-up descriptors, the
// host's files and libraries). Data sessions get a quarter of the rest, as
// many as their cost D each allows, at least 16 and at most 1024 of them,
// but never more than half the rest; control connections get what remains
// after the data sessions' D descriptors each and one spare for turning
// connections away. Threads cap both: at most 30000 session threads in all
// (each costs two memory mappings, its stack and its guard page, and Linux
// allows 65530 mappings per process by default), and no more than a finite
// soft RLIMIT_NPROC minus 64.
//
// With L = 1024: 128 kept; plain, 112 data sessions (224 descriptors) and
// 671 control connections; with TLS, 16 data sessions (272) and 623; with
// TLS and tickets, 16 (400) and 495. With L = 30000: 1939 kept, 1024 data
// sessions and 26012 control connections plain; with TLS 412 data sessions
// and 21056 control connections. Windows has no descriptor limit; a fixed L
// of 16384 stands in for it there (plain: 13247 control connections, 1024
// data sessions).
struct DescriptorBudget
{
    enum : int {
        MaxThreads = 30000,
        MinDataSessions = 16,
        MaxDataSessions = 1024,
        WindowsDescriptors = 16384,
        // Kept for the process itself, out of each of the two limits.
        KeptDescriptors = 64,
        KeptThreads = 64,
        // A plain data session without tickets: its listener and its socket.
        PlainDataSessionDescriptors = 2,
    };

    int maxConnections = 0;
    int maxDataSessions = 0;

    // The soft limits of the running process; -1 for no limit.
    static qint64 descriptorLimit();
    static qint64 threadLimit();
    // The descriptors one data session can hold at once: `handshakes` TLS
    // handshakes (0 without TLS) and `ticketCandidates` connections waiting
    // for their ticket (0 without tickets) besides its listener.
    static qint64 dataSessionDescriptors(qint64 handshakes, qint64 ticketCandidates);
    static DescriptorBudget fromLimits(qint64 descriptors, qint64 threads,
                                       qint64 perDataSession = PlainDataSessionDescriptors);
    static DescriptorBudget current(qint64 perDataSession = PlainDataSessionDescriptors)
    {
        return fromLimits(descriptorLimit(), threadLimit(), perDataSession);
    }
};

#endif // DESCRIPTORBUDGET_H
