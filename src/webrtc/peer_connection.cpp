/*
 * Builds an answering WebRTC peer from an ICE agent, a DTLS transport, an SCTP association and a
 * data-channel host. The calls go in order: create runs init (event thread, certificate, agent),
 * then setRemoteDescription, createAnswer and setLocalDescription, which builds the transports,
 * starts gathering and, for a DTLS server, starts DTLS; addRemoteCandidate follows any time after
 * the offer. mu_ guards the description, the flags and state_, while handlersMu_ guards the user's
 * handlers, which are copied under it and called outside it. Callbacks from the layers below hold
 * weak pointers and enter gate_, so none reaches the user after close. State changes reach the
 * user in order on the event thread.
 */
#include "webrtc/peer_connection.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

#include "base/format.h"
#include "base/guard.h"

namespace vantral::webrtc {

namespace {
// The local SCTP port, written into the answer and used as the association's own port.
constexpr std::uint16_t kLocalSctpPort = 5000;
}

const char* peerStateName(peerState s) {
    switch (s) {
    case peerState::fresh: return "new";
    case peerState::connecting: return "connecting";
    case peerState::connected: return "connected";
    case peerState::disconnected: return "disconnected";
    case peerState::failed: return "failed";
    case peerState::closed: return "closed";
    }
    return "unknown";
}

// Only stores the configuration; init does the rest once a shared_ptr owns the object, since it
// needs weak_from_this.
peerConnection::peerConnection(peerConfig config) : config_(std::move(config)) {}

// The peer's event thread: started by the first task, ended by stop(). The
// thread holds this object, not the peer, so a stop from a task of its own
// (the last reference to the peer dropped there) lets it end by itself.
class peerConnection::eventThread : public std::enable_shared_from_this<eventThread> {
public:
    // Queues a task; after stop tasks are dropped. The first task starts the thread, which holds a
    // shared_ptr to this object, so it can outlive the peer. The notify comes after the lock is
    // released.
    void post(std::function<void()> fn) {
        {
            std::lock_guard lk(mu_);
            if (stopped_) return;
            tasks_.push_back(std::move(fn));
            if (!thread_.joinable()) {
                auto self = shared_from_this();
                thread_ = std::thread([self] { base::guardPanic("WebRTC events", [&self] { self->run(); }); });
            }
        }
        cv_.notify_all();
    }
    // Drops what waits, waits for the running task (unless called from it).
    void stop() {
        // The thread is moved out under the lock, so a second stop finds nothing to join. When
        // stop runs inside a task (the peer's destructor reached on this thread), joining would
        // wait on itself, so the thread is detached and run returns once the task ends, as
        // stopped_ is set.
        std::thread t;
        {
            std::lock_guard lk(mu_);
            stopped_ = true;
            tasks_.clear();
            t = std::move(thread_);
        }
        cv_.notify_all();
        if (!t.joinable()) return;
        if (t.get_id() == std::this_thread::get_id()) t.detach();
        else t.join();
    }

private:
    void run() {
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [this] { return stopped_ || !tasks_.empty(); });
            if (stopped_) return;
            auto fn = std::move(tasks_.front());
            tasks_.pop_front();
            // Tasks run unlocked so that they may post or stop.
            lk.unlock();
            fn();
            // Dropping the captures can destroy the peer, whose close calls stop, which takes mu_;
            // with the lock held that would deadlock.
            fn = nullptr;  // what the task held goes here, outside the lock
            lk.lock();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool stopped_ = false;
    std::thread thread_;
};

peerConnection::~peerConnection() { close(); }

// Nothing is queued before init creates events_.
void peerConnection::post(std::function<void()> fn) {
    if (events_) events_->post(std::move(fn));
}

base::Result<std::shared_ptr<peerConnection>> peerConnection::create(peerConfig config) {
    // Owned by a shared_ptr before init, as init hands out weak pointers; a failed init drops the
    // peer.
    std::shared_ptr<peerConnection> pc(new peerConnection(std::move(config)));
    if (base::Error e = pc->init()) return base::fail(base::Errorf("peer connection: %w", e));
    return pc;
}

base::Error peerConnection::init() {
    // Created first: moveTo posts to it.
    events_ = std::make_shared<eventThread>();
    auto cert = certificate::generate();
    if (!cert) return cert.error();
    cert_ = *cert;
    // The agent keeps its defaults for the controlling role and the resolver; timers replace the
    // defaults only when the configuration gives them.
    iceOptions opt;
    opt.servers = config_.iceServers;
    opt.includeLoopback = config_.includeLoopback;
    opt.hostAddresses = config_.hostAddresses;
    opt.relayOnly = config_.relayOnly;
    opt.tlsRoots = config_.tlsRoots;
    if (config_.timers) opt.timers = *config_.timers;
    auto agent = iceAgent::create(std::move(opt));
    if (!agent) return agent.error();
    agent_ = std::move(*agent);
    // Weak pointers, so that the agent, which the peer owns, never keeps the peer alive.
    std::weak_ptr<peerConnection> weak = weak_from_this();
    agent_->onStateChange([weak](iceState s) {
        if (auto self = weak.lock()) self->onIceState(s);
    });
    agent_->onSelectedChange([weak] {
        auto self = weak.lock();
        if (!self) return;
        // After close has shut the gate the scope is false and nothing is reported.
        callbackGate::scope in(self->gate_);
        if (!in) return;
        // Copied under handlersMu_ and called outside it, so a handler may set handlers or call
        // into the peer without deadlock.
        std::function<void()> fn;
        {
            std::lock_guard lock(self->handlersMu_);
            fn = self->onSelected_;
        }
        if (fn) fn();
    });
    return {};
}

void peerConnection::onLocalCandidate(std::function<void(std::optional<peerCandidate>)> fn) {
    std::lock_guard lock(handlersMu_);
    onCandidate_ = std::move(fn);
}
void peerConnection::onDataChannel(std::function<void(std::shared_ptr<dataChannel>)> fn) {
    std::lock_guard lock(handlersMu_);
    onChannel_ = std::move(fn);
}
void peerConnection::onStateChange(std::function<void(peerState)> fn) {
    std::lock_guard lock(handlersMu_);
    onState_ = std::move(fn);
}
void peerConnection::onSelectedPairChange(std::function<void()> fn) {
    std::lock_guard lock(handlersMu_);
    onSelected_ = std::move(fn);
}

peerState peerConnection::state() const {
    std::lock_guard lock(mu_);
    return state_;
}

std::optional<iceAgent::selectedPair> peerConnection::selectedPair() const {
    {
        std::lock_guard lock(mu_);
        // Closed means no pair; the agent is asked outside mu_.
        if (closed_) return std::nullopt;
    }
    return agent_->selected();
}

// Parsed before locking; a second offer is refused, and whether the answer is the DTLS client is
// fixed here from the offer.
base::Error peerConnection::setRemoteDescription(std::string_view offerSdp) {
    auto offer = parseOffer(offerSdp);
    if (!offer) return base::Errorf("peer connection: %w", offer.error());
    {
        std::lock_guard lock(mu_);
        if (closed_) return base::Errorf("peer connection: closed");
        if (offer_) return base::Errorf("peer connection: the remote description is already set");
        offer_ = *offer;
        dtlsClient_ = answerIsDtlsClient(*offer);
    }
    agent_->setRemoteCredentials(offer->iceUfrag, offer->icePwd);
    // Inline candidates; names and other components are the agent's to skip.
    for (const std::string& c : offer->candidates) (void)agent_->addRemoteCandidate(c);
    return {};
}

// The caller holds mu_ and offer_ is set. The session id is the ufrag's hash cut to its low 46
// bits: a hash of 0xffffffffffffffff gives 0x3fffffffffff, so an answer rebuilt for the same ufrag
// in the same process keeps its id.
std::string peerConnection::answerLocked(bool withCandidates) const {
    answerParams params;
    params.iceUfrag = agent_->localUfrag();
    params.icePwd = agent_->localPwd();
    params.localFingerprint = cert_->fingerprint();
    params.sctpPort = kLocalSctpPort;
    params.maxMessageSize = kLocalMaxMessageSize;
    if (withCandidates) {
        params.candidates = localCandidates_;
        // The answer carries the end-of-candidates mark only once gathering has ended.
        params.endOfCandidates = gatheringDone_;
    }
    params.sessionId = std::hash<std::string>{}(params.iceUfrag) & 0x3fffffffffffULL;
    return writeAnswer(*offer_, params);
}

base::Result<std::string> peerConnection::createAnswer() {
    std::lock_guard lock(mu_);
    if (closed_) return base::fail(base::Errorf("peer connection: closed"));
    if (!offer_) return base::fail(base::Errorf("peer connection: no remote description"));
    return answerLocked(true);
}

base::Result<std::string> peerConnection::localDescription() {
    std::lock_guard lock(mu_);
    // Only after setLocalDescription has succeeded; the answer then lists every candidate gathered
    // so far.
    if (!offer_ || !localSet_) return base::fail(base::Errorf("peer connection: no local description"));
    return answerLocked(true);
}

base::Error peerConnection::setLocalDescription(std::string_view answerSdp) {
    // Only a substring test: the answer must contain this agent's ufrag line.
    if (answerSdp.find("a=ice-ufrag:" + agent_->localUfrag()) == std::string_view::npos)
        return base::Errorf("peer connection: the local description is not this peer's answer");
    std::shared_ptr<dtlsTransport> dtls;
    std::shared_ptr<sctpAssociation> sctp;
    bool client;
    {
        std::lock_guard lock(mu_);
        if (closed_) return base::Errorf("peer connection: closed");
        if (!offer_) return base::Errorf("peer connection: no remote description");
        if (localSet_) return base::Errorf("peer connection: the local description is already set");
        // The role is read under the lock; DTLS, SCTP and the host are then built outside it.
        client = dtlsClient_;
    }
    dtlsConfig cfg;
    cfg.local = cert_;
    cfg.remoteFingerprint = offer_->remoteFingerprint;
    cfg.client = client;
    if (config_.dtlsHandshakeTimeout) cfg.handshakeTimeout = *config_.dtlsHandshakeTimeout;
    auto d = dtlsTransport::create(*agent_, cfg);
    if (!d) return base::Errorf("peer connection: %w", d.error());
    dtls = *d;
    std::weak_ptr<dtlsTransport> weakDtls = dtls;
    // SCTP packets go out through DTLS; the weak pointer keeps SCTP's output from holding DTLS
    // alive.
    auto a = sctpAssociation::create({kLocalSctpPort, offer_->sctpPort}, [weakDtls](std::string_view packet) {
        if (auto t = weakDtls.lock()) (void)t->send(packet);  // loss is SCTP's to repair
    });
    if (!a) return base::Errorf("peer connection: %w", a.error());
    sctp = *a;
    auto host = dataChannelHost::create(sctp, client, offer_->maxMessageSize);
    bool startNow;
    {
        std::lock_guard lock(mu_);
        // close may have run while the objects were built; they are shut here and not stored.
        if (closed_) {
            host->close();
            dtls->close();
            return base::Errorf("peer connection: closed");
        }
        dtls_ = dtls;
        sctp_ = sctp;
        host_ = host;
        localSet_ = true;
        // The DTLS server listens at once; the client speaks once ICE is up.
        startNow = !client || iceConnected_;
    }
    // Reached once per peer, since a second call is refused above.
    moveTo(peerState::connecting);
    std::weak_ptr<peerConnection> weak = weak_from_this();
    // Gathering starts only now. Each candidate is formatted with the offer's mid and m-line index
    // and kept for later answers; nullopt sets gatheringDone_ and reaches the handler as nullopt.
    agent_->startGathering([weak](std::optional<iceCandidate> c) {
        auto self = weak.lock();
        if (!self) return;
        callbackGate::scope in(self->gate_);
        if (!in) return;
        std::optional<peerCandidate> out;
        {
            std::lock_guard lock(self->mu_);
            if (c) {
                out = peerCandidate{formatCandidate(*c), self->offer_->mid,
                                    static_cast<std::uint16_t>(self->offer_->mLineIndex)};
                self->localCandidates_.push_back(out->candidate);
            } else {
                self->gatheringDone_ = true;
            }
        }
        std::function<void(std::optional<peerCandidate>)> fn;
        {
            std::lock_guard lock(self->handlersMu_);
            fn = self->onCandidate_;
        }
        if (fn) fn(out);
    });
    if (startNow) startDtls();
    return {};
}

// Starts DTLS once: dtlsStarted_ blocks the other caller (setLocalDescription or an ICE connect)
// and nothing starts before dtls_ is stored. Its callbacks report connection, feed records into
// SCTP and report the close; a failed start counts as a close with that error.
void peerConnection::startDtls() {
    std::shared_ptr<dtlsTransport> dtls;
    {
        std::lock_guard lock(mu_);
        if (closed_ || dtlsStarted_ || !dtls_) return;
        dtlsStarted_ = true;
        dtls = dtls_;
    }
    std::weak_ptr<peerConnection> weak = weak_from_this();
    std::weak_ptr<sctpAssociation> weakSctp = sctp_;
    base::Error e = dtls->start({
        [weak] {
            if (auto self = weak.lock()) self->onDtlsConnected();
        },
        [weakSctp](std::string_view data) {
            if (auto s = weakSctp.lock()) s->input(data);
        },
        [weak](base::Error err) {
            if (auto self = weak.lock()) self->onDtlsClosed(err);
        },
    });
    if (e) onDtlsClosed(e);
}

// ICE connected starts a DTLS client still waiting and moves the peer to connected if DTLS is
// already up. Disconnected counts only from connected or connecting. Failed always asks for
// failed; checking and closed change nothing.
void peerConnection::onIceState(iceState s) {
    callbackGate::scope in(gate_);
    if (!in) return;
    bool start = false;
    std::optional<peerState> next;
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        switch (s) {
        case iceState::connected:
            iceConnected_ = true;
            start = localSet_ && dtlsClient_ && !dtlsStarted_;
            if (dtlsConnected_) next = peerState::connected;
            break;
        case iceState::disconnected:
            iceConnected_ = false;
            if (state_ == peerState::connected || state_ == peerState::connecting) next = peerState::disconnected;
            break;
        case iceState::failed:
            iceConnected_ = false;
            next = peerState::failed;
            break;
        default:
            break;
        }
    }
    if (start) startDtls();
    if (next) moveTo(*next);
}

