// The client's WebRTC peer over a scripted stack: signalling order, channel
// acceptance, the three-open condition, failure reports and the delayed
// failure, driven through the dispatcher and clientState.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <optional>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/timer.h"
#include "client/session/client_state.h"
#include "client/session/dispatch.h"
#include "client/session/metrics.h"
#include "client/transport/peer.h"
#include "protocol/mux.h"

namespace vantral::client {
namespace {

class recordingWriter : public messageWriter {
public:
    base::Error WriteMessage(int, std::string_view data) override {
        std::lock_guard lk(mu);
        binary.emplace_back(data);
        return {};
    }
    std::vector<std::string> binaries() {
        std::lock_guard lk(mu);
        return binary;
    }
    base::Error WriteJSON(const protocol::Message& m) override {
        std::lock_guard lk(mu);
        json.push_back(m);
        return {};
    }
    base::Error Close() override { return {}; }
    std::vector<protocol::Message> sent(const std::string& type = "") {
        std::lock_guard lk(mu);
        std::vector<protocol::Message> out;
        for (const auto& m : json)
            if (type.empty() || m.Type == type) out.push_back(m);
        return out;
    }

private:
    std::mutex mu;
    std::vector<protocol::Message> json;
    std::vector<std::string> binary;
};

class fakeChannel : public rtcStackChannel {
public:
    explicit fakeChannel(std::string label) : label_(std::move(label)) {}
    std::string label() const override { return label_; }
    void onOpen(std::function<void()> fn) override { open = std::move(fn); }
    void onMessage(std::function<void(bool, std::string_view)> fn) override { message = std::move(fn); }
    void onClose(std::function<void()> fn) override { closeFn = std::move(fn); }
    base::Error send(std::string_view data) override {
        if (failSend) return base::Error::New("send refused");
        std::lock_guard lk(mu);
        sentBytes += std::string(data);
        return {};
    }
    void close() override { closed = true; }
    std::size_t bufferedAmount() const override { return buffered.load(); }
    void onBufferedAmountLow(std::size_t threshold, std::function<void()> fn) override {
        std::lock_guard lk(mu);
        lowAt = threshold;
        low = std::move(fn);
    }
    // The network took part of the backlog: `left` bytes remain buffered.
    void drain(std::size_t left) {
        buffered = left;
        std::function<void()> fn;
        {
            std::lock_guard lk(mu);
            if (left <= lowAt) fn = low;
        }
        if (fn) fn();
    }
    std::string sent() {
        std::lock_guard lk(mu);
        return sentBytes;
    }
    std::atomic<std::size_t> buffered{0};

    std::function<void()> open, closeFn;
    std::atomic<bool> failSend{false};
    std::function<void(bool, std::string_view)> message;
    std::string sentBytes;
    std::atomic<bool> closed{false};

private:
    std::string label_;
    std::mutex mu;
    std::size_t lowAt = 0;
    std::function<void()> low;
};

class fakePeer : public rtcStackPeer {
public:
    void onLocalCandidate(std::function<void(std::optional<protocol::Candidate>)> fn) override { candidate = fn; }
    void onDataChannel(std::function<void(std::shared_ptr<rtcStackChannel>)> fn) override { channel = fn; }
    void onStateChange(std::function<void(rtcPeerState)> fn) override { state = fn; }
    base::Error setRemoteDescription(const rtcutil::SessionDescription& d) override {
        remote = d;
        return {};
    }
    base::Result<rtcutil::SessionDescription> createAnswer() override {
        return rtcutil::SessionDescription{rtcutil::sdpType::answer, "v=0 answer"};
    }
    base::Error setLocalDescription(const rtcutil::SessionDescription&) override { return {}; }
    base::Error addRemoteCandidate(const protocol::Candidate& c) override {
        if (c.Attribute == "bad") return base::Error::New("refused");
        remoteCandidates.push_back(c.Attribute);
        return {};
    }
    std::optional<rtcutil::selectedPairTypes> selectedPair() override { return pair; }
    void close() override { closed = true; }

    // Delivers a channel from the operator and returns it.
    std::shared_ptr<fakeChannel> arrive(const std::string& label) {
        auto ch = std::make_shared<fakeChannel>(label);
        channel(ch);
        return ch;
    }
    void gathered(const std::string& text) {
        protocol::Candidate c;
        c.Attribute = text;
        c.SDPMid = "0";
        c.SDPMLineIndex = 0;
        c.UsernameFragment = "frag";
        candidate(c);
    }

