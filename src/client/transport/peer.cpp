#include "client/transport/peer.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/guard.h"
#include "base/signal.h"
#include "base/stdio.h"
#include "protocol/message_types.h"

namespace vantral::client {
namespace {

namespace msg = protocol;

bool knownLabel(std::string_view label) {
    return label == kTerminalChannel || label == kControlChannel || label == kScreenChannel;
}

bool peerToPeer(linkMode m) { return m == linkMode::direct || m == linkMode::turn; }

// One data channel as the transport switch's sender, with back-pressure: a
// send waits while the channel holds more than the high-water mark, until the
// low-water callback (or the patience runs out: the channel has failed).
class channelSender : public rtcBinarySender, public std::enable_shared_from_this<channelSender> {
public:
    channelSender(std::shared_ptr<rtcStackChannel> ch, std::chrono::milliseconds patience)
        : ch_(std::move(ch)), patience_(patience) {}

    // Asks the channel for its low-water callback (after construction: it
    // holds the sender weakly).
    void watch() {
        std::weak_ptr<channelSender> weak = weak_from_this();
        ch_->onBufferedAmountLow(kRTCSendLowWater, [weak] {
            if (auto self = weak.lock()) self->wake();
        });
    }

    base::Error Send(std::string_view data) override {
        {
            std::unique_lock lk(mu_);
            if (!failure_ && !stopped_ && ch_->bufferedAmount() > kRTCSendHighWater) {
                const auto deadline = std::chrono::steady_clock::now() + patience_;
                while (!failure_ && !stopped_ && ch_->bufferedAmount() > kRTCSendLowWater) {
                    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout &&
                        ch_->bufferedAmount() > kRTCSendLowWater) {
                        failure_ = base::Errorf("data channel: %d bytes not taken by the peer within %v",
                                                ch_->bufferedAmount(), patience_);
                    }
                }
            }
            if (failure_) return failure_;
            if (stopped_) return base::Error::New("data channel: closed");
        }
        return ch_->send(data);
    }

    // The channel or its peer closed: a waiting send returns at once.
    void stop() {
        {
            std::lock_guard lk(mu_);
            stopped_ = true;
        }
        cv_.notify_all();
    }

private:
    void wake() {
        { std::lock_guard lk(mu_); }  // a sender between its test and its wait sees the wake-up
        cv_.notify_all();
    }

    const std::shared_ptr<rtcStackChannel> ch_;
    const std::chrono::milliseconds patience_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;  // guarded by mu_
    base::Error failure_;   // guarded by mu_: the channel counts as failed
};

class rtcPeer : public clientRTC, public std::enable_shared_from_this<rtcPeer> {
public:
    rtcPeer(rtcSessionHost host, std::shared_ptr<rtcStackPeer> pc) : host_(std::move(host)), pc_(std::move(pc)) {
        failureSignal_ = [this](const std::string& reason) {
            host_.metrics->incReconnects();
            (void)host_.ws->WriteJSON(msg::rtcFailed(host_.sessionID, reason));
        };
    }

    // Registers the stack's handlers (after construction: they hold the peer weakly).
    void wire() {
        std::weak_ptr<rtcPeer> weak = weak_from_this();
        pc_->onLocalCandidate([weak](std::optional<protocol::Candidate> c) {
            if (auto self = weak.lock()) self->guarded([&] { self->localCandidate(std::move(c)); });
        });
        pc_->onDataChannel([weak](std::shared_ptr<rtcStackChannel> ch) {
            if (auto self = weak.lock()) self->guarded([&] { self->remoteChannel(std::move(ch)); });
        });
        pc_->onStateChange([weak](rtcPeerState s) {
            if (auto self = weak.lock()) self->guarded([&] { self->stateChanged(s); });
        });
        pc_->onSelectedPairChange([weak] {
            if (auto self = weak.lock()) self->guarded([&] { self->selectedPairChanged(); });
        });
    }

