// A loopback peer for tests that speak to the client's network code, on the system's sockets directly
// (not on the code under test): a listener, accepted connections, and the
// server side of a WebSocket connection (upgrade answer, unmasked frames out,
// masked client frames in).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "net/sha1.h"
#include "net/websocket_frame.h"

namespace vantral::testing {

#ifdef _WIN32
using RawSocket = SOCKET;
inline constexpr RawSocket kNoSocket = INVALID_SOCKET;
inline void closeRaw(RawSocket s) { ::closesocket(s); }
#else
using RawSocket = int;
inline constexpr RawSocket kNoSocket = -1;
inline void closeRaw(RawSocket s) { ::close(s); }
#endif

// A send to a peer that went away fails instead of raising SIGPIPE.
#ifdef MSG_NOSIGNAL
inline constexpr int kSendFlags = MSG_NOSIGNAL;
#else
inline constexpr int kSendFlags = 0;
#endif

// Waits until `s` can be read; false when `limit` passes first.
inline bool waitReadable(RawSocket s, std::chrono::milliseconds limit) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{static_cast<long>(limit.count() / 1000), static_cast<long>(limit.count() % 1000 * 1000)};
    return ::select(static_cast<int>(s) + 1, &set, nullptr, nullptr, &tv) > 0;
}

// One accepted connection. Every wait gives up after 30 seconds.
class RawConn {
public:
    explicit RawConn(RawSocket s) : s_(s) {}
    RawConn(const RawConn&) = delete;
    RawConn& operator=(const RawConn&) = delete;
    ~RawConn() { close(); }

    void close() {
        if (s_ != kNoSocket) closeRaw(s_);
        s_ = kNoSocket;
    }
    bool sendAll(std::string_view data) {
        while (!data.empty()) {
            const int n = static_cast<int>(::send(s_, data.data(), static_cast<int>(data.size()), kSendFlags));
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Exactly `n` bytes, or nothing at the end of the stream or after 30 s.
    std::optional<std::string> readExact(std::size_t n) {
        while (buf_.size() - pos_ < n) {
            if (!fill()) return std::nullopt;
        }
        std::string out = buf_.substr(pos_, n);
        pos_ += n;
        return out;
    }
    // The bytes up to and including `end`.
    std::optional<std::string> readUntil(std::string_view end) {
        for (;;) {
            if (const std::size_t at = buf_.find(end, pos_); at != std::string::npos) {
                std::string out = buf_.substr(pos_, at + end.size() - pos_);
                pos_ = at + end.size();
                return out;
            }
            if (!fill()) return std::nullopt;
        }
    }

private:
    // Reads what arrives next (at least one byte) onto the buffer. The bytes
    // already taken are dropped only once they are at least half of it, so a
    // fast stream costs one move per byte, not one per frame (the throughput
    // benchmarks read through this).
    bool fill() {
        if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
        if (!waitReadable(s_, std::chrono::seconds(30))) return false;
        char chunk[65536];
        const int n = ::recv(s_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    RawSocket s_;
    std::string buf_;
    std::size_t pos_ = 0;  // where the unread bytes of buf_ begin
};

// A TCP listener on 127.0.0.1 or ::1 with a port of the system's choice.
class LoopbackListener {
public:
    explicit LoopbackListener(bool v6 = false) {
#ifdef _WIN32
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
#endif
        s_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (s_ == kNoSocket) return;
        sockaddr_storage ss{};
        socklen_t len;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        }
        if (::bind(s_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(s_, 8) != 0 ||
            ::getsockname(s_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
            closeRaw(s_);
            s_ = kNoSocket;
            return;
        }
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    ~LoopbackListener() {
        if (s_ != kNoSocket) closeRaw(s_);
    }

    bool ok() const { return s_ != kNoSocket; }
    std::string port() const { return std::to_string(port_); }
    // The next connection, or kNoSocket after 30 seconds.
    RawSocket accept() {
        if (!waitReadable(s_, std::chrono::seconds(30))) return kNoSocket;
        return ::accept(s_, nullptr, nullptr);
    }

private:
    RawSocket s_ = kNoSocket;
    std::uint16_t port_ = 0;
};

// The server side of a WebSocket connection.
class WsPeer {
public:
    explicit WsPeer(RawSocket s) : conn_(s) {}

    // Reads the upgrade request and accepts it.
    bool upgrade() {
        const auto head = conn_.readUntil("\r\n\r\n");
        if (!head) return false;
        constexpr std::string_view kName = "Sec-WebSocket-Key: ";
        const std::size_t at = head->find(kName);
        if (at == std::string::npos) return false;
        const std::size_t from = at + kName.size();
        const std::string key = head->substr(from, head->find("\r\n", from) - from);
        const auto digest = net::sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
        std::string accept;
        base::appendBase64(accept, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
        return conn_.sendAll("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
    }

    // Sends one final, unmasked frame.
    bool send(int opcode, std::string_view payload) {
        std::string f(1, static_cast<char>(0x80 | opcode));
        if (payload.size() < 126) {
            f += static_cast<char>(payload.size());
        } else if (payload.size() <= 0xffff) {
            f += static_cast<char>(126);
            f += static_cast<char>(payload.size() >> 8);
            f += static_cast<char>(payload.size() & 0xff);
        } else {
            f += static_cast<char>(127);
            for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>(std::uint64_t{payload.size()} >> shift);
        }
        f += payload;
        return conn_.sendAll(f);
    }

    struct Frame {
        bool fin = false;
        int opcode = -1;
        bool masked = false;
        std::string payload;  // unmasked
    };
    // The next frame from the client, or nothing at the end of the stream or after 30 s.
    std::optional<Frame> read() {
        const auto head = conn_.readExact(2);
        if (!head) return std::nullopt;
        Frame f;
        f.fin = ((*head)[0] & 0x80) != 0;
        f.opcode = (*head)[0] & 0x0f;
        f.masked = ((*head)[1] & 0x80) != 0;
        std::uint64_t len = (*head)[1] & 0x7f;
        if (len >= 126) {
            const auto ext = conn_.readExact(len == 126 ? 2 : 8);
            if (!ext) return std::nullopt;
            len = 0;
            for (unsigned char c : *ext) len = len << 8 | c;
        }
        std::array<std::uint8_t, 4> mask{};
        if (f.masked) {
            const auto m = conn_.readExact(4);
            if (!m) return std::nullopt;
            std::memcpy(mask.data(), m->data(), 4);
        }
        auto payload = conn_.readExact(static_cast<std::size_t>(len));
        if (!payload) return std::nullopt;
        net::ws::maskBytes(payload->data(), payload->size(), mask);
        f.payload = std::move(*payload);
        return f;
    }

    RawConn& conn() { return conn_; }

private:
    RawConn conn_;
};

}  // namespace vantral::testing
