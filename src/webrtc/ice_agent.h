// The ICE agent (RFC 8445), controlled role: the other side (a browser or
// another offerer) is controlling and nominates. It gathers host candidates
// on every usable interface address, server-reflexive ones through "stun:"
// servers and relayed ones through "turn:"/"turns:" servers (RFC 8656),
// answers and sends connectivity checks, learns peer-reflexive candidates
// from incoming checks, and keeps the selected pair alive with consent
// freshness (RFC 7675). Once a pair is selected it carries the datagrams of
// the layer above (DTLS) through the datagramTransport interface.
//
// Threads: one I/O thread per agent. Every callback (candidates, state, the
// datagram receiver) runs on it; none runs after close() returns. close()
// may be called from a callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tlsutil/tlsutil.h"
#include "webrtc/address.h"
#include "webrtc/candidate.h"
#include "webrtc/datagram.h"

namespace vantral::webrtc {

// One entry of the configuration's ICE server list. URLs: "stun:host[:port]",
// "turn:host[:port][?transport=udp|tcp]", "turns:host[:port][?transport=tcp]".
struct iceServer {
    std::vector<std::string> urls;
    std::string username, credential;
};

enum class iceState { checking, connected, disconnected, failed, closed };
const char* iceStateName(iceState s);

// Timers, defaults as the RFCs give them; tests shorten them.
struct iceTimers {
    std::chrono::milliseconds pacing{50};              // Ta between checks
    std::chrono::milliseconds checkRto{500};           // first retransmission of a check
    int checkTransmits = 7;                            // sends of one check before it fails
    std::chrono::milliseconds consentInterval{5000};   // ±20% jitter
    std::chrono::milliseconds consentDisconnected{8000};  // no consent answer: disconnected
    std::chrono::milliseconds consentFailed{30000};       // no consent answer: failed
    std::chrono::milliseconds connectTimeout{30000};   // checking without success: failed
    std::chrono::milliseconds serverTimeout{5000};     // a STUN/TURN server's answer to gathering
    std::chrono::milliseconds serverRto{500};          // retransmission to a server over UDP
    std::chrono::seconds turnLifetime{600};            // allocation lifetime asked for
    // What a TURN server keeps a permission and a channel binding (fixed by
    // the protocol; tests run servers with shorter ones). Both are refreshed
    // at half of it, and a failed refresh is tried again while it lasts.
    std::chrono::seconds permissionLifetime{300};
    std::chrono::seconds channelLifetime{600};
};

struct iceOptions {
    std::vector<iceServer> servers;
    // Host candidates on loopback addresses too (otherwise only when the
    // machine has no other usable address).
    bool includeLoopback = false;
    // When not empty, host candidates only on these address literals.
    std::vector<std::string> hostAddresses;
    // Offer relayed candidates only (host and server-reflexive ones are
    // gathered for the servers' sake but not reported or paired).
    bool relayOnly = false;
    // Roots that a "turns:" server's certificate must chain to, besides the
    // system's (the client's CA file); none: the system's roots only.
    std::shared_ptr<const tlsutil::CertPool> tlsRoots;
    // The controlling role (for tests that drive an agent of ours from the
    // other side); the product is always controlled.
    bool controlling = false;
    iceTimers timers;
    // Looks up a server's name (a test seam; by default the system's
    // resolver). Runs on a worker of the process, never on the agent's
    // thread; nothing found is an empty list.
    using resolver = std::function<std::vector<transportAddress>(const std::string& host, std::uint16_t port,
                                                                 std::chrono::steady_clock::time_point deadline)>;
    resolver resolve;
};

class iceAgent : public datagramTransport {
public:
    static base::Result<std::unique_ptr<iceAgent>> create(iceOptions options);
    ~iceAgent() override;  // close()

    // The local credentials (random, ufrag 8 and pwd 24 characters of ice-char).
    std::string localUfrag() const;
    std::string localPwd() const;
    // The remote credentials from the offer; checks start once they are set.
    void setRemoteCredentials(std::string ufrag, std::string pwd);

    // Starts gathering: host candidates at once, server-reflexive and relayed
    // ones as servers answer; nullopt marks the end of gathering. Once only.
    void startGathering(std::function<void(std::optional<iceCandidate>)> onCandidate);
    // A remote candidate, "candidate:..." with or without "a=" (trickled or from
    // the offer). ".local" names and other names are ignored (no error):
    // the peer's checks reveal those addresses as peer-reflexive candidates.
    // Candidates of other components or of tcp are ignored too.
    base::Error addRemoteCandidate(std::string_view text);
    base::Error addRemoteCandidate(const iceCandidate& candidate);

    void onStateChange(std::function<void(iceState)> handler);
    // The selected pair changed, or its remote candidate, learned as
    // peer-reflexive, took the type it was signalled with later.
    void onSelectedChange(std::function<void()> handler);
    iceState state() const;

    struct selectedPair {
        iceCandidate local, remote;
    };
    std::optional<selectedPair> selected() const;
    std::vector<iceCandidate> localCandidates() const;

    // The relay's side of a selected relayed pair: the channel bound to the
    // peer (0 until bound) and what went each way as ChannelData and as
    // Send/Data indications. Nothing when the selected pair is not relayed.
    struct relayCounters {
        std::uint16_t channel = 0;
        std::uint64_t channelDataSent = 0, channelDataReceived = 0;
        std::uint64_t indicationsSent = 0, indicationsReceived = 0;
    };
    std::optional<relayCounters> relayStats() const;

    // Ends the thread and every socket; idempotent. The state becomes closed.
    void close();

    // datagramTransport: datagrams over the selected pair.
    base::Error Send(std::string_view datagram) override;
    void setReceiver(std::function<void(std::string_view)> receiver) override;

    struct impl;

private:
    explicit iceAgent(std::shared_ptr<impl> p);
    std::shared_ptr<impl> p_;  // shared with the I/O thread
};

}  // namespace vantral::webrtc
