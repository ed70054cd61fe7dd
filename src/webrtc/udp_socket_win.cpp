#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <algorithm>
#include <cstring>

#include "base/sys_error.h"
#include "webrtc/udp_socket.h"

namespace vantral::webrtc {
namespace {

int toSockaddr(const transportAddress& a, sockaddr_storage& ss) {
    std::memset(&ss, 0, sizeof ss);
    if (a.ip.v4) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(a.port);
        std::memcpy(&sin->sin_addr, a.ip.bytes.data() + 12, 4);
        return sizeof(sockaddr_in);
    }
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(a.port);
    std::memcpy(&sin6->sin6_addr, a.ip.bytes.data(), 16);
    return sizeof(sockaddr_in6);
}

bool fromSockaddr(const sockaddr_storage& ss, transportAddress& a) {
    a = {};
    if (ss.ss_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
        a.ip.v4 = true;
        a.ip.bytes[10] = a.ip.bytes[11] = 0xff;
        std::memcpy(a.ip.bytes.data() + 12, &sin->sin_addr, 4);
        a.port = ntohs(sin->sin_port);
        return true;
    }
    if (ss.ss_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        std::memcpy(a.ip.bytes.data(), &sin6->sin6_addr, 16);
        a.port = ntohs(sin6->sin6_port);
        return true;
    }
    return false;
}

}  // namespace

std::optional<transportAddress> fromSystemAddress(const void* sa, std::size_t len) {
    sockaddr_storage ss{};
    if (len > sizeof ss) return std::nullopt;
    std::memcpy(&ss, sa, len);
    transportAddress a;
    if (!fromSockaddr(ss, a)) return std::nullopt;
    return a;
}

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
