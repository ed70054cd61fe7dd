// IP address literals: strict parsing and the loopback test.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantral::net {

struct IP {
    bool v4 = false;                       // written as IPv4; `bytes` then hold ::ffff:a.b.c.d
    std::array<std::uint8_t, 16> bytes{};  // the address in its 16-byte IPv6 form
    std::string zone;                      // IPv6 zone ("eth0" of "fe80::1%eth0"), or empty

    // 127.0.0.0/8, ::1, and the IPv4-mapped ::ffff:127.0.0.0/104.
    bool isLoopback() const;
};

// Parses an address literal, or gives nothing:
// - IPv4: four decimal parts of 0 to 255 without leading zeros. Short forms
//   ("127.1") and leading zeros ("0127.0.0.1", octal for some parsers) are
//   refused, so an address never means something else elsewhere.
// - IPv6: the text forms of RFC 4291 (one "::", hex groups of 1 to 4 digits,
//   an IPv4 tail), optionally with a zone after '%' ("fe80::1%eth0"), and
//   optionally in brackets ("[::1]", "[fe80::1%eth0]"). Brackets hold IPv6 only.
std::optional<IP> parseIP(std::string_view text);

// True for "localhost" (any case) and loopback address literals (see
// IP::isLoopback), bracketed IPv6 included. Other names are not looked up.
bool isLoopbackHost(std::string_view host);

}  // namespace vantral::net
