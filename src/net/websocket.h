// A WebSocket client (RFC 6455) over TCP or TLS: the opening handshake with
// its accept check, masked client frames, reassembly of fragmented messages,
// pings answered with the same payload, a received close answered with the
// same status, read and write deadlines.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/conn.h"
#include "net/url.h"
#include "tlsutil/tlsutil.h"

namespace vantral::net {

// Marks the error of a refused upgrade ("websocket: bad handshake").
extern const base::ErrorTag kBadHandshakeTag;
// Marks the error of a received close frame; its value is the close status.
extern const base::ErrorTag kCloseTag;
// The stream ended in the middle of a frame.
const base::Error& errUnexpectedEOF();

struct DialConfig {
    std::shared_ptr<const tlsutil::CertPool> roots;              // extra TLS roots
    std::vector<std::pair<std::string, std::string>> headers;    // extra request headers
    std::chrono::milliseconds connectLimit{5000};                // TCP connect
    std::chrono::milliseconds openingLimit{5000};                // name lookup + connect + TLS + upgrade
};

class WebSocket {
public:
    enum MessageType { text = 1, binary = 2 };

    // Opens a connection to a "ws" or "wss" URL.
    static base::Result<std::unique_ptr<WebSocket>> dial(const Url& url, const DialConfig& config);
    explicit WebSocket(std::unique_ptr<Conn> conn, std::string buffered = {});

    // The next data message (text or binary). Control frames are handled on
    // the way: pings answered, pongs passed to the pong handler, a close
    // answered and returned as an error tagged kCloseTag.
    base::Result<std::pair<MessageType, std::string>> ReadMessage();
    // Sends one message as a single masked frame.
    base::Error WriteMessage(MessageType type, std::string_view data);

    base::Error SetReadDeadline(Deadline d) { return conn_->SetReadDeadline(d); }
    // Applies to the data messages written after it.
    base::Error SetWriteDeadline(Deadline d);
    void SetPongHandler(std::function<void(std::string_view)> handler) { onPong_ = std::move(handler); }
    // Closes the network connection (no close frame is sent).
    base::Error Close() { return conn_->Close(); }

private:
    base::Error fill(std::size_t need);
    base::Error writeFrame(int opcode, std::string_view payload, bool control);

    std::unique_ptr<Conn> conn_;
    std::string in_;  // received, not yet parsed
    std::size_t inPos_ = 0;
    std::mutex writeMu_;
    Deadline writeDeadline_;  // for data messages; control replies get their own
    std::function<void(std::string_view)> onPong_;
    base::Error readErr_;  // sticky: a failed read fails every later one
};

}  // namespace vantral::net
