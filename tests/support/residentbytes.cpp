// NativeSocket::residentBytes() alone, in a file of its own: bench_soak builds
// it too, without the rest of the tests' support library.
#include "nativesocket.h"

#include <QtCore/QFile>

#ifdef Q_OS_WIN
#  include <windows.h>
#  include <psapi.h>
#else
#  include <unistd.h>
#endif

namespace NativeSocket {

qint64 residentBytes()
{
#ifdef Q_OS_WIN
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters))
        return -1;
    return qint64(counters.WorkingSetSize);
#else
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    return statm.readAll().split(' ').value(1).toLongLong() * ::sysconf(_SC_PAGESIZE);
#endif
}

}