    std::function<void(std::optional<protocol::Candidate>)> candidate;
    std::function<void(std::shared_ptr<rtcStackChannel>)> channel;
    std::function<void(rtcPeerState)> state;
    rtcutil::SessionDescription remote;
    std::vector<std::string> remoteCandidates;
    std::optional<rtcutil::selectedPairTypes> pair;
    std::atomic<bool> closed{false};
};

class recordingTerminal : public terminalSession {
public:
    base::Error Write(std::string_view data) override {
        std::lock_guard lk(mu);
        input_ += data;
        return {};
    }
    // The input so far, once it equals `want` (the terminal's writer
    // delivers channel input on a thread of its own), or after 20 s.
    std::string inputOnce(const std::string& want) {
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard lk(mu);
                if (input_ == want) return input_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard lk(mu);
        return input_;
    }
    std::mutex mu;
    std::string input_;
    base::Error Resize(std::uint16_t, std::uint16_t) override { return {}; }
    base::Error Close() override { return {}; }
};

struct Peer : ::testing::Test {
    std::shared_ptr<recordingWriter> writer = std::make_shared<recordingWriter>();
    std::shared_ptr<metricsState> metrics = std::make_shared<metricsState>();
    std::vector<std::shared_ptr<fakePeer>> peers;
    std::shared_ptr<recordingTerminal> term = std::make_shared<recordingTerminal>();
    clientState state{"sh", writer, metrics, /*noStdin=*/true,
                      [this](const std::string&, const std::shared_ptr<terminalTransport>&)
                          -> base::Result<std::shared_ptr<terminalSession>> { return term; },
                      nullptr,
                      [this](const std::vector<protocol::ICEServer>&) -> base::Result<std::shared_ptr<rtcStackPeer>> {
                          peers.push_back(std::make_shared<fakePeer>());
                          return peers.back();
                      }};

    void handle(std::string_view json) { handleServerMessage(state, json); }
    void SetUp() override { handle(R"({"type":"server_connected","sessionId":"s1"})"); }
    fakePeer& offer() {
        handle(R"({"type":"rtc_offer","sdp":"v=0 offer","sdpType":"offer"})");
        return *peers.back();
    }
    // Opens the three channels in the given order.
    std::vector<std::shared_ptr<fakeChannel>> openAll(fakePeer& pc, std::vector<std::string> order) {
        std::vector<std::shared_ptr<fakeChannel>> chans;
        for (const auto& l : order) chans.push_back(pc.arrive(l));
        for (auto& c : chans) c->open();
        return chans;
    }
    std::uint64_t losses() { return metrics->snapshot().losses; }
    std::uint64_t reconnects() { return metrics->snapshot().reconnects; }
};

TEST_F(Peer, SignallingOrder) {
    // Remote candidates before the offer are applied after the answer, in order.
    handle(R"({"type":"rtc_ice_candidate","candidate":{"candidate":"candidate:1 1 udp 1 127.0.0.1 1 typ host"}})");
    handle(R"({"type":"rtc_ice_candidate","candidate":{"candidate":"candidate:2 1 udp 1 127.0.0.1 2 typ host"}})");
    EXPECT_EQ(state.pendingCandidates(), 2u);
    fakePeer& pc = offer();
    EXPECT_EQ(pc.remote.sdp, "v=0 offer");
    EXPECT_EQ(pc.remoteCandidates, (std::vector<std::string>{"candidate:1 1 udp 1 127.0.0.1 1 typ host",
                                                             "candidate:2 1 udp 1 127.0.0.1 2 typ host"}));
    EXPECT_EQ(state.pendingCandidates(), 0u);
    auto answers = writer->sent("rtc_answer");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].SDPType, "answer");
    EXPECT_EQ(answers[0].SessionID, "");  // the answer carries no session id

    // Later candidates go straight to the stack; a refused one is a loss.
    handle(R"({"type":"rtc_ice_candidate","candidate":{"candidate":"bad"}})");
    EXPECT_EQ(losses(), 1u);
    EXPECT_EQ(pc.remoteCandidates.size(), 2u);
}

