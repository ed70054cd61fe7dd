// Offers as the real offerers write them (headless Chromium and aiortc,
// captured on loopback), the answer we write for them, and a table of
// malformed offers that must fail with a clear error.
#include <gtest/gtest.h>

#include <string>

#include "webrtc/sdp.h"

namespace vantral::webrtc {
namespace {

// A data-channel offer in the current form: the m-line ends in "UDP/DTLS/SCTP webrtc-datachannel",
// and the port and size come as separate a=sctp-port and a=max-message-size lines. The malformed
// and setup tests rewrite this text by searching for exact substrings such as "a=setup:actpass",
// "57:81:ED" and ":44:A2\r\n", so editing it can silently change those cases.
const char kChromiumOffer[] =
    "v=0\r\n"
    "o=- 319538856445711065 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 50415 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "a=candidate:3402634 1 udp 2122260223 127.0.0.1 50415 typ host generation 0 network-id 1 network-cost 50\r\n"
    "a=candidate:2130446610 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active generation 0 network-id 1 "
    "network-cost 50\r\n"
    "a=ice-ufrag:T2gU\r\n"
    "a=ice-pwd:lDqiq/H5WvMp+ZxsKaxCiz2k\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "57:81:ED:E5:E9:19:10:81:CF:12:3E:D6:D4:DD:3B:38:63:D6:98:FE:C3:08:0F:BB:77:70:BB:55:D2:BE:44:A2\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// aiortc 1.4 writes the older "DTLS/SCTP <port>" form with a=sctpmap.
const char kAiortcOffer[] =
    "v=0\r\n"
    "o=- 4006358754 4006358754 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=msid-semantic:WMS *\r\n"
    "m=application 52094 DTLS/SCTP 5000\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "a=mid:0\r\n"
    "a=sctpmap:5000 webrtc-datachannel 65535\r\n"
    "a=max-message-size:65536\r\n"
    "a=candidate:16572de626da4e5384a0ce2d0d93678a 1 udp 2130706431 127.0.0.1 52094 typ host\r\n"
    "a=end-of-candidates\r\n"
    "a=ice-ufrag:OVMb\r\n"
    "a=ice-pwd:T2KhRy5DfhcLiJjCrKHn7h\r\n"
    "a=fingerprint:sha-256 "
    "A9:6C:84:24:A2:AF:0F:96:81:1E:0C:F4:8E:3A:BC:81:99:30:B1:F9:74:AB:B0:0F:56:24:CC:A2:7B:AE:96:9B\r\n"
    "a=setup:actpass\r\n";

// Both offers must give the same port, role, mid and bundle. Only the fields that depend on the
// offer's form differ, and the case table lists them.
TEST(Sdp, ParsesRealOffers) {
    struct Case {
        const char* name;
        const char* sdp;
        std::string ufrag, pwd, fp, mid;
        // legacy is true only for the sctpmap form, where the port is given as the m-line's
        // format.
        bool legacy;
        std::uint64_t maxMessageSize;
        // Candidates are kept as the text after "a=", in offer order, TCP ones included. The C++
        // string split across two source lines is one candidate.
        std::vector<std::string> candidates;
        // True only for the offer that carries an a=end-of-candidates line.
        bool endOfCandidates;
    } cases[] = {
        {"chromium", kChromiumOffer, "T2gU", "lDqiq/H5WvMp+ZxsKaxCiz2k",
         "57:81:ED:E5:E9:19:10:81:CF:12:3E:D6:D4:DD:3B:38:63:D6:98:FE:C3:08:0F:BB:77:70:BB:55:D2:BE:44:A2", "0", false,
         262144,
         {"candidate:3402634 1 udp 2122260223 127.0.0.1 50415 typ host generation 0 network-id 1 network-cost 50",
          "candidate:2130446610 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active generation 0 network-id 1 "
          "network-cost 50"},
         false},
        {"aiortc", kAiortcOffer, "OVMb", "T2KhRy5DfhcLiJjCrKHn7h",
         "A9:6C:84:24:A2:AF:0F:96:81:1E:0C:F4:8E:3A:BC:81:99:30:B1:F9:74:AB:B0:0F:56:24:CC:A2:7B:AE:96:9B", "0", true,
         65536, {"candidate:16572de626da4e5384a0ce2d0d93678a 1 udp 2130706431 127.0.0.1 52094 typ host"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto offer = parseOffer(c.sdp);
        ASSERT_TRUE(offer) << offer.error().message();
        EXPECT_EQ(offer->iceUfrag, c.ufrag);
        EXPECT_EQ(offer->icePwd, c.pwd);
        // The parsed bytes are turned back into uppercase colon-separated hex, so they can be
        // compared with the offer's own text.
        EXPECT_EQ(fingerprintText(offer->remoteFingerprint), c.fp);
        EXPECT_EQ(offer->setup, setupRole::actpass);
        EXPECT_EQ(offer->mid, c.mid);
        EXPECT_TRUE(offer->bundled);
        EXPECT_EQ(offer->legacySctpmap, c.legacy);
        // 5000 in both offers: it comes from a=sctp-port in one form and from the m-line and
        // sctpmap in the other.
        EXPECT_EQ(offer->sctpPort, 5000);
        // Taken from a=max-message-size even in the legacy offer, so it is 65536 there, not the
        // 65535 that ends its sctpmap line.
        EXPECT_EQ(offer->maxMessageSize, c.maxMessageSize);
        EXPECT_EQ(offer->candidates, c.candidates);
        EXPECT_EQ(offer->endOfCandidates, c.endOfCandidates);
        // Neither offer has any m-line besides the data channel, so nothing is kept in others.
        EXPECT_TRUE(offer->others.empty());
        // An actpass offer leaves the choice of role to the answerer, and the answer takes the
        // DTLS client role.
        EXPECT_TRUE(answerIsDtlsClient(*offer));
    }
}

// Fixed answer parameters. Fingerprint byte i is i*7 cut to 8 bits, e.g. byte 2 is 0x0E, so every
// byte differs and the written colon text is easy to check. The 24-character pwd is long enough to
// pass the length check that rejects "a=ice-pwd:short".
answerParams ourSide() {
    answerParams p;
    p.iceUfrag = "abcd";
    p.icePwd = "0123456789abcdefghijklmn";
    for (std::size_t i = 0; i < p.localFingerprint.size(); ++i) p.localFingerprint[i] = std::uint8_t(i * 7);
    p.candidates = {"candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host"};
    // This makes writeAnswer emit a=end-of-candidates, which the expected line list below
    // requires.
    p.endOfCandidates = true;
    p.sessionId = 42;
    return p;
}

// The answer must itself be a valid description of our side: parse it back.
TEST(Sdp, AnswerCarriesOurSideAndReadsBack) {
    // The answer copies the offer's form. The legacy answer writes its own sctpmap value of 1024,
    // not the offer's 65535, and both answers use port 9 on the m-line.
    struct Case {
        const char* name;
        const char* sdp;
        const char* mLine;
        const char* sctpLine;
    } cases[] = {
        {"chromium", kChromiumOffer, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", "a=sctp-port:5000\r\n"},
        {"aiortc", kAiortcOffer, "m=application 9 DTLS/SCTP 5000\r\n", "a=sctpmap:5000 webrtc-datachannel 1024\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto offer = parseOffer(c.sdp);
        ASSERT_TRUE(offer) << offer.error().message();
        const answerParams p = ourSide();
        const std::string answer = writeAnswer(*offer, p);
        // Each expected line is searched for as a whole CRLF-ended line, so line order is not
        // checked here. a=setup:active follows from answering an actpass offer as DTLS client, and
        // max-message-size is 262144 even for the 65536 offer.
        for (const std::string& line :
             {std::string("v=0\r\n"), std::string("a=group:BUNDLE 0\r\n"), std::string(c.mLine),
              std::string("a=mid:0\r\n"), std::string("a=ice-ufrag:abcd\r\n"),
              std::string("a=ice-pwd:0123456789abcdefghijklmn\r\n"), std::string("a=ice-options:trickle\r\n"),
              "a=fingerprint:sha-256 " + fingerprintText(p.localFingerprint) + "\r\n", std::string("a=setup:active\r\n"),
              std::string(c.sctpLine), std::string("a=max-message-size:262144\r\n"),
              std::string("a=candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host\r\n"),
              std::string("a=end-of-candidates\r\n")})
            EXPECT_NE(answer.find(line), std::string::npos) << line << "missing from\n" << answer;

        // The answer is read back with the offer parser, which must accept it. This also checks
        // that fingerprintText and the fingerprint parser agree on our bytes.
        auto back = parseOffer(answer);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(back->iceUfrag, p.iceUfrag);
        EXPECT_EQ(back->remoteFingerprint, p.localFingerprint);
        EXPECT_EQ(back->setup, setupRole::active);
        EXPECT_EQ(back->maxMessageSize, 262144u);
        EXPECT_EQ(back->candidates, p.candidates);
    }
}

// Role table: an actpass or passive offer makes us the DTLS client, answering active; an active
// offer makes us passive.
TEST(Sdp, SetupRoleAndRefusedMedia) {
    const std::string base = kChromiumOffer;
    struct Case {
        const char* offerSetup;
        bool weAreClient;
        const char* answerSetup;
    } cases[] = {
        {"actpass", true, "a=setup:active"},
        {"passive", true, "a=setup:active"},
        {"active", false, "a=setup:passive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offerSetup);
        std::string sdp = base;
        // 15 is the length of "a=setup:actpass", so the whole attribute, value included, is
        // replaced.
        sdp.replace(sdp.find("a=setup:actpass"), 15, std::string("a=setup:") + c.offerSetup);
        auto offer = parseOffer(sdp);
        ASSERT_TRUE(offer) << offer.error().message();
        EXPECT_EQ(answerIsDtlsClient(*offer), c.weAreClient);
        EXPECT_NE(writeAnswer(*offer, ourSide()).find(c.answerSetup), std::string::npos);
    }

    // An audio m-line before the data channel is answered refused, in its place.
    std::string withAudio = base;
    // 16 is the length of "a=group:BUNDLE 0"; the new group lists the audio mid "a" before "0".
    withAudio.replace(withAudio.find("a=group:BUNDLE 0"), 16, "a=group:BUNDLE a 0");
    withAudio.insert(withAudio.find("m=application"), "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a\r\na=rtpmap:111 opus/48000/2\r\n");
    auto offer = parseOffer(withAudio);
    ASSERT_TRUE(offer) << offer.error().message();
    // m-lines are counted from zero, so the data channel that follows the audio line is at index
    // 1.
    EXPECT_EQ(offer->mLineIndex, 1u);
    const std::string answer = writeAnswer(*offer, ourSide());
    // Port 0 refuses the audio m-line, which stays in its slot before the application line.
    const auto audio = answer.find("m=audio 0 UDP/TLS/RTP/SAVPF 111\r\n");
    ASSERT_NE(audio, std::string::npos) << answer;
    EXPECT_LT(audio, answer.find("m=application"));
    EXPECT_NE(answer.find("a=mid:a\r\n"), std::string::npos);
    // The refused mid keeps its a=mid line but is left out of the answer's BUNDLE group.
    EXPECT_NE(answer.find("a=group:BUNDLE 0\r\n"), std::string::npos);

    // Unknown lines and bare line feeds are accepted.
    std::string lf;
    // Removes every CR, so each line, the two appended ones included, ends with a bare LF.
    for (char ch : base + "a=x-unknown:thing\r\nb=AS:30\r\n")
        if (ch != '\r') lf += ch;
    EXPECT_TRUE(parseOffer(lf));
}

// Each case breaks one thing in the offer, and the expected text only has to appear somewhere in
// the error message.
TEST(Sdp, MalformedOffersFailClearly) {
    const std::string base = kChromiumOffer;
    // A search text that is not found records a failure and returns the offer unchanged, so a
    // stale pattern shows up instead of passing unnoticed.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = base;
        const auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) s.replace(at, from.size(), to);
        return s;
    };
    struct Case {
        // Worked cases: substr(5) drops exactly "v=0\r\n"; "s=-" is the third line when counting
        // from 1; port 0 counts as no data channel at all; 99999 and 70000 are above 65535; and
        // dropping ":44:A2" leaves one byte too few.
        const char* name;
        std::string sdp;
        // Matched as a substring, so the size case can expect only the "is too long" tail of its
        // message.
        const char* error;
    } cases[] = {
        {"empty", "", "sdp: the offer is empty"},
        {"no version", base.substr(5), "sdp: the offer does not begin with v=0"},
        {"garbage line", replaced("s=-", "this is not sdp"), "sdp: line 3 is malformed"},
        {"no application", replaced("m=application 50415 UDP/DTLS/SCTP webrtc-datachannel", "m=video 9 UDP/TLS/RTP/SAVPF 96"),
         "sdp: the offer has no data channel (application) m-line"},
        {"rejected application", replaced("m=application 50415", "m=application 0"),
         "sdp: the offer has no data channel (application) m-line"},
        {"short m-line", replaced("m=application 50415 UDP/DTLS/SCTP webrtc-datachannel", "m=application 9"),
         "sdp: malformed m-line"},
        {"bad port", replaced("m=application 50415", "m=application 99999"), "sdp: malformed m-line port"},
        {"no ufrag", replaced("a=ice-ufrag:T2gU\r\n", ""), "sdp: the offer has no a=ice-ufrag"},
        {"no pwd", replaced("a=ice-pwd:lDqiq/H5WvMp+ZxsKaxCiz2k\r\n", ""), "sdp: the offer has no a=ice-pwd"},
        {"short ufrag", replaced("a=ice-ufrag:T2gU", "a=ice-ufrag:T2"), "sdp: malformed a=ice-ufrag"},
        {"bad ufrag char", replaced("a=ice-ufrag:T2gU", "a=ice-ufrag:T2g\"U"), "sdp: malformed a=ice-ufrag"},
        {"short pwd", replaced("a=ice-pwd:lDqiq/H5WvMp+ZxsKaxCiz2k", "a=ice-pwd:short"), "sdp: malformed a=ice-pwd"},
        {"no fingerprint", replaced("a=fingerprint:sha-256 ", "a=x-fingerprint:sha-256 "),
         "sdp: the offer has no a=fingerprint"},
        {"other hash only", replaced("a=fingerprint:sha-256 ", "a=fingerprint:sha-1 "),
         "sdp: the offer has no sha-256 fingerprint"},
        {"short fingerprint", replaced(":44:A2\r\n", "\r\n"), "sdp: malformed fingerprint"},
        {"bad hex fingerprint", replaced("57:81:ED", "57:81:EG"), "sdp: malformed fingerprint"},
        {"fingerprint without hash", replaced("a=fingerprint:sha-256 ", "a=fingerprint:"), "sdp: malformed fingerprint"},
        {"holdconn", replaced("a=setup:actpass", "a=setup:holdconn"), "sdp: unsupported a=setup"},
        {"sctp port zero", replaced("a=sctp-port:5000", "a=sctp-port:0"), "sdp: malformed a=sctp-port"},
        {"sctp port text", replaced("a=sctp-port:5000", "a=sctp-port:50x0"), "sdp: malformed a=sctp-port"},
        {"sctp port big", replaced("a=sctp-port:5000", "a=sctp-port:70000"), "sdp: malformed a=sctp-port"},
        {"message size text", replaced("a=max-message-size:262144", "a=max-message-size:-1"),
         "sdp: malformed a=max-message-size"},
        {"message size overflow", replaced("a=max-message-size:262144", "a=max-message-size:99999999999999999999999"),
         "sdp: malformed a=max-message-size"},
        {"too long", base + std::string(kMaxSdpBytes, 'a'), "is too long"},
    };
    // Each case runs under its own trace name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto offer = parseOffer(c.sdp);
        // ASSERT returns from the whole test, so a case that parses ends the run here, before
        // error() is read on a success.
        ASSERT_FALSE(offer);
        EXPECT_NE(offer.error().message().find(c.error), std::string::npos) << offer.error().message();
    }
}

// Checks formatting and parsing of fingerprints: uppercase on output, either case accepted on
// input, and exact shape required.
TEST(Sdp, FingerprintText) {
    fingerprint fp{};
    // Bytes start at 0xF0 and wrap after 0xFF: byte 16 is 0x100 cut to 0x00.
    for (std::size_t i = 0; i < fp.size(); ++i) fp[i] = std::uint8_t(0xf0 + i);
    const std::string text = fingerprintText(fp);
    EXPECT_EQ(text.substr(0, 9), "F0:F1:F2:");
    fingerprint back{};
    ASSERT_TRUE(parseFingerprintText(text, back));
    EXPECT_EQ(back, fp);
    std::string lower = text;
    for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    ASSERT_TRUE(parseFingerprintText(lower, back));
    EXPECT_EQ(back, fp);
    // Rejected inputs: groups shifted by one character, one byte too many, the first colon (index
    // 2) replaced by '-', and an empty string.
    for (const std::string& bad : {text.substr(1), text + ":00", std::string(text).replace(2, 1, "-"), std::string()})
        EXPECT_FALSE(parseFingerprintText(bad, back)) << bad;
}

}  // namespace
}  // namespace vantral::webrtc
