/*
 * Reads a WebRTC offer and writes the matching answer for a peer that only carries a data channel.
 * parseOffer splits the text into lines and collects attributes into a session-level attrs and one
 * attrs per m-section. It then picks the first usable application section and resolves each value,
 * letting that section's own attribute win over the session's. writeAnswer takes that
 * offerDescription and replays every m-line in its original position, refusing all but the chosen
 * one.
 */
#include "webrtc/sdp.h"

#include <charconv>
#include <limits>
#include <optional>

#include "base/format.h"
#include "base/strings.h"

namespace vantral::webrtc {
namespace {

// Candidates past this count in one section are dropped silently rather than failing the offer.
constexpr std::size_t kMaxCandidates = 64;
// A 33rd m-line fails the whole offer.
constexpr std::size_t kMaxMLines = 32;

// The characters allowed in ICE ufrag and pwd values: ASCII letters, digits, '+' and '/'.
bool isIceChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Checks the length bounds first, so an empty string fails whenever min is above zero.
bool isIceString(std::string_view s, std::size_t min, std::size_t max) {
    if (s.size() < min || s.size() > max) return false;
    for (char c : s)
        if (!isIceChar(c)) return false;
    return true;
}

// Only plain ASCII digits pass, so signs, spaces and empty text are refused before from_chars
// runs. A value too large for T makes from_chars report an error, so it fails too: "65536" still
// parses into an unsigned, which is why callers also check the range.
template <class T>
bool parseDecimal(std::string_view s, T& out) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// Accepts either case; -1 marks a non-hex character.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The attributes of one level (session or m-section) that we read.
struct attrs {
    // A repeated attribute of these kinds overwrites the earlier one, so the last occurrence at a
    // level wins.
    std::optional<std::string> ufrag, pwd, setup, mid;
    std::optional<std::string> sha256;  // the value of a sha-256 fingerprint
    // Set when a fingerprint with a hash other than sha-256 was seen, so the offer can fail with a
    // more precise message.
    bool otherFingerprint = false;
    std::optional<std::string> sctpPort, maxMessageSize;
    std::vector<std::string> sctpmaps;
    std::vector<std::string> candidates;
    bool endOfCandidates = false;
    std::vector<std::string> bundle;  // session level only
};

struct mSection {
    std::string media, proto, formats;
    bool portZero = false;
    std::vector<std::string> formatList;  // owned: the sections vector moves its elements as it grows
    attrs a;
};

// Splits "name:value" at the first colon, so a value may itself contain colons. A flag such as
// "end-of-candidates" has no colon and gets an empty value. Unknown names are ignored, and only a
// fingerprint with other than two space-separated fields is an error.
base::Error readAttribute(std::string_view line, attrs& a) {
    const std::size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (name == "ice-ufrag") a.ufrag = std::string(value);
    else if (name == "ice-pwd") a.pwd = std::string(value);
    else if (name == "setup") a.setup = std::string(value);
    else if (name == "mid") a.mid = std::string(value);
    else if (name == "sctp-port") a.sctpPort = std::string(value);
    else if (name == "max-message-size") a.maxMessageSize = std::string(value);
    else if (name == "sctpmap") a.sctpmaps.emplace_back(value);
    else if (name == "end-of-candidates") a.endOfCandidates = true;
    else if (name == "candidate") {
        // The "candidate:" prefix was cut off as the attribute name, so it is put back to store
        // the whole candidate text.
        if (a.candidates.size() < kMaxCandidates) a.candidates.push_back("candidate:" + std::string(value));
    } else if (name == "fingerprint") {
        const auto f = base::splitSpaces(value);
        if (f.size() != 2) return base::Errorf("sdp: malformed fingerprint %q", value);
        // The hash name is matched case-insensitively, so "SHA-256" also counts.
        if (base::equalFoldASCII(f[0], "sha-256")) a.sha256 = std::string(f[1]);
        else a.otherFingerprint = true;
    } else if (name == "group") {
        const auto f = base::splitSpaces(value);
        // Only BUNDLE groups are kept, and the first token, the semantics, is skipped. Example:
        // "BUNDLE 0 1" adds "0" and "1".
        if (!f.empty() && f[0] == "BUNDLE")
            for (std::size_t i = 1; i < f.size(); ++i) a.bundle.emplace_back(f[i]);
    }
    return {};
}

// A section with port 0 is never chosen. The SCTP-over-DTLS protos need the single format
// "webrtc-datachannel". The older "DTLS/SCTP" proto takes any single format, because that format
// is the SCTP port.
bool isDataChannelSection(const mSection& m) {
    if (m.media != "application" || m.portZero) return false;
    if (m.proto == "UDP/DTLS/SCTP" || m.proto == "TCP/DTLS/SCTP")
        return m.formatList.size() == 1 && m.formatList[0] == "webrtc-datachannel";
    return m.proto == "DTLS/SCTP" && m.formatList.size() == 1;
}

}  // namespace

// Each byte becomes two upper-case hex digits, with colons between bytes. Example: bytes 0xAB,
// 0x01 give "AB:01". A 32-byte fingerprint gives 95 characters.
std::string fingerprintText(const fingerprint& fp) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(fp.size() * 3);
    for (std::size_t i = 0; i < fp.size(); ++i) {
        if (i) out += ':';
        out += digits[fp[i] >> 4];
        out += digits[fp[i] & 15];
    }
    return out;
}