    base::Error handleOffer(const rtcutil::SessionDescription& offer) override {
        if (base::Error e = pc_->setRemoteDescription(offer)) return e;
        base::Result<rtcutil::SessionDescription> answer = pc_->createAnswer();
        if (!answer) return answer.error();
        if (base::Error e = pc_->setLocalDescription(*answer)) return e;
        if (base::Error e = host_.ws->WriteJSON(rtcutil::DescriptionMessage("rtc_answer", *answer))) return e;
        std::vector<protocol::Candidate> queued;
        {
            std::lock_guard lk(mu_);
            answerSent_ = true;
            queued.swap(queued_);
        }
        for (protocol::Candidate& c : queued) sendCandidate(std::move(c));
        return {};
    }

    void addCandidate(const protocol::Message& m) override {
        if (!m.Candidate) return;
        if (base::Error e = pc_->addRemoteCandidate(*m.Candidate)) host_.metrics->incLosses();
    }

    void Close() override {
        std::thread clock;
        std::vector<std::shared_ptr<channelSender>> senders;
        {
            std::lock_guard lk(mu_);
            if (closed_) return;
            closed_ = true;
            failureEpoch_++;
            failureDue_.reset();
            clockStop_ = true;
            clock = std::move(worker_);
            senders.swap(senders_);
        }
        workerCv_.notify_all();
        joinClock(std::move(clock));
        for (auto& s : senders) s->stop();
        pc_->close();
    }

    // The worker holds no reference to the peer, so the last one is never
    // dropped on it: the join below never waits for itself.
    ~rtcPeer() override {
        std::thread clock;
        {
            std::lock_guard lk(mu_);
            clockStop_ = true;
            clock = std::move(worker_);
        }
        workerCv_.notify_all();
        joinClock(std::move(clock));
    }

private:
    // Runs a stack handler under the fault guard: a fault is logged and fails the peer.
    template <class F>
    void guarded(F&& body) {
        base::guardPanic("WebRTC", std::forward<F>(body), [this] { fail("client internal error"); });
    }

    bool isClosed() {
        std::lock_guard lk(mu_);
        return closed_;
    }

    void sendCandidate(protocol::Candidate c) {
        protocol::Message m = msg::typed(msg::kRTCICECandidate);
        m.SessionID = host_.sessionID;
        m.Candidate = std::move(c);
        (void)host_.ws->WriteJSON(m);
    }

    void localCandidate(std::optional<protocol::Candidate> c) {
        if (!c) return;  // the end of gathering is not announced
        c->UsernameFragment.reset();
        {
            std::lock_guard lk(mu_);
            if (closed_) return;
            if (!answerSent_) {
                queued_.push_back(std::move(*c));
                return;
            }
        }
        sendCandidate(std::move(*c));
    }

    void remoteChannel(std::shared_ptr<rtcStackChannel> ch) {
        const std::string label = ch->label();
        if (!knownLabel(label)) {
            ch->close();
            return;
        }
        {
            std::lock_guard lk(mu_);
            if (closed_ || dataChannels_.contains(label)) {
                ch->close();
                return;
            }
            dataChannels_[label] = ch;
        }
        std::weak_ptr<rtcPeer> weak = weak_from_this();
        // Every channel handler runs under the fault guard: a fault fails the
        // peer ("rtc_failed") rather than leaving it dead or ending the
        // thread (a shared one, for a close) that called it.
        ch->onOpen([weak, label] {
            if (auto self = weak.lock()) self->guarded([&] { self->channelOpened(label); });
        });
        ch->onMessage([weak, label](bool isText, std::string_view data) {
            if (auto self = weak.lock()) self->guarded([&] { self->channelMessage(label, isText, data); });
        });
        ch->onClose([weak] {
            if (auto self = weak.lock()) self->guarded([&] { self->channelClosed(); });
        });
    }

    void channelMessage(const std::string& label, bool isText, std::string_view data) {
        if (label == kTerminalChannel && !isText) {
            std::shared_ptr<clientTransportSwitch> sw = host_.transport();
            std::shared_ptr<rtcBinarySender> installed;
            {
                std::lock_guard lk(mu_);
                installed = terminalSender_;
            }
            if (sw && installed && sw->IsRTC(installed.get()) && !isClosed()) host_.writeTerminal(data);
            return;
        }
        host_.metrics->incLosses();
    }

