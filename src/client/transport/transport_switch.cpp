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
    changed_.notify_all();
    metrics_->setMode(mode);
    // The relay taken meanwhile wrote its mode to the metrics before this
    // one may have: the metrics follow the switch's mode as it is now.
    {
        std::shared_lock lk(mu_);
        if (mode_ != kWebSocket) return true;
    }
    metrics_->setMode(linkMode::websocket);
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
    changed_.notify_all();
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

void clientTransportSwitch::Close() {
    {
        std::unique_lock lk(mu_);
        closed_ = true;
    }
    changed_.notify_all();
}

base::Error clientTransportSwitch::WriteBinary(std::string_view data) {
    if (data.empty()) return {};
    sendSnapshot s = snapshot();
    if (s.mode == kWebSocket) return writeRelay(data);
    if (!s.terminal) return base::Error::New("terminal transport is not ready");
    base::Error err = s.terminal->Send(data);
    if (!err) return {};
    if (s.onFailure) s.onFailure("WebRTC DataChannel 发送失败: " + err.message());
    // The channel did not take the block: it waits for the path that
    // replaces the failed one.
    {
        std::shared_lock lk(mu_);
        changed_.wait_for(lk, pathWait_, [&] { return closed_ || mode_ == kWebSocket || rtc_ != s.terminal; });
    }
    const sendSnapshot next = snapshot();
    bool closed;
    {
        std::shared_lock lk(mu_);
        closed = closed_;
    }
    if (closed) return err;
    if (next.mode == kWebSocket) return writeRelay(data);
    if (next.terminal && next.terminal != s.terminal) {  // a new peer's channel
        base::Error again = next.terminal->Send(data);
        if (again && next.onFailure) next.onFailure("WebRTC DataChannel 发送失败: " + again.message());
        return again;
    }
    return err;
}

base::Error clientTransportSwitch::writeRelay(std::string_view data) {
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
