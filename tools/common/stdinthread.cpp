/*
 * Reads standard input in blocking chunks on its own thread, emits each with chunk(), and emits
 * end() only when the loop finished without an interruption request.
 */
#include "stdinthread.h"

#include <cstdio>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {
const int kChunk = 64 * 1024;
}

void StdinThread::cancel()
{
#ifdef Q_OS_WIN
    if (void* handle = m_handle.loadAcquire())
        CancelSynchronousIo(static_cast<HANDLE>(handle));
#endif
}

void StdinThread::run()
{
    QByteArray buffer(kChunk, Qt::Uninitialized);
#ifdef Q_OS_WIN
    HANDLE self = nullptr;
    // GetCurrentThread() gives a pseudo-handle that means whichever thread uses it; cancel() is
    // called from another thread and needs a real one.
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    m_handle.storeRelease(self);
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD got = 0;
    while (!isInterruptionRequested() && ReadFile(in, buffer.data(), DWORD(kChunk), &got, nullptr)
           && got > 0)
        Q_EMIT chunk(buffer.left(int(got)));
    // Cleared before the handle is closed, so a later cancel() finds null.
    m_handle.storeRelease(nullptr);
    CloseHandle(self);
#else
    size_t got = 0;
    while (!isInterruptionRequested() && (got = std::fread(buffer.data(), 1, size_t(kChunk), stdin)) > 0)
        Q_EMIT chunk(buffer.left(int(got)));
#endif
    if (!isInterruptionRequested())
        Q_EMIT end();
}
