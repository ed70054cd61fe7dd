// The answering peer connection: the ICE agent, DTLS on its selected pair,
// SCTP over DTLS and the data channels the offerer opens. The offer sets the
// remote side (ICE credentials, fingerprint, DTLS role from a=setup, SCTP
// port, maximum message size, inline candidates); the answer carries ours.
//
// State: new → connecting (local description set) → connected (ICE and
// DTLS up) ↔ disconnected (ICE consent lost) → failed (ICE failed, DTLS
// handshake or fingerprint failure) or closed (the peer's close_notify,
// SCTP ABORT or SHUTDOWN). failed and closed are final. Our own close()
// reports nothing.
//
// Threads: the state handler runs on the peer's own event thread (started
// with the first event, ended by close()), never on the stack's threads: a
// DTLS retransmission failure or an SCTP timer event comes from the process
// timer thread, which a slow handler must not hold. post() puts other work
// there (a channel's close, say). The candidate, data-channel and
// selected-pair handlers run on the stack's threads, concurrently with the
// caller. close() returns only
// when no handler runs any more (except one on the calling thread itself)
// and the agent's thread and sockets are gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "webrtc/certificate.h"
#include "webrtc/data_channel.h"
#include "webrtc/dtls_transport.h"
#include "webrtc/ice_agent.h"
#include "webrtc/sctp_association.h"
#include "webrtc/sdp.h"

namespace vantral::webrtc {

struct peerConfig {
    std::vector<iceServer> iceServers;
    // Host candidates on loopback too (tests and the bench).
    bool includeLoopback = false;
    // When not empty, host candidates only on these address literals.
    std::vector<std::string> hostAddresses;
    // Relayed candidates only.
    bool relayOnly = false;
    // Roots for "turns:" servers' certificates besides the system's.
    std::shared_ptr<const tlsutil::CertPool> tlsRoots;
    std::optional<iceTimers> timers;
    // How long a DTLS handshake may take (tests shorten it; 30 s otherwise).
    std::optional<std::chrono::milliseconds> dtlsHandshakeTimeout;
};

enum class peerState { fresh, connecting, connected, disconnected, failed, closed };
const char* peerStateName(peerState s);

// A local candidate in the standard JSON form's parts.
struct peerCandidate {
    std::string candidate;  // "candidate:..."
    std::string sdpMid;
    std::uint16_t sdpMLineIndex = 0;
};

class peerConnection : public std::enable_shared_from_this<peerConnection> {
public:
    static base::Result<std::shared_ptr<peerConnection>> create(peerConfig config);
    ~peerConnection();
    peerConnection(const peerConnection&) = delete;
    peerConnection& operator=(const peerConnection&) = delete;

    // Set the handlers before setRemoteDescription; nothing runs before it.
    // nullopt marks the end of gathering.
    void onLocalCandidate(std::function<void(std::optional<peerCandidate>)> fn);
    // A channel the offerer opened, already open: set its handlers here.
    void onDataChannel(std::function<void(std::shared_ptr<dataChannel>)> fn);
    void onStateChange(std::function<void(peerState)> fn);
    // The selected pair changed, or a candidate of it took its signalled
    // type (it was learned as peer-reflexive first). Runs on the agent's
    // I/O thread: it must not wait.
    void onSelectedPairChange(std::function<void()> fn);

    // The offer (once).
    base::Error setRemoteDescription(std::string_view offerSdp);
    // Our answer, with the candidates gathered so far.
    base::Result<std::string> createAnswer();
    // Starts gathering, DTLS and (once DTLS is up) SCTP.
    base::Error setLocalDescription(std::string_view answerSdp);
    // The answer as it stands now: every candidate gathered so far, and
    // a=end-of-candidates once gathering has ended.
    base::Result<std::string> localDescription();
    // A trickled candidate; empty text is the end of the peer's candidates.
    base::Error addRemoteCandidate(std::string_view text, const std::optional<std::string>& sdpMid,
                                   std::optional<std::uint16_t> sdpMLineIndex,
                                   const std::optional<std::string>& usernameFragment);

    peerState state() const;
    // The selected pair, with each candidate's type; nothing before one is selected.
    std::optional<iceAgent::selectedPair> selectedPair() const;
    void close();
    // The SCTP association's state as usrsctp sees it (diagnostics).
    std::string sctpStatus() const;
    // Runs `fn` on the peer's event thread after the events before it;
    // dropped once the peer is closed.
    void post(std::function<void()> fn);

    class eventThread;

private:
    explicit peerConnection(peerConfig config);
    base::Error init();
    void onIceState(iceState s);
    void onDtlsConnected();
    void onDtlsClosed(base::Error err);
    void onSctpClosed(base::Error err);
    void startDtls();
    // Moves to `s` unless a final state was reached; runs the handler outside the lock.
    void moveTo(peerState s);
    std::string answerLocked(bool withCandidates) const;

    peerConfig config_;
    // Destroyed last: DTLS keeps a reference to it as its lower path.
    std::unique_ptr<iceAgent> agent_;
    std::shared_ptr<const certificate> cert_;
    callbackGate gate_;
    std::shared_ptr<eventThread> events_;

    mutable std::mutex mu_;
    peerState state_ = peerState::fresh;
    bool closed_ = false;
    std::optional<offerDescription> offer_;
    bool localSet_ = false;
    bool gatheringDone_ = false;
    bool iceConnected_ = false;
    bool dtlsConnected_ = false;
    bool dtlsStarted_ = false;
    bool dtlsClient_ = true;
    std::shared_ptr<dtlsTransport> dtls_;
    std::shared_ptr<sctpAssociation> sctp_;
    std::shared_ptr<dataChannelHost> host_;
    std::vector<std::string> localCandidates_;

    std::mutex handlersMu_;
    std::function<void(std::optional<peerCandidate>)> onCandidate_;
    std::function<void(std::shared_ptr<dataChannel>)> onChannel_;
    std::function<void(peerState)> onState_;
    std::function<void()> onSelected_;
};

}  // namespace vantral::webrtc
