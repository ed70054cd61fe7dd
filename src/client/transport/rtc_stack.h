// What the client asks of the WebRTC stack: a peer connection that answers an
// operator's offer, trickles candidates both ways, hands over the data
// channels the operator creates, reports its state, and names its selected
// candidate pair. The stack's own adapter (rtc_stack_webrtc.cpp) implements
// it; tests drive the client's peer through a scripted one.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "protocol/message.h"
#include "rtcutil/rtcutil.h"

namespace vantral::tlsutil {
struct CertPool;
}

namespace vantral::client {

// A data channel created by the remote side.
class rtcStackChannel {
public:
    virtual ~rtcStackChannel() = default;
    virtual std::string label() const = 0;
    // Handlers run on the stack's threads. Set them before returning from
    // the peer's data-channel handler, which is before the channel can open.
    virtual void onOpen(std::function<void()> fn) = 0;
    virtual void onMessage(std::function<void(bool isText, std::string_view data)> fn) = 0;
    virtual void onClose(std::function<void()> fn) = 0;
    // One binary message. The stack keeps what the network cannot take yet
    // (the buffered amount); a sender waits before it grows too large.
    virtual base::Error send(std::string_view data) = 0;
    virtual void close() = 0;
    // Bytes sent on this channel that the stack has not handed on yet.
    virtual std::size_t bufferedAmount() const = 0;
    // `fn` runs on the stack's threads when the buffered amount falls to
    // `threshold` or below; never after the channel or its peer closed.
    virtual void onBufferedAmountLow(std::size_t threshold, std::function<void()> fn) = 0;
};

enum class rtcPeerState { connecting, connected, disconnected, failed, closed };

class rtcStackPeer {
public:
    virtual ~rtcStackPeer() = default;
    // Handlers run on the stack's threads, concurrently with the caller and
    // with each other. A gathered candidate comes in the standard JSON form
    // ("candidate:..." text, "sdpMid", "sdpMLineIndex"); nothing marks the
    // end of gathering.
    virtual void onLocalCandidate(std::function<void(std::optional<protocol::Candidate>)> fn) = 0;
    virtual void onDataChannel(std::function<void(std::shared_ptr<rtcStackChannel>)> fn) = 0;
    virtual void onStateChange(std::function<void(rtcPeerState)> fn) = 0;
    // The selected pair changed, or the type of one of its candidates
    // became known (a peer-reflexive one signalled later). Runs on the
    // stack's threads: the handler must not wait.
    virtual void onSelectedPairChange(std::function<void()> fn) = 0;

    virtual base::Error setRemoteDescription(const rtcutil::SessionDescription& offer) = 0;
    virtual base::Result<rtcutil::SessionDescription> createAnswer() = 0;
    virtual base::Error setLocalDescription(const rtcutil::SessionDescription& answer) = 0;
    virtual base::Error addRemoteCandidate(const protocol::Candidate& c) = 0;
    // The types of the selected pair's candidates; nothing before one is selected.
    virtual std::optional<rtcutil::selectedPairTypes> selectedPair() = 0;
    // Ends the connection. When it returns, no handler runs any more.
    virtual void close() = 0;
};

// Makes a peer connection whose configuration holds only these ICE servers.
using rtcStackFactory =
    std::function<base::Result<std::shared_ptr<rtcStackPeer>>(const std::vector<protocol::ICEServer>& servers)>;

// The stack of this build (the WebRTC stack of src/webrtc). A `turns:`
// server's certificate is checked against the system roots plus `turnRoots`
// (the client's CA file, as for its server).
rtcStackFactory defaultRTCStack(std::shared_ptr<const tlsutil::CertPool> turnRoots = {});

}  // namespace vantral::client
