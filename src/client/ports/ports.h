// The seams between a connection and the features it drives. The feature
// libraries (terminal, tasks, transport, ui) see this header and their own
// lower libraries only; the session runner, the dispatcher and clientState
// see the features only through what is declared here or in the features'
// own headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "protocol/message.h"
#include "protocol/mux.h"
#include "rtcutil/rtcutil.h"

namespace vantral::client {

// How an assistance session's bytes travel, as the link figures show it.
enum class linkMode { online, direct, turn, websocket };

// The wire and console texts of the modes, in the enum's order.
inline constexpr std::string_view kLinkModeTexts[] = {"online", "direct", "turn", "websocket"};

inline std::string_view linkModeText(linkMode m) { return kLinkModeTexts[static_cast<int>(m)]; }

// The mode named by a wire text; nothing for any other text.
inline std::optional<linkMode> parseLinkMode(std::string_view text) {
    for (int i = 0; i < 4; ++i)
        if (kLinkModeTexts[i] == text) return static_cast<linkMode>(i);
    return std::nullopt;
}

// Where the connection is in its life: registered and waiting, or inside an
// operator's assistance session.
enum class clientMode { online, session };

// The connection's writer as the parts of a session see it.
class messageWriter {
public:
    virtual ~messageWriter() = default;
    // kind: net::WebSocket::text or net::WebSocket::binary.
    virtual base::Error WriteMessage(int kind, std::string_view data) = 0;
    virtual base::Error WriteJSON(const protocol::Message& m) = 0;
    virtual base::Error Close() = 0;
};

// The link figures a transport feeds.
class linkMetrics {
public:
    virtual ~linkMetrics() = default;
    virtual void setMode(linkMode mode) = 0;
    virtual void incLosses() = 0;
    virtual void incReconnects() = 0;
    virtual linkMode modeSnapshot() const = 0;
};

// One open data channel: sends bytes as one binary message.
class rtcBinarySender {
public:
    virtual ~rtcBinarySender() = default;
    virtual base::Error Send(std::string_view data) = 0;
};

// Where a terminal session sends its output and its end notice.
class terminalTransport {
public:
    virtual ~terminalTransport() = default;
    virtual base::Error SendControl(const protocol::Message& m) = 0;
    virtual base::Error WriteBinary(std::string_view data) = 0;
};

// Where the screen and input requests send replies and image chunks.
class uiSender {
public:
    virtual ~uiSender() = default;
    virtual base::Error SendControl(const protocol::Message& m) = 0;
    virtual base::Error SendScreen(const protocol::MuxFrame& frame) = 0;
};

// A running shell in a pseudo console.
class terminalSession {
public:
    virtual ~terminalSession() = default;
    virtual base::Error Write(std::string_view data) = 0;
    virtual base::Error Resize(std::uint16_t cols, std::uint16_t rows) = 0;
    // Ends the shell and everything it started. After Close returns, the
    // session sends nothing more.
    virtual base::Error Close() = 0;
};

// Screen and input requests of one assistance session.
class uiManager {
public:
    virtual ~uiManager() = default;
    virtual base::Error Start(const base::Context& ctx, const protocol::Message& request) = 0;
    virtual void Cancel(const std::string& requestID) = 0;
    virtual void Close() = 0;
};

// Makes the screen manager of a new assistance session: its replies carry
// `deviceID` (the device id the server gave in "server_connected") and go
// through the session's transport switch.
using uiFactoryFunc =
    std::function<std::shared_ptr<uiManager>(const std::string& deviceID, std::shared_ptr<uiSender> sender)>;

// The WebRTC peer of one assistance session.
class clientRTC {
public:
    virtual ~clientRTC() = default;
    // Answers the offer: the answer, then the local candidates gathered
    // before it, go to the server.
    virtual base::Error handleOffer(const rtcutil::SessionDescription& offer) = 0;
    // A remote candidate from an "rtc_ice_candidate" message.
    virtual void addCandidate(const protocol::Message& m) = 0;
    virtual void Close() = 0;
};

}  // namespace vantral::client
