// The client's seam (rtc_stack.h) over src/webrtc's answering peer
// connection and its data channels.
#include <utility>

#include "base/format.h"
#include "client/transport/rtc_stack.h"
#include "webrtc/peer_connection.h"

namespace vantral::client {
namespace {

// Adapts one of the stack's data channels to the client's channel interface. It keeps only a weak
// reference to its peer connection, so a channel handed to the client never keeps that connection
// alive.
class webrtcChannel final : public rtcStackChannel {
public:
    webrtcChannel(std::shared_ptr<webrtc::dataChannel> ch, std::weak_ptr<webrtc::peerConnection> pc)
        : ch_(std::move(ch)), pc_(std::move(pc)) {}
    std::string label() const override { return ch_->label(); }
    void onOpen(std::function<void()> fn) override { ch_->onOpen(std::move(fn)); }
    void onMessage(std::function<void(bool isText, std::string_view data)> fn) override {
        ch_->onMessage(std::move(fn));
    }
    // A close may come from the SCTP timer (the process timer thread): it is
    // handled on the peer's event thread, in order with its state changes.
    void onClose(std::function<void()> fn) override {
        // Once the peer connection is gone, the weak lock fails and the close is dropped
        // unreported, as it also is when no handler was given.
        ch_->onClose([pc = pc_, fn = std::move(fn)] {
            if (auto p = pc.lock(); p && fn) p->post(fn);
        });
    }
    base::Error send(std::string_view data) override { return ch_->send(data); }
    void close() override { ch_->close(); }
    std::size_t bufferedAmount() const override { return ch_->bufferedAmount(); }
    // The threshold is stored on the channel before the handler is registered. With the client's
    // 32 KiB low-water mark, the handler runs when no more than 32768 bytes are left waiting.
    void onBufferedAmountLow(std::size_t threshold, std::function<void()> fn) override {
        ch_->setBufferedAmountLowThreshold(threshold);
        ch_->onBufferedAmountLow(std::move(fn));
    }

private:
    std::shared_ptr<webrtc::dataChannel> ch_;
    std::weak_ptr<webrtc::peerConnection> pc_;
};

// Owns the stack's peer connection and turns the client's calls and handlers into the stack's own
// types, rejecting descriptions of the wrong type before they reach it.
class webrtcPeer final : public rtcStackPeer {
public:
    explicit webrtcPeer(std::shared_ptr<webrtc::peerConnection> pc) : pc_(std::move(pc)) {}
    // Closing here means that, by the seam's close contract, no handler runs once the last owner
    // of this adapter is gone.
    ~webrtcPeer() override { pc_->close(); }

    void onLocalCandidate(std::function<void(std::optional<protocol::Candidate>)> fn) override {
        // The stack's candidate becomes the protocol's JSON form field by field; the username
        // fragment stays unset. An empty candidate is passed on as nullopt.
        pc_->onLocalCandidate([fn = std::move(fn)](std::optional<webrtc::peerCandidate> c) {
            if (!fn) return;
            if (!c) return fn(std::nullopt);
            protocol::Candidate out;
            out.Attribute = std::move(c->candidate);
            out.SDPMid = std::move(c->sdpMid);
            out.SDPMLineIndex = c->sdpMLineIndex;
            fn(std::move(out));
        });
    }
    void onDataChannel(std::function<void(std::shared_ptr<rtcStackChannel>)> fn) override {
        // The channels get the connection weakly, so the handler that the connection stores holds
        // no owning reference back to it.
        std::weak_ptr<webrtc::peerConnection> weak = pc_;
        pc_->onDataChannel([fn = std::move(fn), weak](std::shared_ptr<webrtc::dataChannel> ch) {
            if (fn) fn(std::make_shared<webrtcChannel>(std::move(ch), weak));
        });
    }
    void onStateChange(std::function<void(rtcPeerState)> fn) override {
        pc_->onStateChange([fn = std::move(fn)](webrtc::peerState s) {
            if (!fn) return;
            switch (s) {
            // The stack's fresh state has no counterpart in rtcPeerState, so it is not reported at
            // all.
            case webrtc::peerState::fresh: return;
            case webrtc::peerState::connecting: return fn(rtcPeerState::connecting);
            case webrtc::peerState::connected: return fn(rtcPeerState::connected);
            case webrtc::peerState::disconnected: return fn(rtcPeerState::disconnected);
            case webrtc::peerState::failed: return fn(rtcPeerState::failed);
            case webrtc::peerState::closed: return fn(rtcPeerState::closed);
            }
        });
    }