    void channelClosed() {
        std::vector<std::shared_ptr<channelSender>> senders;
        {
            std::lock_guard lk(mu_);
            senders = senders_;
        }
        for (auto& s : senders) s->stop();
        // A closed peer's channels count nothing: the session closed them.
        if (isClosed() || !peerToPeer(host_.metricsMode())) return;
        host_.metrics->incReconnects();
        fail("WebRTC DataChannel 已关闭");
    }

    // The third open hands the rest to the peer's worker: the install and
    // "rtc_connected" (a WebSocket write that may wait) never run on the
    // stack's thread that reported the open.
    void channelOpened(const std::string& label) {
        {
            std::lock_guard lk(mu_);
            if (closed_) return;
            dataOpen_[label] = true;
            for (std::string_view l : {kTerminalChannel, kControlChannel, kScreenChannel}) {
                if (!dataOpen_[std::string(l)]) return;
            }
            if (allOpen_) return;
            allOpen_ = true;
            modeDue_ = true;
            startWorkerLocked();
        }
        workerCv_.notify_all();
    }

    // The stack selected another pair or learned more of its candidates.
    void selectedPairChanged() {
        {
            std::lock_guard lk(mu_);
            if (closed_ || !allOpen_) return;
            modeDue_ = true;
        }
        workerCv_.notify_all();
    }

    // Whether the selected pair's mode is known for sure: a relay candidate
    // at either end is "turn"; without one, a peer-reflexive remote may
    // still be the peer's relayed address whose signalled candidate has not
    // come yet, and no pair at all tells nothing.
    static bool modeKnown(const std::optional<rtcutil::selectedPairTypes>& pair) {
        if (!pair) return false;
        if (pair->local == "relay" || pair->remote == "relay") return true;
        return pair->remote != "prflx";
    }

    // On the worker: once all three channels are open, installs them with
    // the selected pair's mode as soon as that is known for sure, or with
    // what is known when the settle time has passed (`settled`). After the
    // install, a pair of another kind known for sure changes the switch's
    // mode again (and with it the metrics); "rtc_connected" stays the one
    // report of the connection.
    void settleMode(bool settled) {
        std::shared_ptr<rtcStackChannel> terminal, screen;
        bool installed, taken;
        linkMode current;
        {
            std::lock_guard lk(mu_);
            if (closed_ || !allOpen_) return;
            terminal = dataChannels_[std::string(kTerminalChannel)];
            screen = dataChannels_[std::string(kScreenChannel)];
            installed = installed_;
            taken = switchTook_;
            current = installedMode_;
        }
        const std::optional<rtcutil::selectedPairTypes> pair = pc_->selectedPair();
        const bool known = modeKnown(pair);
        const std::string_view modeText = rtcutil::ConnectionMode(pair);
        const linkMode mode = modeText == "turn" ? linkMode::turn : linkMode::direct;
        if (installed) {
            if (!taken || !known || mode == current) return;
            std::shared_ptr<rtcBinarySender> sender;
            {
                std::lock_guard lk(mu_);
                if (closed_) return;
                sender = terminalSender_;
                installedMode_ = mode;
            }
            if (std::shared_ptr<clientTransportSwitch> sw = host_.transport())
                (void)sw->SetRTC(sender, mode, failureCallback());
            return;
        }
        if (!known && !settled) {
            std::lock_guard lk(mu_);
            if (!settleArmed_) {
                settleArmed_ = true;
                settleBy_ = std::chrono::steady_clock::now() + host_.modeSettle;
            }
            return;
        }
        install(terminal, screen, mode, modeText);
    }

    rtcFailureFunc failureCallback() {
        std::weak_ptr<rtcPeer> weak = weak_from_this();
        return [weak](const std::string& reason) {
            if (auto self = weak.lock()) self->fail(reason);
        };
    }