TEST_F(Peer, LocalCandidatesWaitForTheAnswer) {
    // A peer whose candidates arrive before the answer is written: made by
    // hand, so that the test can gather before handleOffer.
    rtcSessionHost host{writer, "s1", metrics, [m = metrics] { return m->modeSnapshot(); },
                        [] { return nullptr; }, [](std::string_view) {}, true};
    auto pc = std::make_shared<fakePeer>();
    auto made = newClientRTC(host, {}, [pc](const auto&) -> base::Result<std::shared_ptr<rtcStackPeer>> { return pc; });
    ASSERT_TRUE(made);
    pc->gathered("candidate:a");
    pc->candidate(std::nullopt);  // the end of gathering is not announced
    EXPECT_TRUE(writer->sent("rtc_ice_candidate").empty());
    ASSERT_FALSE((*made)->handleOffer({rtcutil::sdpType::offer, "v=0"}));
    pc->gathered("candidate:b");
    auto sent = writer->sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].Type, "rtc_answer");
    for (int i : {1, 2}) {
        EXPECT_EQ(sent[i].Type, "rtc_ice_candidate");
        EXPECT_EQ(sent[i].SessionID, "s1");
        ASSERT_TRUE(sent[i].Candidate);
        EXPECT_FALSE(sent[i].Candidate->UsernameFragment);
        EXPECT_EQ(sent[i].Candidate->SDPMid, "0");
    }
    EXPECT_EQ(sent[1].Candidate->Attribute, "candidate:a");
    EXPECT_EQ(sent[2].Candidate->Attribute, "candidate:b");
    (*made)->Close();
    EXPECT_TRUE(pc->closed);
}

TEST_F(Peer, ThreeChannelsInAnyOrderThenConnected) {
    for (auto order : {std::vector<std::string>{"terminal", "control-v1", "screen-v1"},
                       std::vector<std::string>{"screen-v1", "terminal", "control-v1"}}) {
        SetUp();  // a new session
        fakePeer& pc = offer();
        auto extra = pc.arrive("chat");
        EXPECT_TRUE(extra->closed) << "an unknown label is closed at once";
        auto chans = std::vector<std::shared_ptr<fakeChannel>>{};
        for (const auto& l : order) chans.push_back(pc.arrive(l));
        auto dup = pc.arrive(order[0]);
        EXPECT_TRUE(dup->closed) << "a second channel with an accepted label is closed at once";
        EXPECT_FALSE(extra->open || dup->open);
        chans[0]->open();
        chans[1]->open();
        EXPECT_TRUE(writer->sent("rtc_connected").empty() || writer->sent("rtc_connected").size() == 1u);
        const std::size_t before = writer->sent("rtc_connected").size();
        chans[2]->open();
        auto connected = writer->sent("rtc_connected");
        ASSERT_EQ(connected.size(), before + 1);
        EXPECT_EQ(connected.back().Mode, "direct");
        EXPECT_EQ(connected.back().SessionID, "s1");
        EXPECT_EQ(metrics->modeSnapshot(), linkMode::direct);
    }
}

TEST_F(Peer, RelayedPairIsTurnAndMessagesFollowTheRules) {
    fakePeer& pc = offer();
    pc.pair = rtcutil::selectedPairTypes{"host", "relay"};
    auto chans = openAll(pc, {"terminal", "control-v1", "screen-v1"});
    EXPECT_EQ(writer->sent("rtc_connected").back().Mode, "turn");
    EXPECT_EQ(metrics->modeSnapshot(), linkMode::turn);

    // Binary on "terminal" is terminal input; everything else is a loss.
    chans[0]->message(false, "ls\r");
    EXPECT_EQ(term->inputOnce("ls\r"), "ls\r");
    chans[0]->message(true, "text");
    chans[1]->message(false, "x");
    chans[2]->message(true, "y");
    chans[0]->message(false, "pwd\r");  // behind the dropped ones in the writer's queue
    EXPECT_EQ(term->inputOnce("ls\rpwd\r"), "ls\rpwd\r");
    EXPECT_EQ(losses(), 3u);

    // Screen frames and terminal output go out on their channels.
    auto sw = state.transportSnapshot();
    ASSERT_FALSE(sw->WriteBinary("out"));
    EXPECT_EQ(chans[0]->sentBytes, "out");
}