bool parseFingerprintText(std::string_view text, fingerprint& out) {
    // Exactly 3 characters per byte minus the missing trailing colon: 95 for 32 bytes.
    if (text.size() != out.size() * 3 - 1) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hexValue(text[i * 3]);
        const int lo = hexValue(text[i * 3 + 1]);
        if (hi < 0 || lo < 0) return false;
        // Every pair except the last must be followed by a colon.
        if (i + 1 < out.size() && text[i * 3 + 2] != ':') return false;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

base::Result<offerDescription> parseOffer(std::string_view sdp) {
    // The size is checked before any scanning, so an oversized offer costs nothing to refuse.
    if (sdp.size() > kMaxSdpBytes) return base::fail(base::Errorf("sdp: offer of %d bytes is too long", sdp.size()));
    attrs session;
    std::vector<mSection> sections;
    std::size_t lineNo = 0;
    bool sawVersion = false;
    while (!sdp.empty()) {
        // Splits on '\n' and then strips one trailing '\r', so both "\r\n" and bare "\n" endings
        // work. The last line may have no newline at all.
        std::size_t nl = sdp.find('\n');
        std::string_view line = sdp.substr(0, nl);
        sdp = nl == std::string_view::npos ? std::string_view() : sdp.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ++lineNo;
        // Blank lines are skipped, but they still count toward the line numbers in error messages.
        if (line.empty()) continue;
        // Every other line must look like "x=..." with a lower-case type letter. The line is
        // truncated to 64 characters in the error.
        if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
            return base::fail(base::Errorf("sdp: line %d is malformed: %q", lineNo, line.substr(0, 64)));
        const char type = line[0];
        const std::string_view value = line.substr(2);
        // The first non-blank line must be exactly "v=0".
        if (!sawVersion) {
            if (type != 'v' || value != "0") return base::fail(base::Errorf("sdp: the offer does not begin with v=0"));
            sawVersion = true;
            continue;
        }
        if (type == 'm') {
            if (sections.size() >= kMaxMLines) return base::fail(base::Errorf("sdp: more than %d m-lines", kMaxMLines));
            const auto f = base::splitSpaces(value);
            if (f.size() < 4) return base::fail(base::Errorf("sdp: malformed m-line %q", value.substr(0, 64)));
            mSection m;
            m.media = std::string(f[0]);
            // Drops any "/count" suffix from the port, so "9/2" is read as 9.
            std::string_view port = f[1].substr(0, f[1].find('/'));
            unsigned portValue = 0;
            if (!parseDecimal(port, portValue) || portValue > 65535)
                return base::fail(base::Errorf("sdp: malformed m-line port %q", f[1]));
            m.portZero = portValue == 0;
            m.proto = std::string(f[2]);
            // The format tokens are rejoined with single spaces, so the text can be echoed into
            // the answer.
            for (std::size_t i = 3; i < f.size(); ++i) {
                if (!m.formats.empty()) m.formats += ' ';
                m.formats += f[i];
            }
            sections.push_back(std::move(m));
            for (auto sv : base::splitSpaces(sections.back().formats)) sections.back().formatList.emplace_back(sv);
            continue;
        }
        // Lines other than v, m and a (o, s, c, t and so on) are ignored. An a-line before the
        // first m-line belongs to the session.
        if (type == 'a') {
            attrs& target = sections.empty() ? session : sections.back().a;
            if (base::Error e = readAttribute(value, target)) return base::fail(e);
        }
    }
    if (!sawVersion) return base::fail(base::Errorf("sdp: the offer is empty"));

    offerDescription out;
    std::optional<std::size_t> chosen;
    // The first data-channel section is chosen. Every other section, including any later
    // data-channel section, is listed in others together with its original index.
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (!chosen && isDataChannelSection(sections[i])) {
            chosen = i;
            continue;
        }
        out.others.push_back({sections[i].media, sections[i].proto, sections[i].formats, sections[i].a.mid.value_or("")});
        out.otherIndexes.push_back(i);
    }
    if (!chosen) return base::fail(base::Errorf("sdp: the offer has no data channel (application) m-line"));
    const mSection& m = sections[*chosen];
    out.mLineIndex = *chosen;
    // The section's own value overrides the session's. Example: a session a=ice-pwd with no
    // section a=ice-pwd resolves to the session value.
    auto pick = [&](const std::optional<std::string>& media, const std::optional<std::string>& sess) {
        return media ? media : sess;
    };

    const auto ufrag = pick(m.a.ufrag, session.ufrag);
    const auto pwd = pick(m.a.pwd, session.pwd);
    if (!ufrag) return base::fail(base::Errorf("sdp: the offer has no a=ice-ufrag"));
    if (!pwd) return base::fail(base::Errorf("sdp: the offer has no a=ice-pwd"));
    // The ufrag must be 4 to 256 ICE characters and the pwd 22 to 256. The pwd is left out of its
    // error message.
    if (!isIceString(*ufrag, 4, 256)) return base::fail(base::Errorf("sdp: malformed a=ice-ufrag %q", *ufrag));
    if (!isIceString(*pwd, 22, 256)) return base::fail(base::Errorf("sdp: malformed a=ice-pwd"));
    out.iceUfrag = *ufrag;
    out.icePwd = *pwd;

    const auto fp = pick(m.a.sha256, session.sha256);
    if (!fp) {
        if (m.a.otherFingerprint || session.otherFingerprint)
            return base::fail(base::Errorf("sdp: the offer has no sha-256 fingerprint"));
        return base::fail(base::Errorf("sdp: the offer has no a=fingerprint"));
    }
    if (!parseFingerprintText(*fp, out.remoteFingerprint))
        return base::fail(base::Errorf("sdp: malformed fingerprint %q", fp->substr(0, 128)));

    // When no a=setup is present at either level, out.setup keeps its default of actpass.
    if (const auto setup = pick(m.a.setup, session.setup)) {
        if (*setup == "actpass") out.setup = setupRole::actpass;
        else if (*setup == "active") out.setup = setupRole::active;
        else if (*setup == "passive") out.setup = setupRole::passive;
        else return base::fail(base::Errorf("sdp: unsupported a=setup %q", setup->substr(0, 64)));
    }

    out.mid = m.a.mid.value_or("");
    if (out.mid.size() > 32) return base::fail(base::Errorf("sdp: a=mid is too long"));
    // bundled is set only when the section has a non-empty mid that is listed in a session-level
    // BUNDLE group.
    for (const std::string& b : session.bundle)
        if (!out.mid.empty() && b == out.mid) out.bundled = true;

    // In the legacy form the SCTP port is the m-line's single format, which isDataChannelSection
    // guarantees exists. Otherwise a=sctp-port is used when present, and the default port is kept
    // when it is absent.
    if (m.proto == "DTLS/SCTP") {
        out.legacySctpmap = true;
        unsigned port = 0;
        if (!parseDecimal(m.formatList[0], port) || port == 0 || port > 65535)
            return base::fail(base::Errorf("sdp: malformed SCTP port %q", m.formatList[0]));
        out.sctpPort = static_cast<std::uint16_t>(port);
    } else if (m.a.sctpPort) {
        unsigned port = 0;
        if (!parseDecimal(std::string_view(*m.a.sctpPort), port) || port == 0 || port > 65535)
            return base::fail(base::Errorf("sdp: malformed a=sctp-port %q", m.a.sctpPort->substr(0, 64)));
        out.sctpPort = static_cast<std::uint16_t>(port);
    }
    if (m.a.maxMessageSize) {
        std::uint64_t size = 0;
        if (!parseDecimal(std::string_view(*m.a.maxMessageSize), size))
            return base::fail(base::Errorf("sdp: malformed a=max-message-size %q", m.a.maxMessageSize->substr(0, 64)));
        // Only this section's a=max-message-size is read, with no session-level fallback.
        out.maxMessageSize = size == 0 ? std::numeric_limits<std::uint64_t>::max() : size;  // 0: no limit
    }
    out.candidates = m.a.candidates;
    out.endOfCandidates = m.a.endOfCandidates;
    return out;
}

