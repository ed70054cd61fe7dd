/*
 * Implements the same UDP socket, wake signal and wait with Winsock. Each function that creates
 * sockets first calls net::sys::startup. Sockets are made non-inheritable and switched to
 * non-blocking with FIONBIO. WSAPoll waits on sockets only, so the wake signal is a connected
 * loopback TCP pair built by create(): signal() sends one byte on the writer and drain() empties
 * the reader. socketGuard closes whatever create() has opened on any failed step.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <algorithm>
#include <cstring>

#include "base/sys_error.h"
#include "webrtc/sockaddr.h"
#include "webrtc/udp_socket.h"

namespace vantral::webrtc {

base::Result<std::unique_ptr<udpSocket>> udpSocket::bind(const transportAddress& local) {
    if (auto err = net::sys::startup()) return base::fail(err);
    const int family = local.ip.v4 ? AF_INET : AF_INET6;
    SOCKET s = ::WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    // Where WSA_FLAG_NO_HANDLE_INHERIT is refused with WSAEINVAL, the socket is created without it
    // and its inherit flag is cleared afterwards.
    if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
        s = ::WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
    if (s == INVALID_SOCKET) return base::fail(base::winError("socket", WSAGetLastError()));
    u_long on = 1;
    // Without this, recvFrom would block instead of returning WSAEWOULDBLOCK on an empty queue.
    if (::ioctlsocket(s, FIONBIO, &on) != 0) {
        const int err = WSAGetLastError();
        ::closesocket(s);
        return base::fail(base::winError("ioctlsocket FIONBIO", err));
    }
    // An ICMP "port unreachable" for an earlier send must not fail later receives.
    BOOL off = FALSE;
    DWORD bytes = 0;
    (void)::WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &bytes, nullptr, nullptr);
    if (family == AF_INET6) {
        DWORD v6only = 1;
        (void)::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only), sizeof v6only);
    }
    // Asks for 1 MiB each way, best effort, as on POSIX.
    const int buf = 1 << 20;
    (void)::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buf), sizeof buf);
    (void)::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&buf), sizeof buf);
    sockaddr_storage ss;
    const int len = toSockaddr(local, ss);
    if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        const int err = WSAGetLastError();
        ::closesocket(s);
        return base::fail(base::winError("bind " + local.toString(), err));
    }
    // This picks up the port the system chose for port 0 and keeps local's IP; a failed
    // getsockname keeps the requested port.
    int got = sizeof ss;
    transportAddress bound = local;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &got) == 0) {
        transportAddress a;
        if (fromSockaddr(ss, a)) bound.port = a.port;
    }
    return std::unique_ptr<udpSocket>(new udpSocket(static_cast<net::sys::Socket>(s), bound));
}

udpSocket::~udpSocket() { ::closesocket(static_cast<SOCKET>(s_)); }

base::Error udpSocket::sendTo(std::string_view data, const transportAddress& to) {
    if (to.ip.v4 != local_.ip.v4) return base::Error::New("udp: address family mismatch");
    sockaddr_storage ss;
    const int len = toSockaddr(to, ss);
    int n, err = 0;
    {
        // The lock covers only the sendto call and the error read right after it, so concurrent
        // senders on one socket never overlap.
        std::lock_guard lk(sendMu_);
        n = ::sendto(static_cast<SOCKET>(s_), data.data(), static_cast<int>(data.size()), 0,
                     reinterpret_cast<sockaddr*>(&ss), len);
        if (n == SOCKET_ERROR) err = WSAGetLastError();
    }
    if (n != SOCKET_ERROR) return {};
    // WSAEWOULDBLOCK means a full buffer, and WSAECONNRESET is an ICMP report from an earlier
    // send. Both count as a dropped datagram, and so does an interrupted send, which is not
    // retried.
    if (err == WSAEWOULDBLOCK || err == WSAECONNRESET || err == WSAEINTR) return {};
    return base::winError("sendto " + to.toString(), err);
}

base::Result<std::optional<std::size_t>> udpSocket::recvFrom(char* buf, std::size_t n, transportAddress& from) {
    for (;;) {
        sockaddr_storage ss;
        int len = sizeof ss;
        const int r = ::recvfrom(static_cast<SOCKET>(s_), buf, static_cast<int>(n), 0, reinterpret_cast<sockaddr*>(&ss), &len);
        if (r != SOCKET_ERROR) {
            if (!fromSockaddr(ss, from)) continue;
            return std::optional<std::size_t>(static_cast<std::size_t>(r));
        }
        const int err = WSAGetLastError();
        // Resets are ICMP reports for earlier sends, so the loop reads again rather than failing.
        if (err == WSAEINTR || err == WSAECONNRESET || err == WSAENETRESET) continue;
        // A datagram larger than the buffer: the rest is lost, as with recv on POSIX.
        if (err == WSAEMSGSIZE) return std::optional<std::size_t>(n);
        // An empty queue is an empty optional, not an error.
        if (err == WSAEWOULDBLOCK) return std::optional<std::size_t>();
        return base::fail(base::winError("recvfrom", err));
    }
}

namespace {

// Builds an IPv4 TCP socket with the same non-inheritable fallback. On failure it returns
// INVALID_SOCKET and leaves WSAGetLastError set for the caller.
SOCKET tcpSocket() {
    SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
        s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
    return s;
}

// Closes the sockets it holds unless released.
struct socketGuard {
    // The slots are the listener, writer and reader in create(); the destructor closes each slot
    // still holding a socket.
    SOCKET s[3] = {INVALID_SOCKET, INVALID_SOCKET, INVALID_SOCKET};
    ~socketGuard() {
        for (SOCKET x : s)
            if (x != INVALID_SOCKET) ::closesocket(x);
    }
};

}  // namespace

base::Result<std::unique_ptr<wakeSignal>> wakeSignal::create() {
    if (auto err = net::sys::startup()) return base::fail(err);
    // The names below refer to the guard's slots, so every early return closes the sockets opened
    // so far.
    socketGuard g;
    SOCKET& listener = g.s[0];
    SOCKET& writer = g.s[1];
    SOCKET& reader = g.s[2];
    listener = tcpSocket();
    if (listener == INVALID_SOCKET) return base::fail(base::winError("wake-up socket", WSAGetLastError()));
    // Port 0 on loopback lets bind pick a free port, and getsockname writes it back into `at` for
    // connect.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof at;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0)
        return base::fail(base::winError("wake-up listener", WSAGetLastError()));
    writer = tcpSocket();
    if (writer == INVALID_SOCKET) return base::fail(base::winError("wake-up socket", WSAGetLastError()));
    // The writer is still blocking here, so connect returns once the listener's backlog holds the
    // connection, before accept runs.
    if (::connect(writer, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
        return base::fail(base::winError("wake-up connect", WSAGetLastError()));
    sockaddr_in mine{}, peer{};
    int mineLen = sizeof mine, peerLen = sizeof peer;
    // Records the writer's own address so the accept loop can recognise it.
    if (::getsockname(writer, reinterpret_cast<sockaddr*>(&mine), &mineLen) != 0)
        return base::fail(base::winError("wake-up getsockname", WSAGetLastError()));
    // The connection accepted must be ours, not another program's that found the port.
    for (;;) {
        // accept blocks until a connection arrives and overwrites peerLen, so the loop resets
        // peerLen before trying again.
        reader = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLen);
        if (reader == INVALID_SOCKET) return base::fail(base::winError("wake-up accept", WSAGetLastError()));
        if (peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr) break;
        ::closesocket(reader);
        reader = INVALID_SOCKET;
        peerLen = sizeof peer;
    }
    // The accepted socket does not come from tcpSocket, so its inherit flag is cleared here.
    SetHandleInformation(reinterpret_cast<HANDLE>(reader), HANDLE_FLAG_INHERIT, 0);
    u_long on = 1;
    // Non-blocking ends keep signal() from blocking when the pipe is full and let drain() stop at
    // WSAEWOULDBLOCK.
    if (::ioctlsocket(reader, FIONBIO, &on) != 0 || ::ioctlsocket(writer, FIONBIO, &on) != 0)
        return base::fail(base::winError("wake-up ioctlsocket FIONBIO", WSAGetLastError()));
    BOOL noDelay = TRUE;
    (void)::setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
    std::unique_ptr<wakeSignal> w(new wakeSignal(static_cast<net::sys::Socket>(reader), static_cast<net::sys::Socket>(writer)));
    // The writer and reader now belong to the wakeSignal. The listener stays in the guard and is
    // closed when create() returns, because only the connected pair is needed.
    g.s[1] = g.s[2] = INVALID_SOCKET;
    return w;
}

wakeSignal::~wakeSignal() {
    ::closesocket(static_cast<SOCKET>(write_));
    ::closesocket(static_cast<SOCKET>(read_));
}

void wakeSignal::signal() {
    // WSAEWOULDBLOCK: the pipe is full of wake-ups the waiter has not read yet.
    (void)::send(static_cast<SOCKET>(write_), "w", 1, 0);
}

void wakeSignal::drain() {
    char buf[256];
    // Reads until recv returns 0 or fails, normally with WSAEWOULDBLOCK once no wake-up bytes
    // remain.
    while (::recv(static_cast<SOCKET>(read_), buf, sizeof buf, 0) > 0) {
    }
}

base::Error waitReadable(std::span<const net::sys::Socket> sockets, std::chrono::milliseconds timeout,
                         std::vector<bool>& ready) {
    std::vector<WSAPOLLFD> fds(sockets.size());
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        fds[i].fd = static_cast<SOCKET>(sockets[i]);
        fds[i].events = POLLRDNORM;
        fds[i].revents = 0;
    }
    ready.assign(sockets.size(), false);
    // The timeout is clamped exactly as on POSIX.
    const int ms = timeout.count() < 0 ? 0 : static_cast<int>(std::min<long long>(timeout.count(), 1000000));
    const int r = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms);
    // Every WSAPoll failure is returned as an error; no error code is treated as an interrupted
    // wait.
    if (r == SOCKET_ERROR) return base::winError("WSAPoll", WSAGetLastError());
    // An error or hang-up also marks the socket ready, so the caller's next read reports it.
    for (std::size_t i = 0; i < fds.size(); ++i) ready[i] = (fds[i].revents & (POLLRDNORM | POLLERR | POLLHUP)) != 0;
    return {};
}

}  // namespace vantral::webrtc
