// The one outbound path of an assistance session for terminal and screen
// bytes: the WebRTC data channels ("direct", "turn"), or the WebSocket relay
// ("websocket", final for the session). Control messages always take the
// WebSocket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "client/metrics.h"
#include "client/server_link.h"
#include "protocol/message.h"
#include "protocol/mux.h"

namespace vantral::client {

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

using rtcFailureFunc = std::function<void(const std::string& reason)>;

class clientTransportSwitch : public terminalTransport, public uiSender {
public:
    clientTransportSwitch(messageWriter& ws, metricsState& metrics) : ws_(ws), metrics_(metrics) {}

    bool SetRTC(std::shared_ptr<rtcBinarySender> sender, const std::string& mode, rtcFailureFunc onFailure);
    bool SetUIScreen(std::shared_ptr<rtcBinarySender> sender);
    bool SetWebSocket();
    std::string Mode() const;
    bool IsRTC(const rtcBinarySender* sender) const;

    base::Error SendControl(const protocol::Message& m) override;
    base::Error WriteBinary(std::string_view data) override;
    base::Error SendScreen(const protocol::MuxFrame& frame) override;

private:
    // The fields a send needs, copied under the read lock.
    struct sendSnapshot {
        std::string mode;
        std::shared_ptr<rtcBinarySender> terminal, screen;
        rtcFailureFunc onFailure;
    };
    sendSnapshot snapshot() const;

    mutable std::shared_mutex mu_;
    messageWriter& ws_;
    std::shared_ptr<rtcBinarySender> rtc_;
    std::shared_ptr<rtcBinarySender> rtcScreen_;
    std::uint32_t terminalSeq_ = 0;
    std::string mode_;
    rtcFailureFunc onRTCFailure_;
    metricsState& metrics_;
};

}  // namespace vantral::client
