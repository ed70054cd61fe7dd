// The one outbound path of an assistance session for terminal and screen
// bytes: the WebRTC data channels, or the WebSocket relay.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>

#include "client/metrics.h"
#include "client/server_link.h"

namespace vantral::client {

class clientTransportSwitch {
public:
    clientTransportSwitch(messageWriter& ws, metricsState& metrics) : ws_(ws), metrics_(metrics) {}

    // Moves the session to the WebSocket relay ("websocket").
    void SetWebSocket();
    std::string mode() const;
    bool IsWebSocket() const { return mode() == "websocket"; }

private:
    mutable std::shared_mutex mu_;
    messageWriter& ws_;
    std::string mode_;
    metricsState& metrics_;
};

}  // namespace vantral::client