    void install(const std::shared_ptr<rtcStackChannel>& terminal, const std::shared_ptr<rtcStackChannel>& screen,
                 linkMode mode, std::string_view modeText) {
        auto terminalSender = std::make_shared<channelSender>(terminal, host_.sendPatience);
        auto screenSender = std::make_shared<channelSender>(screen, host_.sendPatience);
        terminalSender->watch();
        screenSender->watch();
        {
            std::lock_guard lk(mu_);
            if (closed_) return;
            installed_ = true;
            installedMode_ = mode;
            settleBy_.reset();
            terminalSender_ = terminalSender;
            senders_ = {terminalSender, screenSender};
        }
        std::shared_ptr<clientTransportSwitch> sw = host_.transport();
        if (!sw || !sw->SetRTC(terminalSender, mode, failureCallback()) || !sw->SetUIScreen(screenSender)) {
            fail("WebRTC UI channels are not ready");
            return;
        }
        {
            std::lock_guard lk(mu_);
            switchTook_ = true;
        }
        // A close meanwhile (the session ended or went to the relay): the
        // server hears nothing more of this peer.
        if (isClosed()) return;
        protocol::Message connected = msg::typed(msg::kRTCConnected);
        connected.SessionID = host_.sessionID;
        connected.Mode = std::string(modeText);
        (void)host_.ws->WriteJSON(connected);
        (void)base::writeStd(base::StdStream::out,
                             host_.noStdin
                                 ? base::format("\nWebRTC 三通道已建立，模式：%s\n正在协助中。关闭此程序窗口即可停止。\n", modeText)
                                 : base::format("\nWebRTC 三通道已建立，模式：%s\n正在协助中。输入 d 回车可一键断开。\n", modeText));
    }

    void stateChanged(rtcPeerState s) {
        if (isClosed()) return;  // late news of a peer the session closed
        switch (s) {
            case rtcPeerState::connected:
                cancelScheduledFailure();
                break;
            case rtcPeerState::disconnected:
                if (peerToPeer(host_.metricsMode())) {
                    host_.metrics->incReconnects();
                    scheduleFailure("WebRTC ICE 连接持续中断", kRTCDisconnectGrace);
                }
                break;
            case rtcPeerState::failed:
                if (host_.metricsMode() != linkMode::websocket) {
                    host_.metrics->incLosses();
                    fail("WebRTC ICE 连接失败");
                }
                break;
            default:
                break;
        }
    }

    // A closed peer reports nothing: its session has moved on (relay, end,
    // a new session), and a late cause (a send on a channel of the closed
    // connection, a stale timer) is not news to the server.
    void fail(const std::string& reason) {
        cancelScheduledFailure();
        if (isClosed()) return;
        if (failOnce_.first() && failureSignal_) failureSignal_(reason);
    }

    // The delayed failure. Its report is written by the peer's worker: never
    // by a process-wide timer thread, which a WebSocket write would hold for
    // up to its deadline.
    void scheduleFailure(const std::string& reason, std::chrono::milliseconds delay) {
        if (delay <= std::chrono::milliseconds::zero()) {
            fail(reason);
            return;
        }
        {
            std::lock_guard lk(mu_);
            if (closed_) return;
            // A pending failure is replaced: its epoch no longer matches.
            failureDue_ = pendingFailure{std::chrono::steady_clock::now() + delay, ++failureEpoch_, reason};
            startWorkerLocked();
        }
        workerCv_.notify_all();
    }

    // The peer's worker, a thread started by the first thing it has to do
    // and ended by close: the install and its report, the mode's later
    // changes, the delayed failure's time and its report.
    void startWorkerLocked() {
        if (worker_.joinable() || clockStop_) return;
        worker_ = std::thread([this] { base::guardPanic("WebRTC", [this] { runWorker(); }); });
    }

