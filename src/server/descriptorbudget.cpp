#include "descriptorbudget.h"

#include <algorithm>

#ifndef Q_OS_WIN
#  include <sys/resource.h>
#endif

qint64 DescriptorBudget::descriptorLimit()
{
#ifdef Q_OS_WIN
    return WindowsDescriptors;
#else
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return -1;
    return qint64(limit.rlim_cur);
#endif
}

qint64 DescriptorBudget::threadLimit()
{
#if defined(Q_OS_WIN) || !defined(RLIMIT_NPROC)
    return -1;
#else
    rlimit limit{};
    if (::getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return -1;
    return qint64(limit.rlim_cur);
#endif
}

qint64 DescriptorBudget::dataSessionDescriptors(qint64 handshakes, qint64 ticketCandidates)
{
    // Once the data connection is in, the port holds nothing else.
    return 1 + std::max<qint64>(1, std::max<qint64>(handshakes, 0) + std::max<qint64>(ticketCandidates, 0));
}

DescriptorBudget DescriptorBudget::fromLimits(qint64 descriptors, qint64 threads, qint64 perDataSession)
{
    const qint64 cost = std::max<qint64>(perDataSession, PlainDataSessionDescriptors);
    // No descriptor limit at all: only the threads bound the counts.
    const qint64 usable = descriptors < 0 ? qint64(MaxThreads) * 4 : descriptors;
    const qint64 spare = usable - (KeptDescriptors + usable / 16);
    qint64 data = std::clamp<qint64>(spare / 4 / cost, MinDataSessions, MaxDataSessions);
    data = std::max<qint64>(std::min(data, spare / 2 / cost), 1);
    qint64 control = spare - cost * data - 1;

    qint64 threadRoom = MaxThreads;
    if (threads >= 0)
        threadRoom = std::min<qint64>(threadRoom, threads - KeptThreads);
    data = std::min(data, std::max<qint64>(threadRoom / 8, 1));
    control = std::min(control, threadRoom - data);

    DescriptorBudget budget;
    budget.maxDataSessions = int(std::max<qint64>(data, 1));
    budget.maxConnections = int(std::max<qint64>(control, 1));
    return budget;
}