// Starts the data-channel host over SCTP. The peer becomes connected here only if ICE is up;
// otherwise onIceState does it when ICE connects. A host that fails to start makes the peer
// failed.
void peerConnection::onDtlsConnected() {
    callbackGate::scope in(gate_);
    if (!in) return;
    std::shared_ptr<dataChannelHost> host;
    bool ice;
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        dtlsConnected_ = true;
        host = host_;
        ice = iceConnected_;
    }
    std::weak_ptr<peerConnection> weak = weak_from_this();
    base::Error e = host->start({
        nullptr,
        [weak](std::shared_ptr<dataChannel> ch) {
            auto self = weak.lock();
            if (!self) return;
            callbackGate::scope in(self->gate_);
            if (!in) return;
            std::function<void(std::shared_ptr<dataChannel>)> fn;
            {
                std::lock_guard lock(self->handlersMu_);
                fn = self->onChannel_;
            }
            if (fn) fn(std::move(ch));
        },
        [weak](base::Error err) {
            if (auto self = weak.lock()) self->onSctpClosed(err);
        },
    });
    if (e) {
        moveTo(peerState::failed);
        return;
    }
    if (ice) moveTo(peerState::connected);
}

void peerConnection::onDtlsClosed(base::Error err) {
    callbackGate::scope in(gate_);
    if (!in) return;
    // A close without error is the peer's close_notify, so SCTP is told the peer closed; an error
    // makes the peer failed.
    if (!err) {
        // close_notify without an ABORT before it: the channels end now.
        std::shared_ptr<sctpAssociation> sctp;
        {
            std::lock_guard lock(mu_);
            sctp = sctp_;
        }
        if (sctp) sctp->peerClosed();
    }
    moveTo(err ? peerState::failed : peerState::closed);
}

