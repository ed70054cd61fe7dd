// The one outbound path of an assistance session for terminal and screen
// bytes: the WebRTC data channels ("direct", "turn"), or the WebSocket relay
// ("websocket", final for the session). Control messages always take the
// WebSocket.
#pragma once

#include <chrono>
#include <condition_variable>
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
    // Terminal output. When the terminal channel refuses a block (it has
    // failed: the failure is reported), the block waits, up to `pathWait`,
    // for the path that follows (the relay, or another channel) and goes
    // there: output the channel did not take is neither lost nor doubled.
    base::Error WriteBinary(std::string_view data) override;
    base::Error SendScreen(const protocol::MuxFrame& frame) override;

    // The assistance session ended: a block waiting for the next path
    // returns at once.
    void Close();
    // How long a refused terminal block waits for the next path.
    void setPathWait(std::chrono::milliseconds wait) { pathWait_ = wait; }

private:
    // The fields a send needs, copied under the read lock.
    struct sendSnapshot {
        std::optional<linkMode> mode;
        std::shared_ptr<rtcBinarySender> terminal, screen;
        rtcFailureFunc onFailure;
    };
    sendSnapshot snapshot() const;
    base::Error writeRelay(std::string_view data);

    mutable std::shared_mutex mu_;
    std::condition_variable_any changed_;  // with mu_: a new path, or closed
    bool closed_ = false;
    std::chrono::milliseconds pathWait_{10000};
    const std::shared_ptr<messageWriter> ws_;
    std::shared_ptr<rtcBinarySender> rtc_;
    std::shared_ptr<rtcBinarySender> rtcScreen_;
    std::uint32_t terminalSeq_ = 0;
    std::optional<linkMode> mode_;
    rtcFailureFunc onRTCFailure_;
    const std::shared_ptr<linkMetrics> metrics_;
};

}  // namespace vantral::client
