/*
 * Converts between transportAddress, which keeps IPv4 in the 16-byte IPv4-mapped form, and the
 * system's sockaddr_in and sockaddr_in6 structures.
 */
#include "webrtc/sockaddr.h"

#ifndef _WIN32
#include <arpa/inet.h>
#endif

#include <cstring>

#include "webrtc/udp_socket.h"

namespace vantral::webrtc {

int toSockaddr(const transportAddress& a, sockaddr_storage& ss) {
    std::memset(&ss, 0, sizeof ss);
    if (a.ip.v4) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(a.port);
        // An IPv4 address occupies the last 4 of the 16 bytes.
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
    // Resetting first means the IPv4 branch leaves bytes 0 through 9 zero, giving the
    // ::ffff:a.b.c.d layout.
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

// A length larger than sockaddr_storage is refused. Shorter input lands in zeroed storage, and the
// family field then decides the outcome.
std::optional<transportAddress> fromSystemAddress(const void* sa, std::size_t len) {
    sockaddr_storage ss{};
    if (len > sizeof ss) return std::nullopt;
    std::memcpy(&ss, sa, len);
    transportAddress a;
    if (!fromSockaddr(ss, a)) return std::nullopt;
    return a;
}

}  // namespace vantral::webrtc
