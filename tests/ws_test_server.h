// A one-connection WebSocket server on loopback for tests that run the
// client's connection in-process: it accepts one client, answers the
// opening handshake, reads the client's (masked) frames and sends frames of
// its own. Blocking, with a time limit on every wait.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "base/base64.h"
#include "net/sha1.h"

namespace vantral::testing {

class wsTestServer {
public:
#ifdef _WIN32
    using socket_t = SOCKET;
    static constexpr socket_t kNone = INVALID_SOCKET;
#else
    using socket_t = int;
    static constexpr socket_t kNone = -1;
#endif
    using clock = std::chrono::steady_clock;

    struct frame {
        int opcode;
        std::string payload;
    };

    wsTestServer() {
#ifdef _WIN32
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
#endif
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        (void)::listen(listener_, 4);
        socklen_t len = sizeof addr;
        (void)::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }

    ~wsTestServer() {
        closeClient();
        closeSocket(listener_);
    }

    wsTestServer(const wsTestServer&) = delete;
    wsTestServer& operator=(const wsTestServer&) = delete;

    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws/client"; }

    // Accepts the client and answers its opening handshake.
    bool accept(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (!waitReadable(listener_, limit)) return false;
        client_ = ::accept(listener_, nullptr, nullptr);
        if (client_ == kNone) return false;
        const auto deadline = clock::now() + limit;
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
            if (!fill(request, deadline)) return false;
        }
        buffered_ = request.substr(request.find("\r\n\r\n") + 4);
        const std::string keyName = "Sec-WebSocket-Key: ";
        const std::size_t at = request.find(keyName);
        if (at == std::string::npos) return false;
        const std::string key = request.substr(at + keyName.size(), request.find("\r\n", at) - at - keyName.size());
        const auto digest = net::sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
        std::string accept;
        base::appendBase64(accept, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
        return sendAll("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
    }

    // The next frame from the client (control frames included), unmasked.
    std::optional<frame> read(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = clock::now() + limit;
        for (;;) {
            if (auto f = parse()) return f;
            if (!fill(buffered_, deadline)) return std::nullopt;
        }
    }

    // The next text frame whose payload contains `needle`; other frames are skipped.
    std::optional<std::string> readTextContaining(std::string_view needle,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto f = read(left);
            if (!f) return std::nullopt;
            if (f->opcode == 1 && f->payload.find(needle) != std::string::npos) return f->payload;
        }
    }

    bool sendText(std::string_view s) { return sendFrame(1, s); }
    bool sendBinary(std::string_view s) { return sendFrame(2, s); }
    bool sendPing(std::string_view s) { return sendFrame(9, s); }

    // Drops the connection without a close frame.
    void closeClient() { closeSocket(client_); }

private:
    static void closeSocket(socket_t& s) {
        if (s == kNone) return;
#ifdef _WIN32
        ::closesocket(s);
#else
        ::close(s);
#endif
        s = kNone;
    }

    static bool waitReadable(socket_t s, std::chrono::milliseconds limit) {
#ifdef _WIN32
        WSAPOLLFD p{s, POLLRDNORM, 0};
        return WSAPoll(&p, 1, static_cast<INT>(limit.count())) > 0;
#else
        pollfd p{s, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
#endif
    }

    bool fill(std::string& into, clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (client_ == kNone || left.count() <= 0 || !waitReadable(client_, left)) return false;
        char buf[65536];
        const auto n = ::recv(client_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    bool sendAll(std::string_view data) {
        while (!data.empty()) {
            if (client_ == kNone) return false;
            const auto n = ::send(client_, data.data(), static_cast<int>(data.size()), 0);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    bool sendFrame(int opcode, std::string_view payload) {
        std::string out;
        out.push_back(static_cast<char>(0x80 | opcode));
        if (payload.size() < 126) {
            out.push_back(static_cast<char>(payload.size()));
        } else if (payload.size() < 65536) {
            out.push_back(126);
            out.push_back(static_cast<char>(payload.size() >> 8));
            out.push_back(static_cast<char>(payload.size() & 0xff));
        } else {
            out.push_back(127);
            for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xff));
        }
        out.append(payload);
        return sendAll(out);
    }

    // One whole frame from the buffer, or nothing yet.
    std::optional<frame> parse() {
        const auto* b = reinterpret_cast<const std::uint8_t*>(buffered_.data());
        const std::size_t have = buffered_.size();
        if (have < 2) return std::nullopt;
        std::size_t header = 2;
        std::uint64_t length = b[1] & 0x7f;
        if (length == 126) {
            if (have < 4) return std::nullopt;
            length = std::uint64_t(b[2]) << 8 | b[3];
            header = 4;
        } else if (length == 127) {
            if (have < 10) return std::nullopt;
            length = 0;
            for (int i = 0; i < 8; ++i) length = length << 8 | b[2 + i];
            header = 10;
        }
        const bool masked = (b[1] & 0x80) != 0;
        std::array<std::uint8_t, 4> mask{};
        if (masked) {
            if (have < header + 4) return std::nullopt;
            for (int i = 0; i < 4; ++i) mask[static_cast<std::size_t>(i)] = b[header + static_cast<std::size_t>(i)];
            header += 4;
        }
        if (have < header + length) return std::nullopt;
        frame f{b[0] & 0x0f, buffered_.substr(header, static_cast<std::size_t>(length))};
        if (masked)
            for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i % 4]);
        buffered_.erase(0, header + static_cast<std::size_t>(length));
        return f;
    }

    socket_t listener_ = kNone;
    socket_t client_ = kNone;
    std::uint16_t port_ = 0;
    std::string buffered_;
};

}  // namespace vantral::testing