TEST_F(Peer, FailuresAreReportedOnce) {
    fakePeer& pc = offer();
    auto chans = openAll(pc, {"terminal", "control-v1", "screen-v1"});
    const auto reconnects0 = reconnects();
    chans[1]->closeFn();  // a channel closed while connected
    pc.state(rtcPeerState::failed);
    auto failed = writer->sent("rtc_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].Reason, "WebRTC DataChannel 已关闭");
    EXPECT_EQ(failed[0].SessionID, "s1");
    EXPECT_EQ(reconnects(), reconnects0 + 2);  // the close and the report
}

TEST(PeerBackPressure, SendsWaitAboveTheHighWaterMarkAndAFullChannelFailsToTheRelay) {
    using namespace std::chrono_literals;
    auto writer = std::make_shared<recordingWriter>();
    auto metrics = std::make_shared<metricsState>();
    auto sw = std::make_shared<clientTransportSwitch>(writer, metrics);
    auto pc = std::make_shared<fakePeer>();
    // A short patience for the failing case; the waits that must end by a
    // wake-up have a long one (the test would hang, not pass, without it).
    std::chrono::milliseconds patience = 60s;
    auto connect = [&] {
        rtcSessionHost host{writer, "s1", metrics, [m = metrics] { return m->modeSnapshot(); },
                            [s = sw] { return s; }, [](std::string_view) {}, true, patience};
        auto made = newClientRTC(host, {}, [pc](const auto&) -> base::Result<std::shared_ptr<rtcStackPeer>> { return pc; });
        EXPECT_TRUE(made);
        EXPECT_FALSE((*made)->handleOffer({rtcutil::sdpType::offer, "v=0"}));
        std::vector<std::shared_ptr<fakeChannel>> chans;
        for (const char* l : {"terminal", "control-v1", "screen-v1"}) chans.push_back(pc->arrive(l));
        for (auto& c : chans) c->open();
        return std::make_pair(*made, chans);
    };
    auto [peer, chans] = connect();
    auto& terminal = *chans[0];

    // At the mark a send goes out; above it, it waits for the low-water call.
    terminal.buffered = kRTCSendHighWater;
    ASSERT_FALSE(sw->WriteBinary("a"));
    terminal.buffered = kRTCSendHighWater + 1;
    std::thread waiting([&] { EXPECT_FALSE(sw->WriteBinary("b")); });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(terminal.sent(), "a") << "sent while the channel was over its high-water mark";
    terminal.drain(kRTCSendLowWater + 1);  // above the low-water mark: no call
    terminal.drain(kRTCSendLowWater);
    waiting.join();
    EXPECT_EQ(terminal.sent(), "ab");

    // A close wakes a waiting send (the session then closes the switch).
    terminal.buffered = kRTCSendHighWater + 1;
    sw->setPathWait(60s);
    std::thread closing([&] { EXPECT_TRUE(sw->WriteBinary("c")); });
    std::this_thread::sleep_for(50ms);
    peer->Close();
    sw->Close();
    closing.join();
    EXPECT_EQ(terminal.sent(), "ab");
    EXPECT_TRUE(writer->sent("rtc_failed").empty()) << "a closed peer reports nothing";

    // A channel that stays full past the patience has failed: "rtc_failed"
    // once, and the refused block waits for the relay and goes there.
    sw = std::make_shared<clientTransportSwitch>(writer, metrics);
    sw->setPathWait(60s);
    patience = 200ms;
    auto [peer2, chans2] = connect();
    chans2[0]->buffered = kRTCSendHighWater + 1;
    std::thread refused([&] { EXPECT_FALSE(sw->WriteBinary("d")); });
    for (int i = 0; i < 2000 && writer->sent("rtc_failed").empty(); ++i) std::this_thread::sleep_for(10ms);
    auto failed = writer->sent("rtc_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].Reason.rfind("WebRTC DataChannel 发送失败: data channel: ", 0), 0u) << failed[0].Reason;
    EXPECT_TRUE(writer->binaries().empty());
    sw->SetWebSocket();  // the server's answer: the relay
    refused.join();
    auto relayed = writer->binaries();
    ASSERT_EQ(relayed.size(), 1u);
    auto frame = protocol::DecodeMuxFrame(relayed[0]);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->Payload, "d");
    EXPECT_EQ(frame->Seq, 1u);
    EXPECT_EQ(chans2[0]->sent(), "") << "the refused block went to the channel too";
    ASSERT_FALSE(sw->WriteBinary("e"));
    EXPECT_EQ(protocol::DecodeMuxFrame(writer->binaries().back())->Seq, 2u);
    EXPECT_EQ(writer->sent("rtc_failed").size(), 1u);
    peer2->Close();
}

// One peer of its own per case (writer, metrics, switch), made by hand so
// that every case's timeline runs at once and one wait past the grace
// serves them all.
struct soloPeer {
    std::shared_ptr<recordingWriter> writer = std::make_shared<recordingWriter>();
    std::shared_ptr<metricsState> metrics = std::make_shared<metricsState>();
    std::shared_ptr<clientTransportSwitch> sw = std::make_shared<clientTransportSwitch>(writer, metrics);
    std::shared_ptr<fakePeer> pc = std::make_shared<fakePeer>();
    std::shared_ptr<clientRTC> peer;
    std::vector<std::shared_ptr<fakeChannel>> chans;

    // Offer, answer and the three channels open: the session is direct.
    void connect() {
        rtcSessionHost host{writer, "s1", metrics, [m = metrics] { return m->modeSnapshot(); },
                            [s = sw] { return s; }, [](std::string_view) {}, true};
        auto made = newClientRTC(host, {}, [p = pc](const auto&) -> base::Result<std::shared_ptr<rtcStackPeer>> { return p; });
        ASSERT_TRUE(made);
        peer = *made;
        ASSERT_FALSE(peer->handleOffer({rtcutil::sdpType::offer, "v=0"}));
        for (const char* l : {"terminal", "control-v1", "screen-v1"}) chans.push_back(pc->arrive(l));
        for (auto& c : chans) c->open();
        ASSERT_EQ(writer->sent("rtc_connected").size(), 1u);
    }
    std::vector<std::string> reasons() {
        std::vector<std::string> out;
        for (const auto& m : writer->sent("rtc_failed")) out.push_back(m.Reason);
        return out;
    }
    // Waits (20 s at most) until this many reports were written.
    bool waitReports(std::size_t n, std::chrono::steady_clock::time_point until =
                                        std::chrono::steady_clock::now() + std::chrono::seconds(20)) {
        while (reasons().size() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return reasons().size() >= n;
    }
};

TEST_F(Peer, DelayedFailureEpochsCloseAndOneReport) {
    const std::string lasting = "WebRTC ICE 连接持续中断";
    struct step {
        const char* name;
        std::function<void(soloPeer&)> act;
        std::vector<std::string> reports;  // after the grace has passed
    };
    const std::vector<step> cases = {
        {"disconnected and healed within the grace",
         [](soloPeer& p) {
             p.pc->state(rtcPeerState::disconnected);
             p.pc->state(rtcPeerState::connected);
         },
         {}},
        {"disconnected for good", [](soloPeer& p) { p.pc->state(rtcPeerState::disconnected); }, {lasting}},
        {"disconnected twice: rescheduled, one report",
         [](soloPeer& p) {
             p.pc->state(rtcPeerState::disconnected);
             p.pc->state(rtcPeerState::disconnected);
         },
         {lasting}},
        {"close cancels the pending failure",
         [](soloPeer& p) {
             p.pc->state(rtcPeerState::disconnected);
             p.peer->Close();
         },
         {}},
        {"failures after close are ignored",
         [](soloPeer& p) {
             p.chans[0]->failSend = true;
             p.peer->Close();
             p.pc->state(rtcPeerState::disconnected);  // a late handler schedules nothing
             p.pc->state(rtcPeerState::failed);
             p.chans[0]->closeFn();
             (void)p.sw->WriteBinary("out");  // the switch's failure callback
         },
         {}},
        {"a failed state while disconnected: one report, the timer stopped",
         [](soloPeer& p) {
             p.pc->state(rtcPeerState::disconnected);
             p.pc->state(rtcPeerState::failed);
         },
         {"WebRTC ICE 连接失败"}},
    };
    std::vector<soloPeer> peers(cases.size());
    for (std::size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        peers[i].connect();
        cases[i].act(peers[i]);
    }
    // Through the session: closeRTC stops the peer's pending failure.
    fakePeer& pc = offer();
    openAll(pc, {"terminal", "control-v1", "screen-v1"});
    pc.state(rtcPeerState::disconnected);
    state.closeRTC();
    EXPECT_TRUE(pc.closed);
    // The scheduled failures come due; wait for the expected reports, then
    // past the grace once more so that a stray second one would be seen.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (std::size_t i = 0; i < cases.size(); i++) peers[i].waitReports(cases[i].reports.size(), until);
    std::this_thread::sleep_for(kRTCDisconnectGrace + std::chrono::milliseconds(700));
    EXPECT_TRUE(writer->sent("rtc_failed").empty()) << "closeRTC left the failure pending";
    for (std::size_t i = 0; i < cases.size(); i++) {
        EXPECT_EQ(peers[i].reasons(), cases[i].reports) << cases[i].name;
        peers[i].peer->Close();
        EXPECT_TRUE(peers[i].pc->closed) << cases[i].name;
    }
}

// A writer whose "rtc_failed" blocks until released, as a WebSocket write
// waiting for its deadline does.
class blockingWriter : public recordingWriter {
public:
    base::Error WriteJSON(const protocol::Message& m) override {
        if (m.Type == "rtc_failed") {
            std::unique_lock lk(mu_);
            writer_ = std::this_thread::get_id();
            entered_ = true;
            cv_.notify_all();
            cv_.wait(lk, [&] { return released_; });
        }
        return recordingWriter::WriteJSON(m);
    }
    bool waitEntered() {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return entered_; });
    }
    void release() {
        std::lock_guard lk(mu_);
        released_ = true;
        cv_.notify_all();
    }
    std::thread::id writerThread() {
        std::lock_guard lk(mu_);
        return writer_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool entered_ = false, released_ = false;
    std::thread::id writer_;
};

TEST(PeerDelayedFailure, ReportedByThePeersOwnThreadNotTheSharedTimer) {
    soloPeer p;
    auto writer = std::make_shared<blockingWriter>();
    p.writer = writer;
    p.sw = std::make_shared<clientTransportSwitch>(writer, p.metrics);
    p.connect();
    p.pc->state(rtcPeerState::disconnected);
    ASSERT_TRUE(writer->waitEntered()) << "no report after the grace";

    // While the report's write is stuck, the process-wide timer still runs
    // other work, on a thread that is not the report's.
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::thread::id> timerThread;
    base::TimerQueue::global().schedule(std::chrono::steady_clock::now(), [&] {
        std::lock_guard lk(mu);
        timerThread = std::this_thread::get_id();
        cv.notify_all();
    });
    {
        std::unique_lock lk(mu);
        const bool ran = cv.wait_for(lk, std::chrono::seconds(20), [&] { return timerThread.has_value(); });
        writer->release();
        ASSERT_TRUE(ran) << "the shared timer is held by the report's write";
        EXPECT_NE(*timerThread, writer->writerThread());
    }
    EXPECT_NE(writer->writerThread(), std::this_thread::get_id());
    ASSERT_TRUE(p.waitReports(1));

    // More causes after the report: still one.
    p.pc->state(rtcPeerState::failed);
    p.chans[1]->closeFn();
    EXPECT_EQ(p.reasons(), std::vector<std::string>{"WebRTC ICE 连接持续中断"});
    p.peer->Close();  // joins the peer's thread
    EXPECT_TRUE(p.pc->closed);
}

TEST_F(Peer, OffersAndCandidatesThatCannotBeUsed) {
    handle(R"({"type":"rtc_offer","sdp":"v=0","sdpType":"Offer"})");
    auto failed = writer->sent("rtc_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].Reason, "unknown sdp type \"Offer\"");
    EXPECT_TRUE(peers.empty());

    // Candidates for a peer that never comes are bounded.
    for (int i = 0; i < 300; i++)
        handle(R"({"type":"rtc_ice_candidate","candidate":{"candidate":"candidate:)" + std::to_string(i) +
               R"( 1 udp 1 127.0.0.1 9 typ host"}})");
    EXPECT_EQ(state.pendingCandidates(), kMaxPendingCandidates);
    EXPECT_EQ(losses(), 300u - kMaxPendingCandidates);
    fakePeer& pc = offer();
    ASSERT_EQ(pc.remoteCandidates.size(), kMaxPendingCandidates);
    EXPECT_EQ(pc.remoteCandidates.front(), "candidate:44 1 udp 1 127.0.0.1 9 typ host");  // the oldest went

    // A second offer closes the first peer before replacing it.
    fakePeer& next = offer();
    EXPECT_TRUE(pc.closed);
    EXPECT_FALSE(next.closed);
}

}  // namespace
}  // namespace vantral::client