// An SCTP close ends the peer as closed, whatever the error.
void peerConnection::onSctpClosed(base::Error) {
    callbackGate::scope in(gate_);
    if (!in) return;
    moveTo(peerState::closed);
}

// Repeats are skipped and failed and closed are final: from failed, disconnected and closed are
// ignored.
void peerConnection::moveTo(peerState s) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        if (state_ == s || state_ == peerState::failed || state_ == peerState::closed) return;
        state_ = s;
    }
    // Reported on the event thread, in order.
    std::weak_ptr<peerConnection> weak = weak_from_this();
    // Posted rather than called, so the user's handler runs on the event thread in the order the
    // states were set, never on the caller's thread.
    events_->post([weak, s] {
        auto self = weak.lock();
        if (!self) return;
        callbackGate::scope in(self->gate_);
        if (!in) return;
        std::function<void(peerState)> fn;
        {
            std::lock_guard lock(self->handlersMu_);
            fn = self->onState_;
        }
        if (fn) fn(s);
    });
}

base::Error peerConnection::addRemoteCandidate(std::string_view text, const std::optional<std::string>& sdpMid,
                                               std::optional<std::uint16_t> sdpMLineIndex,
                                               const std::optional<std::string>& usernameFragment) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return base::Errorf("peer connection: closed");
        if (!offer_) return base::Errorf("peer connection: no remote description");
        // sdpMid is checked when given, otherwise the m-line index; with neither the candidate is
        // taken. An empty ufrag matches any session.
        if (sdpMid) {
            if (*sdpMid != offer_->mid) return base::Errorf("peer connection: no m-line with mid %q", *sdpMid);
        } else if (sdpMLineIndex) {
            if (*sdpMLineIndex != offer_->mLineIndex)
                return base::Errorf("peer connection: no data m-line at index %d", *sdpMLineIndex);
        }
        if (usernameFragment && !usernameFragment->empty() && *usernameFragment != offer_->iceUfrag)
            return base::Errorf("peer connection: candidate of another ICE session (ufrag %q)", *usernameFragment);
    }
    // Checked only after the description checks, so an end mark still fails on a closed peer or a
    // wrong mid.
    if (text.empty()) return {};  // the end of the peer's candidates
    if (base::Error e = agent_->addRemoteCandidate(text)) return base::Errorf("peer connection: %w", e);
    return {};
}

