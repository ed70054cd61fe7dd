// The client's WebRTC peer over a scripted stack: signalling order, channel
// acceptance, the three-open condition, failure reports and the delayed
// failure, driven through the dispatcher and clientState.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <stdexcept>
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

// The messages of this type once there are `n` of them (20 s at most): the
// install and its report run on the peer's own thread.
std::vector<protocol::Message> sentOnce(recordingWriter& w, const std::string& type, std::size_t n) {
    for (int i = 0; i < 2000 && w.sent(type).size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return w.sent(type);
}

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
    void onSelectedPairChange(std::function<void()> fn) override { selectedChanged = fn; }
    std::optional<rtcutil::selectedPairTypes> selectedPair() override {
        std::unique_lock lk(pairMu);
        if (holdPair) {
            pairAsked = true;
            pairCv.notify_all();
            pairCv.wait(lk, [&] { return !holdPair; });
        }
        return pair;
    }
    void close() override { closed = true; }

    // The stack selects another pair (or learns a candidate's type).
    void select(std::optional<rtcutil::selectedPairTypes> p) {
        {
            std::lock_guard lk(pairMu);
            pair = std::move(p);
        }
        if (selectedChanged) selectedChanged();
    }
    // selectedPair() waits while held; waitAsked: it is waiting.
    void hold() {
        std::lock_guard lk(pairMu);
        holdPair = true;
    }
    bool waitAsked() {
        std::unique_lock lk(pairMu);
        return pairCv.wait_for(lk, std::chrono::seconds(20), [&] { return pairAsked; });
    }
    void release() {
        std::lock_guard lk(pairMu);
        holdPair = false;
        pairCv.notify_all();
    }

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
    std::function<void()> selectedChanged;
    std::mutex pairMu;
    std::condition_variable pairCv;
    std::optional<rtcutil::selectedPairTypes> pair = rtcutil::selectedPairTypes{"host", "host"};
    bool holdPair = false, pairAsked = false;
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
    // openAll, then the report of the install.
    std::vector<std::shared_ptr<fakeChannel>> connectAll(fakePeer& pc) {
        const std::size_t before = writer->sent("rtc_connected").size();
        auto chans = openAll(pc, {"terminal", "control-v1", "screen-v1"});
        EXPECT_EQ(sentOnce(*writer, "rtc_connected", before + 1).size(), before + 1);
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
        const std::size_t before = writer->sent("rtc_connected").size();
        chans[0]->open();
        chans[1]->open();
        chans[2]->open();
        auto connected = sentOnce(*writer, "rtc_connected", before + 1);
        ASSERT_EQ(connected.size(), before + 1);
        EXPECT_EQ(connected.back().Mode, "direct");
        EXPECT_EQ(connected.back().SessionID, "s1");
        EXPECT_EQ(metrics->modeSnapshot(), linkMode::direct);
    }
}

