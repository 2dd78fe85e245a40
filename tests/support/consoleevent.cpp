// zq_console_event c|break PID: sends Ctrl-C or Ctrl-Break to the console of
// process PID, as typed there. The tests start their children with a console
// of their own, so nothing else gets the event. Exit 0 once it is sent, 1 when
// the console cannot be reached or the event not sent (the reason on
// standard error), 2 for a bad command line.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// This program shares the console for a moment and must outlive the event.
BOOL WINAPI ignoreEvent(DWORD)
{
    return TRUE;
}
}

int main(int argc, char* argv[])
{
    const bool ctrlC = argc == 3 && std::strcmp(argv[1], "c") == 0;
    const bool ctrlBreak = argc == 3 && std::strcmp(argv[1], "break") == 0;
    const DWORD pid = argc == 3 ? DWORD(std::strtoul(argv[2], nullptr, 10)) : 0;
    if ((!ctrlC && !ctrlBreak) || pid == 0) {
        std::fprintf(stderr, "usage: zq_console_event c|break PID\n");
        return 2;
    }
    ::SetConsoleCtrlHandler(ignoreEvent, TRUE);
    ::FreeConsole();
    if (!::AttachConsole(pid)) {
        std::fprintf(stderr, "zq_console_event: cannot attach to the console of %lu: error %lu\n", pid,
                     ::GetLastError());
        return 1;
    }
    // Group 0: every process on that console, which is the child's own.
    if (!::GenerateConsoleCtrlEvent(ctrlC ? CTRL_C_EVENT : CTRL_BREAK_EVENT, 0)) {
        const DWORD error = ::GetLastError();
        ::FreeConsole();
        std::fprintf(stderr, "zq_console_event: GenerateConsoleCtrlEvent(%s) failed: error %lu\n",
                     ctrlC ? "CTRL_C_EVENT" : "CTRL_BREAK_EVENT", error);
        return 1;
    }
    // The handlers run on threads of their own; leave only after they have.
    ::Sleep(500);
    ::FreeConsole();
    return 0;
}
