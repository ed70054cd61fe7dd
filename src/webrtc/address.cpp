/*
 * Turns the 16-byte net::IP into text and builds transport addresses from literals. IPv4 is read
 * from the last four bytes; IPv6 is printed as eight hex groups with the longest zero run
 * shortened.
 */
#include "webrtc/address.h"

#include <fmt/format.h>

namespace vantral::webrtc {

std::string formatIP(const net::IP& ip) {
    const auto& b = ip.bytes;
    if (ip.v4) return fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
    std::uint16_t g[8];
    // Each group is two bytes, high byte first.
    for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
    // The longest run of two or more zero groups becomes "::" (the first when tied).
    int bestAt = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && g[j] == 0) ++j;
        // Strict > keeps the first of equal runs: for 2001:db8:0:0:0:0:0:1 the run at group 2,
        // length 5, wins, giving "2001:db8::1".
        if (j - i > bestLen && j - i >= 2) bestAt = i, bestLen = j - i;
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == bestAt) {
            out += "::";
            i += bestLen - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        out += fmt::format("{:x}", g[i]);
    }
    return out;
}

std::string transportAddress::host() const { return formatIP(ip); }

std::string transportAddress::toString() const {
    return ip.v4 ? fmt::format("{}:{}", host(), port) : fmt::format("[{}]:{}", host(), port);
}

std::optional<transportAddress> makeAddress(std::string_view host, std::uint16_t port) {
    auto ip = net::parseIP(host);
    if (!ip) return std::nullopt;
    // The zone is dropped, so host() and toString() never print one.
    ip->zone.clear();
    return transportAddress{*ip, port};
}

}  // namespace vantral::webrtc
