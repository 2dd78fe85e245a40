// How a peer's reset reaches a program through WSAAsyncSelect, which Qt's
// event dispatcher uses for every socket notifier on Windows.
//
// A loopback connection is reset: by its client (SO_LINGER 0, closesocket)
// either before or after the accepted socket is selected for FD_READ and
// FD_CLOSE (or closed in order before it), or by the accepting side closing while bytes the selected client
// sent are still unread; and bytes that arrive before the select. The
// program prints the notifications the selected
// socket gets within two seconds and what recv() says afterwards. Windows documents that an event
// which has already happened when WSAAsyncSelect is called is posted then;
// see docs/windows.md for what Wine does.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <utility>

namespace {

const UINT kSelectMessage = WM_USER + 1;

enum Case { ResetAfterSelect, ResetBeforeSelect, CloseBeforeSelect, UnreadBytesDropped, BytesBeforeSelect };

bool run(Case which)
{
    const bool selectFirst = which == ResetAfterSelect || which == UnreadBytesDropped;
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = int(sizeof address);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0
        || ::listen(listener, 1) != 0)
        return false;
    const SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0)
        return false;
    const SOCKET accepted = ::accept(listener, nullptr, nullptr);
    if (accepted == INVALID_SOCKET)
        return false;
    const HWND window = ::CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                          nullptr, nullptr);

    // `watched` is the socket selected; `peer` is the one that resets.
    SOCKET watched = accepted;
    SOCKET peer = client;
    if (which == UnreadBytesDropped)
        std::swap(watched, peer);
    if (selectFirst)
        ::WSAAsyncSelect(watched, window, kSelectMessage, FD_READ | FD_CLOSE);
    if (which == UnreadBytesDropped) {
        const char bytes[1000] = {};
        ::send(watched, bytes, int(sizeof bytes), 0);
        ::Sleep(100);
    } else if (which == BytesBeforeSelect) {
        ::send(peer, "x", 1, 0);
    } else if (which != CloseBeforeSelect) {
        const linger hard = {1, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), int(sizeof hard));
    }
    if (which != BytesBeforeSelect)
        ::closesocket(peer);
    ::Sleep(200);
    if (!selectFirst)
        ::WSAAsyncSelect(watched, window, kSelectMessage, FD_READ | FD_CLOSE);

    std::printf("%s:\n", which == ResetAfterSelect    ? "reset after WSAAsyncSelect"
                         : which == ResetBeforeSelect ? "reset before WSAAsyncSelect"
                         : which == CloseBeforeSelect ? "orderly close (FIN) before WSAAsyncSelect"
                         : which == UnreadBytesDropped ? "peer closes with our bytes unread"
                                                       : "one byte arrives before WSAAsyncSelect");
    int notifications = 0;
    const DWORD end = ::GetTickCount() + 2000;
    while (::GetTickCount() < end) {
        MSG message;
        while (::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message != kSelectMessage) {
                ::DispatchMessageA(&message);
                continue;
            }
            ++notifications;
            std::printf("  %s, error %d\n", WSAGETSELECTEVENT(message.lParam) == FD_CLOSE ? "FD_CLOSE" : "FD_READ",
                        WSAGETSELECTERROR(message.lParam));
        }
        ::Sleep(10);
    }
    char byte = 0;
    const int got = ::recv(watched, &byte, 1, 0);
    std::printf("  %d notification(s) in 2 s; then recv() = %d, WSAGetLastError() = %d\n", notifications, got,
                got < 0 ? ::WSAGetLastError() : 0);
    ::closesocket(watched);
    if (which == BytesBeforeSelect)
        ::closesocket(peer);
    ::closesocket(listener);
    ::DestroyWindow(window);
    return true;
}

}

int main()
{
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return 2;
    const bool ok = run(ResetAfterSelect) && run(ResetBeforeSelect) && run(CloseBeforeSelect) && run(UnreadBytesDropped)
                    && run(BytesBeforeSelect);
    ::WSACleanup();
    std::fflush(stdout);
    return ok ? 0 : 1;
}
