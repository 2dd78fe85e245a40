// Does the system enforce a Job Object's process memory limit? Puts itself
// into a job limited to 100 MiB, then commits 500 MiB. Windows documents that
// such a commit fails; Wine 8.0 lets it succeed (docs/windows.md).
#include <windows.h>

#include <cstdio>

int main()
{
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info = {};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    info.ProcessMemoryLimit = SIZE_T(100) << 20;
    const BOOL limited = ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info);
    const BOOL assigned = ::AssignProcessToJobObject(job, ::GetCurrentProcess());
    void* memory = ::VirtualAlloc(nullptr, SIZE_T(500) << 20, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    std::printf("SetInformationJobObject %s, AssignProcessToJobObject %s; committing 500 MiB under a "
                "100 MiB limit %s\n",
                limited ? "succeeded" : "failed", assigned ? "succeeded" : "failed",
                memory ? "succeeded: the limit is not enforced" : "failed: the limit is enforced");
    return memory ? 1 : 0;
}
