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
            clock = std::move(failureClock_);
            senders.swap(senders_);
        }
        clockCv_.notify_all();
        joinClock(std::move(clock));
        for (auto& s : senders) s->stop();
        pc_->close();
    }

    // The failure clock holds no reference to the peer, so the last one is
    // never dropped on it: the join below never waits for itself.
    ~rtcPeer() override {
        std::thread clock;
        {
            std::lock_guard lk(mu_);
            clockStop_ = true;
            clock = std::move(failureClock_);
        }
        clockCv_.notify_all();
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
        // The open and close handlers run without the fault guard; the
        // message handler has it.
        ch->onOpen([weak, label] {
            if (auto self = weak.lock()) self->channelOpened(label);
        });
        ch->onMessage([weak, label](bool isText, std::string_view data) {
            if (auto self = weak.lock()) self->guarded([&] { self->channelMessage(label, isText, data); });
        });
        ch->onClose([weak] {
            if (auto self = weak.lock()) self->channelClosed();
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
        if (!peerToPeer(host_.metricsMode())) return;
        host_.metrics->incReconnects();
        fail("WebRTC DataChannel 已关闭");
    }

    void channelOpened(const std::string& label) {
        std::shared_ptr<rtcStackChannel> terminal, screen;
        {
            std::lock_guard lk(mu_);
            if (closed_) return;
            dataOpen_[label] = true;
            for (std::string_view l : {kTerminalChannel, kControlChannel, kScreenChannel}) {
                if (!dataOpen_[std::string(l)]) return;
            }
            terminal = dataChannels_[std::string(kTerminalChannel)];
            screen = dataChannels_[std::string(kScreenChannel)];
        }
        const std::string_view modeText = rtcutil::ConnectionMode(pc_->selectedPair());
        const linkMode mode = modeText == "turn" ? linkMode::turn : linkMode::direct;
        auto terminalSender = std::make_shared<channelSender>(terminal, host_.sendPatience);
        auto screenSender = std::make_shared<channelSender>(screen, host_.sendPatience);
        terminalSender->watch();
        screenSender->watch();
        {
            std::lock_guard lk(mu_);
            if (closed_) return;
            terminalSender_ = terminalSender;
            senders_ = {terminalSender, screenSender};
        }
        std::weak_ptr<rtcPeer> weak = weak_from_this();
        std::shared_ptr<clientTransportSwitch> sw = host_.transport();
        if (!sw ||
            !sw->SetRTC(terminalSender, mode,
                        [weak](const std::string& reason) {
                            if (auto self = weak.lock()) self->fail(reason);
                        }) ||
            !sw->SetUIScreen(screenSender)) {
            fail("WebRTC UI channels are not ready");
            return;
        }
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

    // The delayed failure. Its report is written by the peer's own failure
    // clock, a thread started by the first schedule and ended by close:
    // never by a process-wide timer thread, which a WebSocket write would
    // hold for up to its deadline.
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
            if (!failureClock_.joinable()) {
                failureClock_ = std::thread([this] {
                    base::guardPanic("WebRTC", [this] { runFailureClock(); });
                });
            }
        }
        clockCv_.notify_all();
    }

    // The failure clock's thread: waits for the pending failure's time, then
    // runs the firing step; ends when the peer closes.
    void runFailureClock() {
        std::unique_lock lk(mu_);
        while (!clockStop_) {
            if (!failureDue_) {
                clockCv_.wait(lk);
                continue;
            }
            if (std::chrono::steady_clock::now() < failureDue_->when) {
                clockCv_.wait_until(lk, failureDue_->when);
                continue;
            }
            const pendingFailure due = *std::exchange(failureDue_, std::nullopt);
            lk.unlock();
            fireScheduled(due.epoch, due.reason);
            lk.lock();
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
        failureDue_.reset();  // the clock finds nothing due and waits on
    }

    // Joins the failure clock. Should a close ever be reached from the clock's
    // own report, that thread is left to end by itself on clockStop_.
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
    std::thread failureClock_;
    std::map<std::string, std::shared_ptr<rtcStackChannel>> dataChannels_;
    std::map<std::string, bool> dataOpen_;
    std::shared_ptr<rtcBinarySender> terminalSender_;
    std::vector<std::shared_ptr<channelSender>> senders_;  // stopped by close
    std::condition_variable clockCv_;  // with mu_: a new due time, a cancel, the stop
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