    void runWorker() {
        std::unique_lock lk(mu_);
        while (!clockStop_) {
            const auto now = std::chrono::steady_clock::now();
            if (modeDue_ || (settleBy_ && now >= *settleBy_)) {
                const bool settled = settleBy_ && now >= *settleBy_;
                if (settled) settleBy_.reset();
                modeDue_ = false;
                lk.unlock();
                guarded([&] { settleMode(settled); });
                lk.lock();
                continue;
            }
            if (failureDue_ && now >= failureDue_->when) {
                const pendingFailure due = *std::exchange(failureDue_, std::nullopt);
                lk.unlock();
                fireScheduled(due.epoch, due.reason);
                lk.lock();
                continue;
            }
            std::optional<std::chrono::steady_clock::time_point> next = settleBy_;
            if (failureDue_ && (!next || failureDue_->when < *next)) next = failureDue_->when;
            if (next) workerCv_.wait_until(lk, *next);
            else workerCv_.wait(lk);
        }
    }

    // The firing step: the failure goes ahead only when the peer is open and
    // nothing cancelled, rescheduled or closed since it was scheduled.
    void fireScheduled(std::uint64_t epoch, const std::string& reason) {
        {
            std::lock_guard lk(mu_);
            if (closed_ || failureEpoch_ != epoch) return;
        }
        fail(reason);
    }

    void cancelScheduledFailure() {
        std::lock_guard lk(mu_);
        failureEpoch_++;
        failureDue_.reset();  // the worker finds nothing due and waits on
    }

    // Joins the worker. Should a close ever be reached from the worker's own
    // work, that thread is left to end by itself on clockStop_.
    static void joinClock(std::thread clock) {
        if (!clock.joinable()) return;
        if (clock.get_id() == std::this_thread::get_id()) {
            clock.detach();
            return;
        }
        clock.join();
    }

    struct pendingFailure {
        std::chrono::steady_clock::time_point when;
        std::uint64_t epoch = 0;
        std::string reason;
    };

    const rtcSessionHost host_;
    const std::shared_ptr<rtcStackPeer> pc_;
    base::OnceGuard failOnce_;
    std::function<void(const std::string&)> failureSignal_;

    std::mutex mu_;
    // Guarded by mu_:
    bool answerSent_ = false;
    std::vector<protocol::Candidate> queued_;
    std::optional<pendingFailure> failureDue_;  // the pending delayed failure
    std::uint64_t failureEpoch_ = 0;
    bool closed_ = false;
    bool clockStop_ = false;
    std::thread worker_;
    bool allOpen_ = false;       // the three channels have opened
    bool modeDue_ = false;       // the worker has the mode to look at
    bool settleArmed_ = false;   // the mode was once not known for sure
    std::optional<std::chrono::steady_clock::time_point> settleBy_;  // then installed with what is known
    bool installed_ = false;
    bool switchTook_ = false;  // the switch took the channels
    linkMode installedMode_ = linkMode::direct;
    std::map<std::string, std::shared_ptr<rtcStackChannel>> dataChannels_;
    std::map<std::string, bool> dataOpen_;
    std::shared_ptr<rtcBinarySender> terminalSender_;
    std::vector<std::shared_ptr<channelSender>> senders_;  // stopped by close
    std::condition_variable workerCv_;  // with mu_: work, a new due time, a cancel, the stop
};

}  // namespace

base::Result<std::shared_ptr<clientRTC>> newClientRTC(rtcSessionHost host,
                                                      const std::vector<protocol::ICEServer>& iceServers,
                                                      const rtcStackFactory& stack) {
    std::vector<protocol::ICEServer> servers;
    for (const protocol::ICEServer& s : iceServers) {
        if (!s.URLs.empty()) servers.push_back(s);
    }
    if (!stack) return base::fail(base::Error::New("WebRTC is not available in this build"));
    base::Result<std::shared_ptr<rtcStackPeer>> pc = stack(servers);
    if (!pc) return base::fail(pc.error());
    auto peer = std::make_shared<rtcPeer>(std::move(host), std::move(*pc));
    peer->wire();
    return std::shared_ptr<clientRTC>(peer);
}

}  // namespace vantral::client
