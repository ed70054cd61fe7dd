/*
 * Splits an absolute URL into the fields of Url and puts it back together. parseUrl works left to
 * right on a shrinking view. It rejects control bytes, then cuts off the fragment, the scheme and
 * the query, and only then the authority and path, so a '?' after '#' stays in the fragment. The
 * host keeps its port and IPv6 brackets as written, and hostname() and port() split it on demand.
 * The two agree because parseUrl allows only digits after the first colon that follows any
 * bracketed part.
 */
#include "net/url.h"

#include "base/format.h"
#include "base/strings.h"

namespace vantral::net {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Characters allowed in a registered host name or an address.
bool validHostChar(char c) {
    // Bytes 0x80 and above also pass (default case), so a UTF-8 host name is accepted byte by
    // byte. '[', ']' and ':' are allowed because the authority still holds the brackets and the
    // port when it is checked.
    if (isAlpha(c) || base::isDigitASCII(c)) return true;
    switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']': case '%':
        return true;
    default:
        return static_cast<unsigned char>(c) >= 0x80;
    }
}

}  // namespace

std::string Url::hostname() const {
    std::string_view h = host;
    // Bracketed form: "[::1]:8080" gives "::1". Without a closing ']', everything after the '[' is
    // returned.
    if (!h.empty() && h[0] == '[') {
        const std::size_t end = h.find(']');
        return std::string(end == std::string_view::npos ? h.substr(1) : h.substr(1, end - 1));
    }
    // After parseUrl there is at most one colon outside brackets, so rfind here and find in port()
    // pick the same one: "h:80" gives "h".
    const std::size_t colon = h.rfind(':');
    return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string Url::port() const {
    std::string_view h = host;
    std::size_t from = 0;
    if (!h.empty() && h[0] == '[') {
        // The port colon is searched only after ']', so the colons inside an IPv6 address are
        // skipped and "[::1]:8080" gives "8080".
        from = h.find(']');
        if (from == std::string_view::npos) return "";
    }
    const std::size_t colon = h.find(':', from);
    return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

std::string Url::toString() const {
    std::string out = scheme + "://";
    // An empty userinfo drops the '@'. The two flags, not emptiness, decide whether '?' and '#'
    // are written, so a present but empty query or fragment is written back.
    if (!userinfo.empty()) out += userinfo + "@";
    out += host + path;
    if (hasQuery) out += "?" + rawQuery;
    if (hasFragment) out += "#" + fragment;
    return out;
}

base::Result<Url> parseUrl(std::string_view text) {
    // Every failure message carries the whole input, quoted, in front of the reason.
    auto bad = [&](std::string_view why) { return base::fail(base::Errorf("parse %q: %s", text, why)); };
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return bad("net/url: invalid control character in URL");
    }
    Url u;
    std::string_view rest = text;
    // The fragment is cut first, so any '?', '@' or '/' after '#' belongs to the fragment.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        u.fragment = std::string(rest.substr(hash + 1));
        u.hasFragment = true;
        rest = rest.substr(0, hash);
    }
    const std::size_t colon = rest.find(':');
    // A colon at index 0, or no colon at all, means there is no scheme.
    if (colon == 0 || colon == std::string_view::npos) return bad("missing protocol scheme");
    if (!isAlpha(rest[0])) return bad("first path segment in URL cannot contain colon");
    for (char c : rest.substr(0, colon)) {
        if (!(isAlpha(c) || base::isDigitASCII(c) || c == '+' || c == '-' || c == '.'))
            return bad("first path segment in URL cannot contain colon");
    }
    u.scheme = base::toLowerASCII(rest.substr(0, colon));
    rest = rest.substr(colon + 1);
    if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
        u.rawQuery = std::string(rest.substr(q + 1));
        u.hasQuery = true;
        rest = rest.substr(0, q);
    }
    if (rest.substr(0, 2) != "//") return bad("missing host");
    rest = rest.substr(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
    // The last '@' splits userinfo from host: "a@b@h" gives userinfo "a@b" and host "h". Userinfo
    // is not character-checked.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        u.userinfo = std::string(authority.substr(0, at));
        authority = authority.substr(at + 1);
    }
    for (char c : authority) {
        if (!validHostChar(c)) return bad(base::format("invalid character %q in host name", std::string(1, c)));
    }
    std::size_t portFrom = 0;
    // "[::1]" alone or "[::1]:80" pass, but "[::1]x" fails. A '[' with no ']' fails earlier.
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t end = authority.find(']');
        if (end == std::string_view::npos) return bad("missing ']' in host");
        portFrom = end + 1;
        if (portFrom < authority.size() && authority[portFrom] != ':')
            return bad(base::format("invalid port %q after host", std::string(authority.substr(portFrom))));
    }
    // Only digits may follow the port colon: "h:80" passes and "h:8a" fails. "h:" passes with an
    // empty port, which port() returns as "".
    if (const std::size_t pc = authority.find(':', portFrom); pc != std::string_view::npos) {
        const std::string_view port = authority.substr(pc + 1);
        for (char c : port) {
            if (!base::isDigitASCII(c)) {
                return bad(base::format("invalid port %q after host", std::string(authority.substr(pc))));
            }
        }
    }
    u.host = std::string(authority);
    return u;
}

}  // namespace vantral::net
