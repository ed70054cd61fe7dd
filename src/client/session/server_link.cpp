#include "client/session/server_link.h"

#include <array>
#include <cstdint>

#include "base/format.h"
#include "base/strings.h"
#include "net/url.h"
#include "protocol/message.h"
#include "tlsutil/tlsutil.h"

namespace vantral::client {
namespace {

bool parseIPv4(std::string_view s, std::array<int, 4>& out) {
    int part = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (s.empty() || !(s[0] >= '0' && s[0] <= '9')) return false;
        int v = 0;
        std::size_t digits = 0;
        while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
            v = v * 10 + (s[0] - '0');
            if (++digits > 3 || v > 255) return false;
            s.remove_prefix(1);
        }
        if (digits > 1 && v < 10 * (digits == 3 ? 10 : 1)) return false;  // no leading zeros
        out[static_cast<std::size_t>(part++)] = v;
        if (i < 3) {
            if (s.empty() || s[0] != '.') return false;
            s.remove_prefix(1);
        }
    }
    return s.empty();
}

// The 16 bytes of an IPv6 address, or nothing.
bool parseIPv6(std::string_view s, std::array<std::uint8_t, 16>& out) {
    out.fill(0);
    if (s.find('%') != std::string_view::npos) s = s.substr(0, s.find('%'));
    std::array<std::uint16_t, 8> groups{};
    int n = 0, gap = -1;
    if (s.substr(0, 2) == "::") {
        gap = 0;
        s.remove_prefix(2);
    }
    while (!s.empty()) {
        if (n >= 8) return false;
        const std::size_t colon = s.find(':');
        const std::string_view part = s.substr(0, colon);
        if (part.find('.') != std::string_view::npos) {  // trailing IPv4 form
            std::array<int, 4> v4{};
            if (n > 6 || colon != std::string_view::npos || !parseIPv4(part, v4)) return false;
            groups[static_cast<std::size_t>(n++)] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
            groups[static_cast<std::size_t>(n++)] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
            s = {};
            break;
        }
        if (part.empty() || part.size() > 4) return false;
        unsigned v = 0;
        for (char c : part) {
            int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d < 0) return false;
            v = v * 16 + static_cast<unsigned>(d);
        }
        groups[static_cast<std::size_t>(n++)] = static_cast<std::uint16_t>(v);
        if (colon == std::string_view::npos) {
            s = {};
            break;
        }
        s.remove_prefix(colon + 1);
        if (!s.empty() && s[0] == ':') {
            if (gap >= 0) return false;
            gap = n;
            s.remove_prefix(1);
        } else if (s.empty()) {
            return false;
        }
    }
    if (gap < 0 && n != 8) return false;
    if (gap >= 0 && n >= 8) return false;
    std::array<std::uint16_t, 8> full{};
    if (gap < 0) {
        full = groups;
    } else {
        const int tail = n - gap;
        for (int i = 0; i < gap; ++i) full[static_cast<std::size_t>(i)] = groups[static_cast<std::size_t>(i)];
        for (int i = 0; i < tail; ++i) full[static_cast<std::size_t>(8 - tail + i)] = groups[static_cast<std::size_t>(gap + i)];
    }
    for (std::size_t i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(full[i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(full[i] & 0xff);
    }
    return true;
}

}  // namespace

bool clientLoopbackHost(std::string_view host) {
    if (base::equalFoldASCII(host, "localhost")) return true;
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    std::array<int, 4> v4{};
    if (parseIPv4(host, v4)) return v4[0] == 127;
    std::array<std::uint8_t, 16> v6{};
    if (!parseIPv6(host, v6)) return false;
    static constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (v6 == kLoopback6) return true;
    // An IPv4-mapped address is judged by its IPv4 part.
    static constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(kMapped.begin(), kMapped.end(), v6.begin()) && v6[12] == 127;
}

base::Result<std::string> normalizeWS(std::string_view raw, bool allowInsecure) {
    std::string text(raw);
    if (text.find("://") == std::string::npos) text = "wss://" + text;
    auto url = net::parseUrl(text);
    if (!url) return base::fail(url.error());
    if (url->scheme == "http") url->scheme = "ws";
    else if (url->scheme == "https") url->scheme = "wss";
    if (url->scheme != "ws" && url->scheme != "wss")
        return base::fail(base::Errorf("unsupported websocket scheme %q", url->scheme));
    if (url->scheme == "ws" && !clientLoopbackHost(url->hostname()) && !allowInsecure)
        return base::fail(base::Error::New("non-loopback plaintext client transport is disabled"));
    if (url->path.empty() || url->path == "/") url->path = "/ws/client";
    return url->toString();
}

base::Result<std::unique_ptr<net::WebSocket>> dial(const std::string& rawURL, const std::string& caFile,
                                                   const std::string& deviceKey) {
    auto roots = tlsutil::LoadRootCAs(caFile);
    if (!roots) return base::fail(base::Errorf("load CA file: %w", roots.error()));
    net::DialConfig config;
    config.roots = *roots;
    if (!deviceKey.empty()) {
        if (rawURL.rfind("wss://", 0) != 0) return base::fail(base::Error::New("trusted device key requires TLS"));
        // Sent in the upgrade request, which follows the verified TLS handshake.
        config.headers.emplace_back("X-Vantral-Device-Key", deviceKey);
    }
    auto url = net::parseUrl(rawURL);
    if (!url) return base::fail(url.error());
    return net::WebSocket::dial(*url, config);
}

base::Error safeWS::WriteMessage(int kind, std::string_view data) {
    base::Error err;
    {
        std::lock_guard lk(mu_);
        (void)conn_->SetWriteDeadline(net::Clock::now() + kWriteLimit);
        err = conn_->WriteMessage(static_cast<net::WebSocket::MessageType>(kind), data);
    }
    if (err) (void)Close();
    return err;
}

base::Error safeWS::WriteJSON(const protocol::Message& m) {
    return WriteMessage(net::WebSocket::text, protocol::encodeMessage(m));
}

base::Error safeWS::Close() {
    if (!closeOnce_.first()) return {};
    return conn_->Close();
}

base::Error safeWS::RefreshReadDeadline(base::Duration d) {
    if (d <= base::Duration::zero()) return {};
    if (base::Error e = conn_->SetReadDeadline(net::Clock::now() + d)) {
        (void)Close();
        return e;
    }
    return {};
}

}  // namespace vantral::client
