/*
 * Winsock socket layer behind socket_sys.h. It runs WSAStartup once, creates sockets without
 * handle inheritance and switches them to non-blocking, and sets keep-alive through
 * SIO_KEEPALIVE_VALS in milliseconds. waitReady and waitConnected wait with select until the
 * deadline. Error codes come from WSAGetLastError and are reported in the win32 domain. recv and
 * send take int lengths, so each call handles at most 0x40000000 bytes.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <mutex>

#include "base/sys_error.h"
#include "net/socket_sys.h"

namespace vantral::net::sys {
namespace {

timeval* toTimeval(const Deadline& deadline, timeval& tv) {
    // A null timeval makes select wait without limit.
    if (!deadline) return nullptr;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - Clock::now()).count();
    // A passed deadline gives a zero wait, so select only polls. For example, 1.5 s left gives
    // tv_sec 1 and tv_usec 500000.
    if (left < 0) left = 0;
    tv.tv_sec = static_cast<long>(left / 1000000);
    tv.tv_usec = static_cast<long>(left % 1000000);
    return &tv;
}

}  // namespace

base::Error startup() {
    static std::once_flag once;
    static int result = 0;
    // call_once runs WSAStartup once even with concurrent callers; later calls return the stored
    // result.
    std::call_once(once, [] {
        WSADATA data;
        // Asks for Winsock 2.2.
        result = WSAStartup(MAKEWORD(2, 2), &data);
    });
    return result == 0 ? base::Error() : base::winError("WSAStartup", static_cast<std::uint32_t>(result));
}

int lastError() { return WSAGetLastError(); }
bool wouldBlock(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS; }
bool interrupted(int err) { return err == WSAEINTR; }
base::Error bareError(int err) {
    return base::Error::Sys(base::SysDomain::win32, err, base::winErrorText(static_cast<std::uint32_t>(err)));
}
void closeSocket(Socket s) { ::closesocket(s); }
void shutdownBoth(Socket s) { ::shutdown(s, SD_BOTH); }

base::Result<Socket> openTcpSocket(int family) {
    // Not inheritable from the start: a process started meanwhile by another
    // thread (a shell in a pseudo console) must not get the socket.
    // WSA_FLAG_OVERLAPPED keeps what socket() would give.
    SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    // WSAEINVAL is read as the flag being unknown; any other failure goes straight to the error
    // below.
    if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
        // Systems without WSA_FLAG_NO_HANDLE_INHERIT: clear the flag right after.
        s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s != INVALID_SOCKET && !SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0)) {
            // Read before closesocket, which may replace the last error.
            const DWORD err = GetLastError();
            ::closesocket(s);
            return base::fail(base::winError("SetHandleInformation", err));
        }
    }
    // Also reports a failure of the fallback WSASocketW.
    if (s == INVALID_SOCKET) return base::fail(base::winError("socket", WSAGetLastError()));
    u_long on = 1;
    // The socket starts out blocking; FIONBIO makes it non-blocking to match the POSIX side. On
    // failure the socket is closed, so no handle leaks.
    if (::ioctlsocket(s, FIONBIO, &on) != 0) {
        const int err = WSAGetLastError();
        ::closesocket(s);
        return base::fail(base::winError("ioctlsocket", err));
    }
    return static_cast<Socket>(s);
}

base::Error setKeepAlive(Socket s, std::chrono::seconds idle) {
    const BOOL on = TRUE;
    if (::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on) != 0)
        return base::winError("setsockopt SO_KEEPALIVE", WSAGetLastError());
    // The option takes milliseconds: 30 s idle gives 30000 for both the first probe and the
    // interval, and the leading 1 turns probes on.
    const u_long ms = static_cast<u_long>(std::chrono::milliseconds(idle).count());
    tcp_keepalive values{1, ms, ms};
    DWORD returned = 0;
    if (::WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr) != 0)
        return base::winError("WSAIoctl SIO_KEEPALIVE_VALS", WSAGetLastError());
    return {};
}

Ready waitReady(Socket s, bool forWrite, const Deadline& deadline, int* err) {
    for (;;) {
        // Checked on every pass, so the deadline still ends the wait after select wakes up.
        if (deadline && Clock::now() >= *deadline) return Ready::timeout;
        fd_set set, except;
        FD_ZERO(&set);
        FD_ZERO(&except);
        FD_SET(s, &set);
        FD_SET(s, &except);
        timeval tv{};
        // Winsock ignores select's first argument. The exception set is always included, so a
        // failed socket state also ends the wait.
        const int r = ::select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, &except, toTimeval(deadline, tv));
        // Errors surface in the next recv or send.
        if (r > 0) return Ready::yes;
        if (r < 0) {
            *err = WSAGetLastError();
            return Ready::failed;
        }
    }
}

Ready waitConnected(Socket s, const Deadline& deadline, int* err) {
    for (;;) {
        if (deadline && Clock::now() >= *deadline) return Ready::timeout;
        fd_set wr, ex;
        FD_ZERO(&wr);
        FD_ZERO(&ex);
        FD_SET(s, &wr);
        FD_SET(s, &ex);
        timeval tv{};
        const int r = ::select(0, nullptr, &wr, &ex, toTimeval(deadline, tv));
        if (r < 0) {
            *err = WSAGetLastError();
            return Ready::failed;
        }
        // select timed out; the deadline check at the top of the loop returns.
        if (r == 0) continue;
        int soErr = 0;
        int len = sizeof soErr;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len);
        *err = soErr;
        // Winsock reports a failed non-blocking connect in the exception set; if SO_ERROR still
        // reads 0 there, WSAECONNREFUSED is reported so the result is still a failure.
        if (FD_ISSET(s, &ex) && soErr == 0) *err = WSAECONNREFUSED;
        return *err == 0 ? Ready::yes : Ready::failed;
    }
}

std::int64_t recvSome(Socket s, char* buf, std::size_t n) {
    // The cap keeps the length within int; at most 0x40000000 bytes come back per call.
    return ::recv(s, buf, static_cast<int>(n > 0x40000000 ? 0x40000000 : n), 0);
}

std::int64_t sendSome(Socket s, const char* buf, std::size_t n) {
    // The same cap applies here, so a larger buffer gives a short count.
    return ::send(s, buf, static_cast<int>(n > 0x40000000 ? 0x40000000 : n), 0);
}

}  // namespace vantral::net::sys
