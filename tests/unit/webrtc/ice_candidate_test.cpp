/*
 * Tests the ICE candidate text codec and the priority arithmetic. Each table row is parsed and its
 * fields are checked. The row is then formatted and parsed again, and the result must equal the
 * first parse, so parse and format must agree with each other. Malformed lines must produce an
 * error. The priority tests check candidatePriority against worked values and check that a step in
 * type preference outweighs any local preference.
 */
#include "webrtc/candidate.h"

#include <gtest/gtest.h>

namespace vantral::webrtc {
namespace {

TEST(IceCandidate, ParseAndFormatTable) {
    // One row per accepted line: the fields parseCandidate must extract, plus the exact text
    // formatCandidate must give back. An empty raddr or tcptype means the field stays empty.
    struct Case {
        const char* text;
        const char* type;
        const char* transport;
        const char* address;
        int port;
        const char* raddr;
        const char* tcptype;
        const char* formatted;  // nullptr: the input without "a=" and trailing CRLF
    };
    const Case cases[] = {
        {"candidate:1 1 udp 2122260223 192.168.1.10 54321 typ host generation 0 network-id 1", "host", "udp",
         "192.168.1.10", 54321, "", "", nullptr},
        {"a=candidate:842163049 1 udp 1677729535 203.0.113.5 61000 typ srflx raddr 192.168.1.10 rport 54321\r\n",
         "srflx", "udp", "203.0.113.5", 61000, "192.168.1.10", "",
         "candidate:842163049 1 udp 1677729535 203.0.113.5 61000 typ srflx raddr 192.168.1.10 rport 54321"},
        {"candidate:abc+/ 1 UDP 1853824767 10.0.0.2 9 typ prflx raddr 0.0.0.0 rport 0", "prflx", "udp", "10.0.0.2", 9,
         "0.0.0.0", "", "candidate:abc+/ 1 udp 1853824767 10.0.0.2 9 typ prflx raddr 0.0.0.0 rport 0"},
        {"candidate:3 1 udp 41885439 127.0.0.1 50000 typ relay raddr 127.0.0.1 rport 40000 generation 0", "relay",
         "udp", "127.0.0.1", 50000, "127.0.0.1", "", nullptr},
        {"candidate:4 1 tcp 1518280447 192.168.1.10 9 typ host tcptype active generation 0", "host", "tcp",
         "192.168.1.10", 9, "", "active", nullptr},
        {"candidate:5 1 tcp 1518214911 192.168.1.10 4443 typ host tcptype passive", "host", "tcp", "192.168.1.10",
         4443, "", "passive", nullptr},
        {"candidate:6 1 tcp 1518149375 192.168.1.10 4444 typ host tcptype so", "host", "tcp", "192.168.1.10", 4444, "",
         "so", nullptr},
        {"candidate:7 1 udp 2122262783 2001:db8::5 5000 typ host", "host", "udp", "2001:db8::5", 5000, "", "", nullptr},
        {"candidate:8 1 udp 2113937151 3f9a1c2e-1234-4bcd-9def-001122334455.local 51234 typ host generation 0 ufrag "
         "Ab12 network-cost 999",
         "host", "udp", "3f9a1c2e-1234-4bcd-9def-001122334455.local", 51234, "", "", nullptr},
    };
    // SCOPED_TRACE tags every failure below with the input text. ASSERT_TRUE returns from the
    // whole test, so a row that fails to parse stops all the rows after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parseCandidate(c.text);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->type, c.type);
        EXPECT_EQ(got->transport, c.transport);
        EXPECT_EQ(got->address, c.address);
        EXPECT_EQ(got->port, c.port);
        EXPECT_EQ(got->relatedAddress, c.raddr);
        EXPECT_EQ(got->tcptype, c.tcptype);
        // Every row uses component 1. The "candidate:" prefix, an "a=" prefix and a trailing CRLF
        // are all accepted on input, as the second row shows.
        EXPECT_EQ(got->component, 1);
        const std::string text = formatCandidate(*got);
        // Formatting normalises rather than echoing. The srflx row drops "a=" and "\r\n", and the
        // prflx row lowercases "UDP". Unknown extensions such as "network-id", "ufrag" and
        // "network-cost" must come back unchanged, since those rows expect their input.
        EXPECT_EQ(text, c.formatted ? c.formatted : c.text);
        // The round trip catches any field that formatCandidate writes but parseCandidate reads
        // differently. It relies on the candidate type's operator==.
        auto again = parseCandidate(text);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *got);
    }
}

TEST(IceCandidate, MalformedTextIsAnError) {
    for (const char* text : {
             "",
             "candidate:",
             "1 1 udp 1 1.2.3.4 5 typ host",                      // no prefix
             "candidate:1 1 udp 1 1.2.3.4 5 typ",                  // no type
             "candidate:1 1 udp 1 1.2.3.4 5 type host",            // "typ" misspelt
             "candidate:1 0 udp 1 1.2.3.4 5 typ host",             // component 0
             "candidate:1 1 udp x 1.2.3.4 5 typ host",             // priority
             "candidate:1 1 udp 99999999999 1.2.3.4 5 typ host",   // priority too large
             "candidate:1 1 udp 1 1.2.3.4 65536 typ host",         // port
             "candidate:1 1 udp 1 1.2.3.4 -1 typ host",            // port
             "candidate:1 1 udp 1 1.2.3.4 5 typ nat",              // unknown type
             "candidate:1 1 udp 1 1.2.3.4 5 typ srflx raddr",      // extension without value
             "candidate:1 1 udp 1 1.2.3.4 5 typ srflx rport x",    // bad rport
             "candidate:1 1 tcp 1 1.2.3.4 5 typ host",             // tcp without tcptype
             "candidate:1 1 tcp 1 1.2.3.4 5 typ host tcptype up",  // bad tcptype
             "candidate:a-b 1 udp 1 1.2.3.4 5 typ host",           // foundation outside ice-char
         }) {
        // A parse result tests false on error. Each entry breaks exactly one rule: a missing
        // field, component 0, a priority past 32 bits, a port outside 0..65535, an unknown type,
        // an extension with no value, a tcp candidate with no valid tcptype, or a '-' in the
        // foundation.
        EXPECT_FALSE(parseCandidate(text)) << text;
    }
}

TEST(IceCandidate, Priority) {
    // RFC 8445 5.1.2.1: (2^24)*type + (2^8)*local + (256 - component).
    EXPECT_EQ(candidatePriority(kHostPreference, 65535, 1), 2130706431u);
    // Here 0*2^24 + 0*256 + 255 = 255, so kRelayPreference must be 0.
    EXPECT_EQ(candidatePriority(kRelayPreference, 0, 1), 255u);
    // The local-preference and component terms add at most 65535*256 + 255 = 16777215 < 2^24. So
    // any higher type preference wins even against the maximum local preference, which means
    // typePreference must rank prflx > srflx > relay.
    EXPECT_GT(candidatePriority(typePreference("prflx"), 0, 1), candidatePriority(typePreference("srflx"), 65535, 1));
    EXPECT_GT(candidatePriority(typePreference("srflx"), 0, 1), candidatePriority(typePreference("relay"), 65535, 1));
}

}  // namespace
}  // namespace vantral::webrtc
