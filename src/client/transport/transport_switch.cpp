#include "client/transport/transport_switch.h"

#include <mutex>

#include "net/websocket.h"

namespace vantral::client {
namespace {

constexpr linkMode kWebSocket = linkMode::websocket;

}  // namespace

bool clientTransportSwitch::SetRTC(std::shared_ptr<rtcBinarySender> sender, linkMode mode, rtcFailureFunc onFailure) {
    if (!sender) return false;
    if (mode != linkMode::turn) mode = linkMode::direct;
    {
        std::unique_lock lk(mu_);
        if (mode_ == kWebSocket) return false;
        rtc_ = std::move(sender);
        mode_ = mode;
        onRTCFailure_ = std::move(onFailure);
    }
    metrics_->setMode(mode);
    return true;
}

bool clientTransportSwitch::SetUIScreen(std::shared_ptr<rtcBinarySender> sender) {
    if (!sender) return false;
    std::unique_lock lk(mu_);
    if (mode_ == kWebSocket) return false;
    rtcScreen_ = std::move(sender);
    return true;
}

bool clientTransportSwitch::SetWebSocket() {
    {
        std::unique_lock lk(mu_);
        if (mode_ == kWebSocket) return false;
        rtc_.reset();
        rtcScreen_.reset();
        mode_ = kWebSocket;
        onRTCFailure_ = nullptr;
    }
    metrics_->setMode(kWebSocket);
    return true;
}

std::optional<linkMode> clientTransportSwitch::Mode() const {
    std::shared_lock lk(mu_);
    return mode_;
}

bool clientTransportSwitch::IsRTC(const rtcBinarySender* sender) const {
    std::shared_lock lk(mu_);
    return mode_ != kWebSocket && rtc_ && rtc_.get() == sender;
}

clientTransportSwitch::sendSnapshot clientTransportSwitch::snapshot() const {
    std::shared_lock lk(mu_);
    return {mode_, rtc_, rtcScreen_, onRTCFailure_};
}

base::Error clientTransportSwitch::SendControl(const protocol::Message& m) { return ws_->WriteJSON(m); }

base::Error clientTransportSwitch::WriteBinary(std::string_view data) {
    if (data.empty()) return {};
    const sendSnapshot s = snapshot();
    if (s.mode != kWebSocket) {
        if (!s.terminal) return base::Error::New("terminal transport is not ready");
        base::Error err = s.terminal->Send(data);
        if (err && s.onFailure) s.onFailure("WebRTC DataChannel 发送失败: " + err.message());
        return err;
    }
    for (std::size_t off = 0; off < data.size(); off += protocol::kMaxMuxPayload) {
        protocol::MuxFrame frame;
        frame.Kind = protocol::StreamTerminal;
        {
            std::unique_lock lk(mu_);
            frame.Seq = ++terminalSeq_;
        }
        frame.Payload = std::string(data.substr(off, protocol::kMaxMuxPayload));
        auto encoded = protocol::EncodeMuxFrame(frame);
        if (!encoded) return encoded.error();
        if (base::Error e = ws_->WriteMessage(net::WebSocket::binary, *encoded)) return e;
    }
    return {};
}

base::Error clientTransportSwitch::SendScreen(const protocol::MuxFrame& frame) {
    auto encoded = protocol::EncodeMuxFrame(frame);
    if (!encoded) return encoded.error();
    const sendSnapshot s = snapshot();
    if (s.mode == kWebSocket) return ws_->WriteMessage(net::WebSocket::binary, *encoded);
    if (!s.screen) return base::Error::New("screen transport is not ready");
    base::Error err = s.screen->Send(*encoded);
    if (err && s.onFailure) s.onFailure("WebRTC screen DataChannel 发送失败: " + err.message());
    return err;
}

}  // namespace vantral::client