std::string peerConnection::sctpStatus() const {
    std::shared_ptr<sctpAssociation> sctp;
    {
        std::lock_guard lock(mu_);
        sctp = sctp_;
    }
    // Empty until setLocalDescription has stored the association.
    return sctp ? sctp->statusText() : std::string();
}

// Idempotent. A failed peer keeps failed as its state; any other becomes closed without a report,
// since the gate shuts before anything could post.
void peerConnection::close() {
    std::shared_ptr<dtlsTransport> dtls;
    std::shared_ptr<dataChannelHost> host;
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        if (state_ != peerState::failed) state_ = peerState::closed;
        dtls = dtls_;
        host = host_;
    }
    // No handler of ours starts after this; those running elsewhere are waited for.
    gate_.shut();
    if (events_) events_->stop();
    if (host) host->close();  // SCTP ABORT; usrsctp's callbacks end
    if (dtls) dtls->close();  // close_notify; the receiver leaves the agent
    if (agent_) agent_->close();  // the I/O thread and every socket
    // The handlers are cleared last, dropping whatever they captured, such as a reference to the
    // peer.
    std::lock_guard lock(handlersMu_);
    onCandidate_ = nullptr;
    onChannel_ = nullptr;
    onState_ = nullptr;
    onSelected_ = nullptr;
}

}  // namespace vantral::webrtc
