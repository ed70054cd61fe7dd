// The one outbound path of an assistance session for terminal and screen
// bytes: the WebRTC data channels ("direct", "turn"), or the WebSocket relay
// ("websocket", final for the session). Control messages always take the
// WebSocket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "client/ports/ports.h"
#include "protocol/message.h"
#include "protocol/mux.h"

namespace vantral::client {

using rtcFailureFunc = std::function<void(const std::string& reason)>;

class clientTransportSwitch : public terminalTransport, public uiSender {
public:
    // The writer and the figures are shared: a terminal's copier may still
    // hold the switch for a moment after its connection ended, and then its
    // sends fail on the closed writer instead of reaching freed memory.
    clientTransportSwitch(std::shared_ptr<messageWriter> ws, std::shared_ptr<linkMetrics> metrics)
        : ws_(std::move(ws)), metrics_(std::move(metrics)) {}

    // mode: direct or turn.
    bool SetRTC(std::shared_ptr<rtcBinarySender> sender, linkMode mode, rtcFailureFunc onFailure);
    bool SetUIScreen(std::shared_ptr<rtcBinarySender> sender);
    bool SetWebSocket();
    // Nothing until a path was taken.
    std::optional<linkMode> Mode() const;
    bool IsRTC(const rtcBinarySender* sender) const;

    base::Error SendControl(const protocol::Message& m) override;
    base::Error WriteBinary(std::string_view data) override;
    base::Error SendScreen(const protocol::MuxFrame& frame) override;

private:
    // The fields a send needs, copied under the read lock.
    struct sendSnapshot {
        std::optional<linkMode> mode;
        std::shared_ptr<rtcBinarySender> terminal, screen;
        rtcFailureFunc onFailure;
    };
    sendSnapshot snapshot() const;

    mutable std::shared_mutex mu_;
    const std::shared_ptr<messageWriter> ws_;
    std::shared_ptr<rtcBinarySender> rtc_;
    std::shared_ptr<rtcBinarySender> rtcScreen_;
    std::uint32_t terminalSeq_ = 0;
    std::optional<linkMode> mode_;
    rtcFailureFunc onRTCFailure_;
    const std::shared_ptr<linkMetrics> metrics_;
};

}  // namespace vantral::client
