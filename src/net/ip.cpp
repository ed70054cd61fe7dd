/*
 * Parses IPv4 and IPv6 address literals into one 16-byte form and tests them for loopback. parseIP
 * strips optional brackets, tries strict dotted IPv4 (stored after the ::ffff: prefix), then
 * splits off a '%' zone and hands the rest to parseV6. parseV6 parses each side of a single "::"
 * with parseGroups and leaves zeros in the gap between them. isLoopbackHost accepts "localhost" in
 * any case and otherwise parses the text and asks IP::isLoopback.
 */
#include "net/ip.h"

#include <algorithm>

#include "base/strings.h"

namespace vantral::net {
namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address; IPv4 results are stored behind them and the
// loopback test matches them.
constexpr std::array<std::uint8_t, 12> kV4Prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};


int hexValue(char c) {
    if (base::isDigitASCII(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes the four octets to out[0..3] as it goes, so a failed parse may leave some of them
// written; the whole of `s` must be consumed.
bool parseV4(std::string_view s, std::uint8_t* out) {
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (s.empty() || s[0] != '.') return false;
            s.remove_prefix(1);
        }
        std::size_t digits = 0;
        int v = 0;
        while (digits < s.size() && base::isDigitASCII(s[digits])) {
            v = v * 10 + (s[digits] - '0');
            // A fourth digit fails at once, so `v` stays below 10000 and cannot overflow.
            if (++digits > 3) return false;
        }
        // Refuses "" (no digits), "256" and leading zeros such as "01"; a lone "0" passes.
        if (digits == 0 || v > 255 || (digits > 1 && s[0] == '0')) return false;
        out[part] = static_cast<std::uint8_t>(v);
        s.remove_prefix(digits);
    }
    // Trailing text fails, e.g. "1.2.3.4.5" leaves ".5".
    return s.empty();
}

// Parses the colon-separated hex groups of `s` (one side of "::") into `out`
// from byte `n` on, advancing `n`; the last piece may be an IPv4 tail when `v4Tail`.
bool parseGroups(std::string_view s, bool v4Tail, std::array<std::uint8_t, 16>& out, std::size_t& n) {
    // An empty side adds no bytes, as the head of "::1" does.
    if (s.empty()) return true;
    for (;;) {
        const std::size_t colon = s.find(':');
        const std::string_view piece = s.substr(0, colon);
        // Only the last piece may be dotted, and only where an IPv4 tail is allowed.
        if (colon == std::string_view::npos && v4Tail && piece.find('.') != std::string_view::npos) {
            if (n + 4 > out.size() || !parseV4(piece, out.data() + n)) return false;
            n += 4;
            return true;
        }
        // An empty piece fails: "1:" leaves "" after its colon, and ":::" starts with one. The
        // bound on `n` refuses a ninth group.
        if (piece.empty() || piece.size() > 4 || n + 2 > out.size()) return false;
        unsigned v = 0;
        for (char c : piece) {
            const int d = hexValue(c);
            if (d < 0) return false;
            v = v << 4 | static_cast<unsigned>(d);
        }
        // Each group goes out big-endian, so "abcd" gives 0xab then 0xcd.
        out[n++] = static_cast<std::uint8_t>(v >> 8);
        out[n++] = static_cast<std::uint8_t>(v);
        if (colon == std::string_view::npos) return true;
        s.remove_prefix(colon + 1);
    }
}

bool parseV6(std::string_view s, std::array<std::uint8_t, 16>& out) {
    // Clears any octets parseV4 wrote into bytes 12..15 before parseIP fell through to IPv6.
    out.fill(0);
    // Only the first "::" splits; in "1::2::3" the tail "2::3" holds an empty piece and fails.
    const std::size_t gap = s.find("::");
    if (gap == std::string_view::npos) {
        std::size_t n = 0;
        // Without "::", eight groups or six groups plus an IPv4 tail are needed to reach 16 bytes.
        return parseGroups(s, true, out, n) && n == 16;
    }
    std::array<std::uint8_t, 16> head{}, tail{};
    std::size_t nh = 0, nt = 0;
    if (!parseGroups(s.substr(0, gap), false, head, nh) || !parseGroups(s.substr(gap + 2), true, tail, nt))
        return false;
    // For example, "1:2:3:4:5:6:7::8" gives 14 + 2 = 16 bytes and is refused.
    if (nh + nt > 14) return false;  // "::" stands for at least one group
    std::copy_n(head.begin(), nh, out.begin());
    // The tail is right-aligned; the bytes between head and tail keep the zeros from fill(0).
    std::copy_n(tail.begin(), nt, out.end() - static_cast<std::ptrdiff_t>(nt));
    return true;
}

}  // namespace

bool IP::isLoopback() const {
    static constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (bytes == kLoopback6) return true;
    // bytes[12] is the first octet of the mapped IPv4 address.
    return std::equal(kV4Prefix.begin(), kV4Prefix.end(), bytes.begin()) && bytes[12] == 127;
}

std::optional<IP> parseIP(std::string_view text) {
    bool bracketed = false;
    if (!text.empty() && text.front() == '[') {
        // "[" alone is refused here; "[]" becomes empty text, which parseV6 refuses because no
        // groups give 16 bytes.
        if (text.size() < 2 || text.back() != ']') return std::nullopt;
        text = text.substr(1, text.size() - 2);
        bracketed = true;
    }
    IP ip;
    if (!bracketed && parseV4(text, ip.bytes.data() + 12)) {
        std::copy(kV4Prefix.begin(), kV4Prefix.end(), ip.bytes.begin());
        ip.v4 = true;
        return ip;
    }
    if (const std::size_t pct = text.find('%'); pct != std::string_view::npos) {
        ip.zone = std::string(text.substr(pct + 1));
        text = text.substr(0, pct);
        // The zone must be non-empty and free of '%', '[' and ']'.
        if (ip.zone.empty() || ip.zone.find_first_of("%[]") != std::string::npos) return std::nullopt;
    }
    if (!parseV6(text, ip.bytes)) return std::nullopt;
    return ip;
}

bool isLoopbackHost(std::string_view host) {
    if (base::equalFoldASCII(host, "localhost")) return true;
    const std::optional<IP> ip = parseIP(host);
    return ip && ip->isLoopback();
}

}  // namespace vantral::net