TEST_F(Peer, RelayedPairIsTurnAndMessagesFollowTheRules) {
    fakePeer& pc = offer();
    pc.pair = rtcutil::selectedPairTypes{"host", "relay"};
    auto chans = connectAll(pc);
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
    auto chans = connectAll(pc);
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
        const std::size_t before = writer->sent("rtc_connected").size();
        for (auto& c : chans) c->open();
        EXPECT_EQ(sentOnce(*writer, "rtc_connected", before + 1).size(), before + 1);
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
    std::chrono::milliseconds modeSettle = kRTCModeSettle;
    std::function<void(rtcSessionHost&)> adjust;  // changes to the host before the peer is made

    // Offer, answer and the three channels open.
    void open() {
        rtcSessionHost host{writer, "s1", metrics, [m = metrics] { return m->modeSnapshot(); },
                            [s = sw] { return s; }, [](std::string_view) {}, true, kRTCSendPatience, modeSettle};
        if (adjust) adjust(host);
        auto made = newClientRTC(host, {}, [p = pc](const auto&) -> base::Result<std::shared_ptr<rtcStackPeer>> { return p; });
        ASSERT_TRUE(made);
        peer = *made;
        ASSERT_FALSE(peer->handleOffer({rtcutil::sdpType::offer, "v=0"}));
        for (const char* l : {"terminal", "control-v1", "screen-v1"}) chans.push_back(pc->arrive(l));
        for (auto& c : chans) c->open();
    }
    std::vector<std::string> modes() {
        std::vector<std::string> out;
        for (const auto& m : writer->sent("rtc_connected")) out.push_back(m.Mode);
        return out;
    }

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
        ASSERT_EQ(sentOnce(*writer, "rtc_connected", 1).size(), 1u);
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
    connectAll(pc);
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

// A writer whose messages of one type ("rtc_failed" unless told) block
// until released, as a WebSocket write waiting for its deadline does.
class blockingWriter : public recordingWriter {
public:
    explicit blockingWriter(std::string type = "rtc_failed") : type_(std::move(type)) {}
    base::Error WriteJSON(const protocol::Message& m) override {
        if (m.Type == type_) {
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
    const std::string type_;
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

// The mode reported is the selected pair's once it is known for sure: a
// peer-reflexive remote may be the operator's relayed address whose
// signalled candidate comes later, and no pair tells nothing. A pair of
// another kind later changes the switch's mode (and the metrics), not the
// one "rtc_connected".
TEST(PeerMode, ReportedWhenTheSelectedPairIsKnown) {
    using namespace std::chrono_literals;
    using pairTypes = std::optional<rtcutil::selectedPairTypes>;
    const pairTypes hostPrflx = rtcutil::selectedPairTypes{"host", "prflx"};
    struct step {
        const char* name;
        pairTypes atOpen;
        std::chrono::milliseconds settle;
        std::function<void(soloPeer&)> after;  // once the channels opened
        std::vector<std::string> reports;
        linkMode metrics;
    };
    const std::vector<step> cases = {
        {"peer-reflexive, then signalled as relayed", hostPrflx, 60s,
         [](soloPeer& p) { p.pc->select(rtcutil::selectedPairTypes{"host", "relay"}); }, {"turn"}, linkMode::turn},
        {"peer-reflexive, then signalled as a host", hostPrflx, 60s,
         [](soloPeer& p) { p.pc->select(rtcutil::selectedPairTypes{"host", "host"}); }, {"direct"}, linkMode::direct},
        {"no pair yet, then a relayed one selected", std::nullopt, 60s,
         [](soloPeer& p) { p.pc->select(rtcutil::selectedPairTypes{"relay", "host"}); }, {"turn"}, linkMode::turn},
        {"our relay with a peer-reflexive remote is known", rtcutil::selectedPairTypes{"relay", "prflx"}, 60s,
         [](soloPeer&) {}, {"turn"}, linkMode::turn},
        {"server-reflexive is known at once", rtcutil::selectedPairTypes{"host", "srflx"}, 60s, [](soloPeer&) {},
         {"direct"}, linkMode::direct},
        {"peer-reflexive for good: what is known once settled", hostPrflx, 100ms, [](soloPeer&) {}, {"direct"},
         linkMode::direct},
        {"direct, then the path changes to a relayed pair: the metrics follow",
         rtcutil::selectedPairTypes{"host", "host"}, 60s,
         [](soloPeer& p) {
             ASSERT_EQ(sentOnce(*p.writer, "rtc_connected", 1).size(), 1u);
             p.pc->select(rtcutil::selectedPairTypes{"host", "relay"});
         },
         {"direct"}, linkMode::turn},
    };
    std::vector<soloPeer> peers(cases.size());
    for (std::size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        peers[i].pc->pair = cases[i].atOpen;
        peers[i].modeSettle = cases[i].settle;
        peers[i].open();
        cases[i].after(peers[i]);
    }
    for (std::size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        sentOnce(*peers[i].writer, "rtc_connected", cases[i].reports.size());
        for (int n = 0; n < 2000 && peers[i].metrics->modeSnapshot() != cases[i].metrics; ++n)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(peers[i].modes(), cases[i].reports);
        EXPECT_EQ(peers[i].metrics->modeSnapshot(), cases[i].metrics);
        EXPECT_EQ(peers[i].sw->Mode(), cases[i].metrics);
    }
    for (auto& p : peers) {
        p.peer->Close();
        EXPECT_EQ(p.modes().size(), 1u);
    }
}

// "rtc_connected" is a WebSocket write that may wait: it is written by the
// peer's own thread, so the stack's thread that reported the third open
// goes on at once.
TEST(PeerMode, TheReportDoesNotHoldTheThreadOfTheOpen) {
    soloPeer p;
    auto writer = std::make_shared<blockingWriter>("rtc_connected");
    p.writer = writer;
    p.sw = std::make_shared<clientTransportSwitch>(writer, p.metrics);
    std::promise<std::thread::id> opened;
    auto openedFuture = opened.get_future();
    std::thread stack([&] {
        p.open();
        opened.set_value(std::this_thread::get_id());
    });
    ASSERT_TRUE(writer->waitEntered()) << "no report";
    const bool returned = openedFuture.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    writer->release();
    stack.join();
    ASSERT_TRUE(returned) << "the open waited for the report's write";
    EXPECT_NE(writer->writerThread(), openedFuture.get());
    EXPECT_EQ(sentOnce(*writer, "rtc_connected", 1).size(), 1u);
    p.peer->Close();
}

// A fault in a channel's open or close handler fails the peer ("client
// internal error") instead of escaping onto the stack's thread.
TEST(PeerMode, FaultsInOpenAndCloseHandlersFailThePeer) {
    struct step {
        const char* name;
        std::function<void(soloPeer&, std::atomic<bool>&)> act;
    };
    const std::vector<step> cases = {
        {"open", [](soloPeer& p, std::atomic<bool>& faulty) {
             faulty = true;  // the switch cannot be reached
             p.open();
         }},
        {"close", [](soloPeer& p, std::atomic<bool>& faulty) {
             p.open();
             ASSERT_EQ(sentOnce(*p.writer, "rtc_connected", 1).size(), 1u);
             faulty = true;  // the metrics mode cannot be read
             p.chans[1]->closeFn();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        soloPeer p;
        std::atomic<bool> faulty{false};
        p.adjust = [&faulty](rtcSessionHost& host) {
            host.metricsMode = [&faulty, m = host.metrics] {
                if (faulty) throw std::runtime_error("metrics unreadable");
                return m->modeSnapshot();
            };
            host.transport = [&faulty, s = host.transport] {
                if (faulty) throw std::runtime_error("switch unreachable");
                return s();
            };
        };
        c.act(p, faulty);
        EXPECT_EQ(sentOnce(*p.writer, "rtc_failed", 1).size(), 1u);
        for (const auto& m : p.writer->sent("rtc_failed")) EXPECT_EQ(m.Reason, "client internal error");
        p.peer->Close();
    }
}

// Metrics whose move to "direct" waits until released.
template <class Base>
class gatedMode : public Base {
public:
    void setMode(linkMode m) override {
        {
            std::unique_lock lk(gateMu_);
            if (m == linkMode::direct && !released_) {
                entered_ = true;
                gateCv_.notify_all();
                gateCv_.wait(lk, [&] { return released_; });
            }
        }
        Base::setMode(m);
    }
    bool waitEntered() {
        std::unique_lock lk(gateMu_);
        return gateCv_.wait_for(lk, std::chrono::seconds(20), [&] { return entered_; });
    }
    void release() {
        std::lock_guard lk(gateMu_);
        released_ = true;
        gateCv_.notify_all();
    }

private:
    std::mutex gateMu_;
    std::condition_variable gateCv_;
    bool entered_ = false, released_ = false;
};

class plainMetrics : public linkMetrics {
public:
    void setMode(linkMode m) override { mode_ = m; }
    void incLosses() override {}
    void incReconnects() override {}
    linkMode modeSnapshot() const override { return mode_; }

private:
    std::atomic<linkMode> mode_{linkMode::online};
};

// The session ends while the third open's install sets the metrics: the
// peer's close waits for the install, and the ended session's metrics are
// "online", with no "rtc_connected" for it.
TEST(PeerSessionEnd, RacingTheThirdOpenLeavesTheMetricsOnline) {
    auto writer = std::make_shared<recordingWriter>();
    auto metrics = std::make_shared<gatedMode<metricsState>>();
    auto term = std::make_shared<recordingTerminal>();
    std::vector<std::shared_ptr<fakePeer>> peers;
    clientState state{"sh", writer, metrics, /*noStdin=*/true,
                      [term](const std::string&, const std::shared_ptr<terminalTransport>&)
                          -> base::Result<std::shared_ptr<terminalSession>> { return term; },
                      nullptr,
                      [&peers](const std::vector<protocol::ICEServer>&) -> base::Result<std::shared_ptr<rtcStackPeer>> {
                          peers.push_back(std::make_shared<fakePeer>());
                          return peers.back();
                      }};
    handleServerMessage(state, R"({"type":"server_connected","sessionId":"s1"})");
    handleServerMessage(state, R"({"type":"rtc_offer","sdp":"v=0 offer","sdpType":"offer"})");
    ASSERT_EQ(peers.size(), 1u);
    std::vector<std::shared_ptr<fakeChannel>> chans;
    for (const char* l : {"terminal", "control-v1", "screen-v1"}) chans.push_back(peers[0]->arrive(l));
    std::thread stack([&] {
        for (auto& c : chans) c->open();
    });
    const bool entered = metrics->waitEntered();
    std::promise<void> ended;
    auto endedFuture = ended.get_future();
    std::thread dispatcher([&] {
        handleServerMessage(state, R"({"type":"server_disconnected","reason":"done"})");
        ended.set_value();
    });
    // As far as the end goes while the install waits (all of it, when
    // closing the peer does not wait for the install).
    (void)endedFuture.wait_for(std::chrono::seconds(2));
    metrics->release();
    stack.join();
    dispatcher.join();
    ASSERT_TRUE(entered) << "the install never set the metrics";
    EXPECT_EQ(metrics->modeSnapshot(), linkMode::online);
    EXPECT_TRUE(writer->sent("rtc_connected").empty());
}

// The relay taken between the install's switch change and its metrics
// write: the metrics end at "websocket", as the switch does.
TEST(PeerRelayRace, TheRelayStartedDuringTheInstallKeepsTheMetricsAtWebsocket) {
    auto writer = std::make_shared<recordingWriter>();
    auto metrics = std::make_shared<gatedMode<plainMetrics>>();
    auto sw = std::make_shared<clientTransportSwitch>(writer, metrics);
    auto pc = std::make_shared<fakePeer>();
    rtcSessionHost host{writer, "s1", metrics, [metrics] { return metrics->modeSnapshot(); }, [sw] { return sw; },
                        [](std::string_view) {}, true};
    auto made = newClientRTC(host, {}, [pc](const auto&) -> base::Result<std::shared_ptr<rtcStackPeer>> { return pc; });
    ASSERT_TRUE(made);
    auto peer = *made;
    ASSERT_FALSE(peer->handleOffer({rtcutil::sdpType::offer, "v=0"}));
    std::vector<std::shared_ptr<fakeChannel>> chans;
    for (const char* l : {"terminal", "control-v1", "screen-v1"}) chans.push_back(pc->arrive(l));
    std::thread stack([&] {
        for (auto& c : chans) c->open();
    });
    const bool entered = metrics->waitEntered();
    // "server_relay_start": the switch goes to the relay, then the peer closes.
    EXPECT_TRUE(sw->SetWebSocket());
    metrics->release();
    stack.join();
    ASSERT_TRUE(entered) << "the install never set the metrics";
    peer->Close();
    EXPECT_EQ(sw->Mode(), linkMode::websocket);
    EXPECT_EQ(metrics->modeSnapshot(), linkMode::websocket);
}

}  // namespace
}  // namespace vantral::client