    void onSelectedPairChange(std::function<void()> fn) override { pc_->onSelectedPairChange(std::move(fn)); }

    base::Error setRemoteDescription(const rtcutil::SessionDescription& offer) override {
        // For example, a description of type answer given here returns an error naming its type,
        // and the connection is left untouched.
        if (offer.type != rtcutil::sdpType::offer)
            return base::Errorf("webrtc: a %s cannot be answered (only offers are)", rtcutil::sdpTypeName(offer.type));
        return pc_->setRemoteDescription(offer.sdp);
    }
    base::Result<rtcutil::SessionDescription> createAnswer() override {
        auto sdp = pc_->createAnswer();
        if (!sdp) return base::fail(sdp.error());
        // The stack returns bare SDP text; it is tagged as an answer so that setLocalDescription
        // will accept it.
        return rtcutil::SessionDescription{rtcutil::sdpType::answer, std::move(*sdp)};
    }
    base::Error setLocalDescription(const rtcutil::SessionDescription& answer) override {
        if (answer.type != rtcutil::sdpType::answer)
            return base::Errorf("webrtc: the local description must be an answer, not a %s",
                                rtcutil::sdpTypeName(answer.type));
        return pc_->setLocalDescription(answer.sdp);
    }
    base::Error addRemoteCandidate(const protocol::Candidate& c) override {
        // The remote candidate's username fragment is passed on as received.
        return pc_->addRemoteCandidate(c.Attribute, c.SDPMid, c.SDPMLineIndex, c.UsernameFragment);
    }
    std::optional<rtcutil::selectedPairTypes> selectedPair() override {
        auto sel = pc_->selectedPair();
        // Before any pair is selected this returns nullopt, which the client's peer takes as a
        // mode not yet known.
        if (!sel) return std::nullopt;
        return rtcutil::selectedPairTypes{sel->local.type, sel->remote.type};
    }
    void close() override { pc_->close(); }

private:
    std::shared_ptr<webrtc::peerConnection> pc_;
};

}  // namespace

// Each entry with at least one URL becomes a server of the stack with its
// URLs, username and credential (a password); entries without URLs are skipped.
rtcStackFactory defaultRTCStack(std::shared_ptr<const tlsutil::CertPool> turnRoots) {
    // Each call builds a fresh configuration from the captured TURN roots and the given servers,
    // so peers made by one factory share no configuration state.
    return [turnRoots = std::move(turnRoots)](
               const std::vector<protocol::ICEServer>& servers) -> base::Result<std::shared_ptr<rtcStackPeer>> {
        webrtc::peerConfig config;
        config.tlsRoots = turnRoots;
        for (const protocol::ICEServer& s : servers) {
            if (s.URLs.empty()) continue;
            config.iceServers.push_back(webrtc::iceServer{s.URLs, s.Username, s.Credential});
        }
        auto pc = webrtc::peerConnection::create(std::move(config));
        if (!pc) return base::fail(pc.error());
        // A creation error from the stack is returned unchanged; on success the adapter becomes
        // the sole owner of the connection.
        return std::shared_ptr<rtcStackPeer>(std::make_shared<webrtcPeer>(std::move(*pc)));
    };
}

}  // namespace vantral::client
