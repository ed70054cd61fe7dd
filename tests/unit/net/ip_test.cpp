/*
 * Checks parseIP and isLoopbackHost against tables of address literals and host names. Each parsed
 * result is rendered by spelled() into one canonical text, so expected values are plain strings
 * rather than byte arrays. The loopback verdict of the parsed value is cross-checked against
 * isLoopbackHost on the same input, and a second table covers host names that are not addresses.
 */
#include "net/ip.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace vantral::net {
namespace {

// "a.b.c.d" for IPv4, else the eight groups in full ("0:0:0:0:0:0:0:1"), then "%zone".
std::string spelled(const IP& ip) {
    // 64 bytes holds a dotted quad or one hex group with its colon; the IPv6 text is collected in
    // out.
    char buf[64];
    std::string out;
    if (ip.v4) {
        // IPv4 values are read from the last four of the sixteen bytes, and a zone is never
        // printed for them.
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]);
        return buf;
    }
    for (std::size_t i = 0; i < 16; i += 2) {
        // Each group joins two bytes with the high byte first and no leading zeros: bytes 0x7f and
        // 0x00 give "7f00", two zero bytes give "0"; only the first group has no colon.
        std::snprintf(buf, sizeof buf, i == 0 ? "%x" : ":%x", ip.bytes[i] << 8 | ip.bytes[i + 1]);
        out += buf;
    }
    return ip.zone.empty() ? out : out + "%" + ip.zone;
}

TEST(IP, ParsesLiteralsAndJudgesLoopback) {
    struct Case {
        const char* text;
        const char* want;  // spelled() of the result; nullptr: not an address
        bool loopback;
    };
    const Case cases[] = {
        // IPv4
        {"127.0.0.1", "127.0.0.1", true},
        {"127.255.255.254", "127.255.255.254", true},
        {"127.0.0.0", "127.0.0.0", true},
        {"126.255.255.255", "126.255.255.255", false},
        {"128.0.0.1", "128.0.0.1", false},
        {"0.0.0.0", "0.0.0.0", false},
        {"255.255.255.255", "255.255.255.255", false},
        {"10.0.0.5", "10.0.0.5", false},
        {"127.1", nullptr, false},           // short form: inet_aton's 127.0.0.1
        {"127.0.1", nullptr, false},
        {"0127.0.0.1", nullptr, false},      // leading zero: octal 87.0.0.1 to inet_aton
        {"127.0.0.01", nullptr, false},
        {"00.0.0.0", nullptr, false},
        {"256.0.0.1", nullptr, false},
        {"127.0.0.1000", nullptr, false},
        {"127.0.0.1.", nullptr, false},
        {".127.0.0.1", nullptr, false},
        {"127..0.1", nullptr, false},
        {"127.0.0.1:80", nullptr, false},
        {" 127.0.0.1", nullptr, false},
        {"127.0.0.1 ", nullptr, false},
        {"0x7f.0.0.1", nullptr, false},
        {"2130706433", nullptr, false},      // one number: inet_aton's 127.0.0.1
        {"127.0.0.1%lo", nullptr, false},    // zones are IPv6 only
        {"[127.0.0.1]", nullptr, false},     // brackets are IPv6 only
        // IPv6
        {"::1", "0:0:0:0:0:0:0:1", true},
        {"[::1]", "0:0:0:0:0:0:0:1", true},
        {"0:0:0:0:0:0:0:1", "0:0:0:0:0:0:0:1", true},
        {"0000:0000:0000:0000:0000:0000:0000:0001", "0:0:0:0:0:0:0:1", true},
        {"::1%lo", "0:0:0:0:0:0:0:1%lo", true},
        {"[::1%lo]", "0:0:0:0:0:0:0:1%lo", true},
        {"::", "0:0:0:0:0:0:0:0", false},
        {"::2", "0:0:0:0:0:0:0:2", false},
        {"::ffff:127.0.0.1", "0:0:0:0:0:ffff:7f00:1", true},    // IPv4-mapped loopback
        {"::FFFF:7F00:0001", "0:0:0:0:0:ffff:7f00:1", true},    // the same in hex
        {"[::ffff:127.1.2.3]", "0:0:0:0:0:ffff:7f01:203", true},
        {"::ffff:128.0.0.1", "0:0:0:0:0:ffff:8000:1", false},
        {"::127.0.0.1", "0:0:0:0:0:0:7f00:1", false},           // IPv4-compatible, not mapped
        {"::ffff:0127.0.0.1", nullptr, false},
        {"::ffff:127.1", nullptr, false},
        {"fe80::1%eth0", "fe80:0:0:0:0:0:0:1%eth0", false},
        {"[fe80::1%eth0]", "fe80:0:0:0:0:0:0:1%eth0", false},
        {"2001:db8::8a2e:370:7334", "2001:db8:0:0:0:8a2e:370:7334", false},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", false},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", false},         // "::" for a single group
        {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", false},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", false},
        {"1::1.2.3.4", "1:0:0:0:0:0:102:304", false},
        {"1:2:3:4:5:6:7:8:9", nullptr, false},
        {"1:2:3:4:5:6:7", nullptr, false},
        {"1:2:3:4:5:6:7:8::", nullptr, false},
        {"::1:2:3:4:5:6:7:8", nullptr, false},
        {"1:2:3:4:5:6:7:1.2.3.4", nullptr, false},
        {"1.2.3.4::", nullptr, false},
        {"1.2.3.4::1", nullptr, false},
        {"1::2::3", nullptr, false},
        {":::", nullptr, false},
        {":1::", nullptr, false},
        {"1::2:", nullptr, false},
        {"12345::", nullptr, false},
        {"g::1", nullptr, false},
        {"::1%", nullptr, false},            // empty zone
        {"::1%a%b", nullptr, false},
        {"[::1", nullptr, false},
        {"::1]", nullptr, false},
        {"[[::1]]", nullptr, false},
        {"[]", nullptr, false},
        {"[", nullptr, false},
        {"[::1]:80", nullptr, false},
        {"", nullptr, false},
        // names are not addresses
        {"localhost", nullptr, false},
        {"example.com", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto ip = parseIP(c.text);
        if (c.want == nullptr) {
            // The streamed message is evaluated only when the expectation fails, that is when a
            // value exists, so *ip is never read on an empty result.
            EXPECT_FALSE(ip.has_value()) << spelled(*ip);
        } else {
            // ASSERT ends the test on a failed parse, so the dereferences below never see an empty
            // optional.
            ASSERT_TRUE(ip.has_value());
            EXPECT_EQ(spelled(*ip), c.want);
            EXPECT_EQ(ip->isLoopback(), c.loopback);
        }
        // isLoopbackHost must agree with the parsed verdict for every literal and say false for
        // every rejected one such as "127.1"; "localhost" is skipped because it is a loopback name
        // though not an address.
        if (std::string_view(c.text) != "localhost") {
            EXPECT_EQ(isLoopbackHost(c.text), c.loopback);
        }
    }
}

// Only the bare name localhost counts, in any letter case; a trailing dot, a parent or child
// domain, a port or brackets make it a non-loopback name.
TEST(IP, LoopbackHostNames) {
    const std::pair<const char*, bool> cases[] = {
        {"localhost", true},          {"LocalHost", true},          {"localhost.", false},
        {"localhost.example", false}, {"my.localhost", false},      {"127.0.0.1.example", false},
        {"localhost:80", false},      {"[localhost]", false},
    };
    for (auto [host, want] : cases) EXPECT_EQ(isLoopbackHost(host), want) << host;
}

}  // namespace
}  // namespace vantral::net