// Offers of actpass or passive leave us as the DTLS client. Only an active offer makes us the
// server.
bool answerIsDtlsClient(const offerDescription& offer) { return offer.setup != setupRole::active; }

// Writes CRLF-terminated lines. Positions 0 through others.size() are walked, and each position
// other than mLineIndex consumes the next entry of others. This requires others to be in m-line
// order and mLineIndex to be at most others.size(). Example: mLineIndex 1 with two others gives
// others[0], then ours, then others[1].
std::string writeAnswer(const offerDescription& offer, const answerParams& p) {
    std::string s;
    auto line = [&](std::string_view text) {
        s += text;
        s += "\r\n";
    };
    line("v=0");
    line(base::format("o=- %d 2 IN IP4 127.0.0.1", p.sessionId));
    line("s=-");
    line("t=0 0");
    // The answer's BUNDLE group names only our own section.
    if (offer.bundled) line("a=group:BUNDLE " + offer.mid);
    std::size_t other = 0;
    const std::size_t total = offer.others.size() + 1;
    for (std::size_t i = 0; i < total; ++i) {
        if (i != offer.mLineIndex) {
            const otherMedia& o = offer.others[other++];
            // Each other section is refused by echoing it back with port 0.
            line("m=" + o.media + " 0 " + o.proto + " " + o.formats);
            line("c=IN IP4 0.0.0.0");
            if (!o.mid.empty()) line("a=mid:" + o.mid);
            continue;
        }
        // The answer's SCTP form follows the offer's: the legacy port-as-format form with
        // a=sctpmap, or the webrtc-datachannel format with a=sctp-port. Port 9 is a placeholder,
        // since the real addresses come from the candidates.
        if (offer.legacySctpmap) line(base::format("m=application 9 DTLS/SCTP %d", p.sctpPort));
        else line("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
        line("c=IN IP4 0.0.0.0");
        if (!offer.mid.empty()) line("a=mid:" + offer.mid);
        line("a=ice-ufrag:" + p.iceUfrag);
        line("a=ice-pwd:" + p.icePwd);
        line("a=ice-options:trickle");
        line("a=fingerprint:sha-256 " + fingerprintText(p.localFingerprint));
        line(answerIsDtlsClient(offer) ? "a=setup:active" : "a=setup:passive");
        if (offer.legacySctpmap) line(base::format("a=sctpmap:%d webrtc-datachannel 1024", p.sctpPort));
        else line(base::format("a=sctp-port:%d", p.sctpPort));
        line(base::format("a=max-message-size:%d", p.maxMessageSize));
        // The candidate texts already begin with "candidate:", so only "a=" is added.
        for (const std::string& c : p.candidates) line("a=" + c);
        if (p.endOfCandidates) line("a=end-of-candidates");
    }
    return s;
}

}  // namespace vantral::webrtc
