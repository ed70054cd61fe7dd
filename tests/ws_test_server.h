// A one-connection WebSocket server on loopback for tests that run the
// client's connection in-process: it accepts one client, answers the
// opening handshake, reads the client's (masked) frames and sends frames of
// its own. Every wait gives up after 30 seconds.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "loopback.h"

namespace vantral::testing {

class wsTestServer {
public:
    using frame = WsPeer::Frame;

    std::string url() const { return "ws://127.0.0.1:" + listener_.port() + "/ws/client"; }

    // Accepts the client and answers its opening handshake.
    bool accept() {
        const RawSocket s = listener_.accept();
        if (s == kNoSocket) return false;
        peer_ = std::make_unique<WsPeer>(s);
        return peer_->upgrade();
    }

    // The next frame from the client (control frames included), unmasked.
    std::optional<frame> read() { return peer_ ? peer_->read() : std::nullopt; }

    // The next text frame whose payload contains `needle`; other frames are skipped.
    std::optional<std::string> readTextContaining(std::string_view needle) {
        for (;;) {
            auto f = read();
            if (!f) return std::nullopt;
            if (f->opcode == 1 && f->payload.find(needle) != std::string::npos) return f->payload;
        }
    }

    bool sendText(std::string_view s) { return peer_ && peer_->send(1, s); }
    bool sendBinary(std::string_view s) { return peer_ && peer_->send(2, s); }
    bool sendPong(std::string_view s) { return peer_ && peer_->send(10, s); }

    // Drops the connection without a close frame.
    void closeClient() {
        if (peer_) peer_->conn().close();
    }

private:
    LoopbackListener listener_;
    std::unique_ptr<WsPeer> peer_;
};

}  // namespace vantral::testing
