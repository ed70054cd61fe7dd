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
    if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
        s = ::WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
    if (s == INVALID_SOCKET) return base::fail(base::winError("socket", WSAGetLastError()));
    u_long on = 1;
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
    const int n = ::sendto(static_cast<SOCKET>(s_), data.data(), static_cast<int>(data.size()), 0,
                           reinterpret_cast<sockaddr*>(&ss), len);
    if (n != SOCKET_ERROR) return {};
    const int err = WSAGetLastError();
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
        if (err == WSAEINTR || err == WSAECONNRESET || err == WSAENETRESET) continue;
        // A datagram larger than the buffer: the rest is lost, as with recv on POSIX.
        if (err == WSAEMSGSIZE) return std::optional<std::size_t>(n);
        if (err == WSAEWOULDBLOCK) return std::optional<std::size_t>();
        return base::fail(base::winError("recvfrom", err));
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
    const int ms = timeout.count() < 0 ? 0 : static_cast<int>(std::min<long long>(timeout.count(), 1000000));
    const int r = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms);
    if (r == SOCKET_ERROR) return base::winError("WSAPoll", WSAGetLastError());
    for (std::size_t i = 0; i < fds.size(); ++i) ready[i] = (fds[i].revents & (POLLRDNORM | POLLERR | POLLHUP)) != 0;
    return {};
}

}  // namespace vantral::webrtc
