// A transport address: an IP address and a port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/ip.h"

namespace vantral::webrtc {

struct transportAddress {
    net::IP ip;
    std::uint16_t port = 0;

    bool isV4() const { return ip.v4; }
    // "1.2.3.4" or "2001:db8::1" (RFC 5952 form, no zone).
    std::string host() const;
    // "1.2.3.4:5" or "[2001:db8::1]:5".
    std::string toString() const;

    friend bool operator==(const transportAddress& a, const transportAddress& b) {
        return a.port == b.port && a.ip.v4 == b.ip.v4 && a.ip.bytes == b.ip.bytes;
    }
};

// An address literal (IPv4 or IPv6, no brackets needed) and a port.
std::optional<transportAddress> makeAddress(std::string_view host, std::uint16_t port);
std::string formatIP(const net::IP& ip);

}  // namespace vantral::webrtc
