// The default connection limits, from what the process may open.
#ifndef DESCRIPTORBUDGET_H
#define DESCRIPTORBUDGET_H

#include <QtCore/QtGlobal>

// Costs, as the server spends them:
// - a control connection: its socket, one descriptor, and one thread (its
//   idle thread waits on a condition variable, not on a descriptor);
// - a data session: its listener and later its accepted socket, two
//   descriptors, and one thread;
// - a connection turned away at a limit: one descriptor for the moment
//   between accept and close.
// Out of the soft RLIMIT_NOFILE limit L the process keeps 64 + L/16 for
// itself (standard streams, the listener, Qt's own wake-up descriptors, the
// host's files and libraries). Data sessions get an eighth of the rest, at
// least 16 and at most 1024 of them; control connections get what remains
// after the data sessions' two descriptors each and one spare for turning
// connections away. Threads cap both: at most 30000 session threads in all
// (each costs two memory mappings, its stack and its guard page, and Linux
// allows 65530 mappings per process by default), and no more than a finite
// soft RLIMIT_NPROC minus 64.
//
// With L = 1024: 128 kept, 112 data sessions (224 descriptors), 671 control
// connections. With L = 30000: 1939 kept, 1024 data sessions, 26012 control
// connections. Windows has no descriptor limit; a fixed L of 16384 stands in
// for it there (13247 control connections, 1024 data sessions).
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
    };

    int maxConnections = 0;
    int maxDataSessions = 0;

    // The soft limits of the running process; -1 for no limit.
    static qint64 descriptorLimit();
    static qint64 threadLimit();
    static DescriptorBudget fromLimits(qint64 descriptors, qint64 threads);
    static DescriptorBudget current() { return fromLimits(descriptorLimit(), threadLimit()); }
};

#endif // DESCRIPTORBUDGET_H
