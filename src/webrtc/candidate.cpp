/*
 * Parses and prints the ICE candidate text of SDP and trickle messages, and computes candidate
 * priorities. parseCandidate checks the eight fixed fields, then reads the rest as name/value
 * pairs, keeping the first raddr, rport and tcptype in their own fields and every other pair, in
 * order, as extensions; formatCandidate writes them back in a fixed order.
 */
#include "webrtc/candidate.h"

#include <fmt/format.h>

#include <charconv>

#include "base/strings.h"

namespace vantral::webrtc {
namespace {

base::Error bad(std::string_view what) { return base::Error::New("ice candidate: " + std::string(what)); }

template <class T>
bool number(std::string_view s, T& out) {
    // More than ten digits cannot fit 32 bits; from_chars must consume the whole field and reports
    // overflow, so "4294967296" fails.
    if (s.empty() || s.size() > 10) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool isIceChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

base::Result<iceCandidate> parseCandidate(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    if (text.starts_with("a=")) text.remove_prefix(2);
    if (!text.starts_with("candidate:")) return base::fail(bad("missing \"candidate:\""));
    text.remove_prefix(10);
    const auto f = base::splitSpaces(text);
    if (f.size() < 8) return base::fail(bad("too few fields"));
    iceCandidate c;
    if (f[0].empty() || f[0].size() > 32) return base::fail(bad("bad foundation"));
    for (char ch : f[0])
        if (!isIceChar(ch)) return base::fail(bad("bad foundation"));
    c.foundation = std::string(f[0]);
    unsigned component = 0;
    // Components above 256 are refused, so the 256 - component term of candidatePriority never
    // goes below zero.
    if (!number(f[1], component) || component < 1 || component > 256) return base::fail(bad("bad component"));
    c.component = static_cast<int>(component);
    // Lowercased, so "UDP" is stored and printed as "udp".
    c.transport = lower(f[2]);
    if (c.transport.empty()) return base::fail(bad("bad transport"));
    if (!number(f[3], c.priority)) return base::fail(bad("bad priority"));
    // Any non-empty address is taken, since it may be a name rather than an IP literal.
    if (f[4].empty()) return base::fail(bad("bad address"));
    c.address = std::string(f[4]);
    unsigned port = 0;
    if (!number(f[5], port) || port > 65535) return base::fail(bad("bad port"));
    c.port = static_cast<std::uint16_t>(port);
    if (f[6] != "typ") return base::fail(bad("missing \"typ\""));
    c.type = std::string(f[7]);
    if (c.type != "host" && c.type != "srflx" && c.type != "prflx" && c.type != "relay")
        return base::fail(bad("unknown type \"" + c.type + "\""));
    std::size_t i = 8;
    bool haveRaddr = false, haveRport = false;
    for (; i + 1 < f.size(); i += 2) {
        const auto name = f[i];
        const auto value = f[i + 1];
        // Only the first raddr, rport and tcptype fill their fields; a repeat falls through to
        // extensions.
        if (name == "raddr" && !haveRaddr) {
            c.relatedAddress = std::string(value);
            haveRaddr = true;
        } else if (name == "rport" && !haveRport) {
            unsigned rp = 0;
            if (!number(value, rp) || rp > 65535) return base::fail(bad("bad rport"));
            c.relatedPort = static_cast<std::uint16_t>(rp);
            haveRport = true;
        } else if (name == "tcptype" && c.tcptype.empty()) {
            c.tcptype = std::string(value);
            if (c.tcptype != "active" && c.tcptype != "passive" && c.tcptype != "so")
                return base::fail(bad("bad tcptype"));
        } else {
            c.extensions.emplace_back(std::string(name), std::string(value));
        }
    }
    // One field left over means an odd count of name/value words.
    if (i != f.size()) return base::fail(bad("extension without a value"));
    if (c.transport == "tcp" && c.tcptype.empty()) return base::fail(bad("tcp candidate without tcptype"));
    return c;
}

std::string formatCandidate(const iceCandidate& c) {
    std::string out = fmt::format("candidate:{} {} {} {} {} {} typ {}", c.foundation, c.component, c.transport,
                                  c.priority, c.address, c.port, c.type);
    // rport is written only together with raddr, and is written even when it is 0.
    if (!c.relatedAddress.empty()) out += fmt::format(" raddr {} rport {}", c.relatedAddress, c.relatedPort);
    if (!c.tcptype.empty()) out += " tcptype " + c.tcptype;
    for (const auto& [name, value] : c.extensions) out += fmt::format(" {} {}", name, value);
    return out;
}

std::uint32_t candidatePriority(std::uint32_t typePref, std::uint32_t localPref, int component) {
    // Worked: host (126), local preference 65535, component 1 gives 2113929216 + 16776960 + 255 =
    // 2130706431. Only the low 16 bits of localPref count.
    return (typePref << 24) + ((localPref & 0xFFFF) << 8) + (256u - static_cast<std::uint32_t>(component));
}

std::uint32_t typePreference(std::string_view type) {
    if (type == "host") return kHostPreference;
    if (type == "prflx") return kPeerReflexivePreference;
    if (type == "srflx") return kServerReflexivePreference;
    // Any type other than the three named ones gets the relay preference, 0.
    return kRelayPreference;
}

}  // namespace vantral::webrtc
