// The dispatcher's rows, driven with decoded server messages against a
// clientState whose writer records what the client sends.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "client/session/client_state.h"
#include "client/session/dispatch.h"
#include "client/session/metrics.h"
#include "client/ui/ui_manager.h"
#include "base/scope_exit.h"
#include "base/thread_set.h"
#include "test_util.h"
#include "unit/client/recording_writer.h"

namespace vantral::client {
namespace {

using RecordingWriter = vantral::testing::recordingWriter;

class Dispatch : public ::testing::Test {
protected:
    std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
    std::shared_ptr<metricsState> metrics = std::make_shared<metricsState>();
    clientState state{"sh", writer, metrics, /*noStdin=*/true};

    void handle(std::string_view json) { handleServerMessage(state, json); }
};

TEST_F(Dispatch, SessionLifeCycle) {
    handle(R"({"type":"server_online","sessionId":"s0","assistCode":"ABCD-1234"})");
    EXPECT_EQ(state.modeSnapshot(), clientMode::online);
    EXPECT_EQ(state.sessionID(), "s0");
    handle(R"({"type":"server_connected","sessionId":"s1"})");
    EXPECT_EQ(state.modeSnapshot(), clientMode::session);
    EXPECT_EQ(state.sessionID(), "s1");
    auto transport = state.transportSnapshot();
    ASSERT_TRUE(transport);
    EXPECT_EQ(state.terminal.sessionTransport(), transport);
    handle(R"({"type":"server_relay_start","reason":"no peer"})");
    EXPECT_EQ(transport->Mode(), linkMode::websocket);
    EXPECT_EQ(metrics->modeSnapshot(), linkMode::websocket);
    handle(R"({"type":"server_disconnected","reason":"operator left"})");
    EXPECT_EQ(state.modeSnapshot(), clientMode::online);
    EXPECT_EQ(metrics->modeSnapshot(), linkMode::online);
    EXPECT_FALSE(state.transportSnapshot());
    EXPECT_FALSE(state.terminal.sessionTransport());
    EXPECT_TRUE(writer->json.empty());
}

// "rtc_connected" sets the link mode only to a peer-to-peer mode.
TEST_F(Dispatch, RTCConnectedModes) {
    struct row {
        const char* mode;
        linkMode want;
    } rows[] = {
        {"direct", linkMode::direct}, {"turn", linkMode::turn},   {"websocket", linkMode::turn},
        {"", linkMode::turn},         {"bogus", linkMode::turn},  {"online", linkMode::turn},
    };
    for (const row& r : rows) {
        handle(std::string(R"({"type":"rtc_connected","mode":")") + r.mode + "\"}");
        EXPECT_EQ(metrics->modeSnapshot(), r.want) << r.mode;
    }
}

TEST_F(Dispatch, MetricReportByRole) {
    handle(R"({"type":"metric_report","role":"client","serverRttMs":70})");
    EXPECT_EQ(metrics->snapshot().peerRTT, 0);
    handle(R"({"type":"metric_report","role":"operator","serverRttMs":42})");
    EXPECT_EQ(metrics->snapshot().peerRTT, 42);
}

// Offers and candidates are acted on only while the relay is not active.
TEST_F(Dispatch, OffersAndCandidatesOutsideAndInsideRelay) {
    handle(R"({"type":"server_connected","sessionId":"s1"})");
    handle(R"({"type":"rtc_ice_candidate","candidate":{"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host"}})");
    EXPECT_EQ(state.pendingCandidates(), 1u);
    handle(R"({"type":"rtc_offer","sdp":"v=0","sdpType":"offer"})");
    ASSERT_EQ(writer->json.size(), 1u);
    EXPECT_EQ(writer->json[0].Type, "rtc_failed");
    EXPECT_EQ(writer->json[0].SessionID, "s1");
    EXPECT_EQ(writer->json[0].Reason, "WebRTC is not available in this build");

    handle(R"({"type":"server_relay_start","reason":"rtc failed"})");
    EXPECT_EQ(state.pendingCandidates(), 0u);  // the relay closed the peer's leftovers
    handle(R"({"type":"rtc_ice_candidate","candidate":{"candidate":"candidate:2 1 udp 1 127.0.0.1 9 typ host"}})");
    handle(R"({"type":"rtc_offer","sdp":"v=0","sdpType":"offer"})");
    EXPECT_EQ(state.pendingCandidates(), 0u);
    EXPECT_EQ(writer->json.size(), 1u);  // no second "rtc_failed"
}

TEST_F(Dispatch, RequestsWithoutTheirManagers) {
    handle(R"({"type":"ui_request","requestId":"r1","action":"capture"})");
    handle(R"({"type":"ui_cancel","requestId":"r1"})");  // nothing to cancel: nothing sent
    handle(R"({"type":"task_start","taskId":"t1","command":"echo"})");
    handle(R"({"type":"task_cancel","taskId":"t1"})");
    ASSERT_EQ(writer->json.size(), 2u);
    EXPECT_EQ(writer->json[0].Type, "ui_error");
    EXPECT_EQ(writer->json[0].RequestID, "r1");
    EXPECT_EQ(writer->json[0].Status, "failed");
    EXPECT_EQ(writer->json[0].Error, "UI manager unavailable");
    EXPECT_EQ(writer->json[1].Type, "task_rejected");
    EXPECT_EQ(writer->json[1].TaskID, "t1");
    EXPECT_EQ(writer->json[1].DeviceID, "");
    EXPECT_EQ(writer->json[1].Error, "task manager unavailable");
}

TEST_F(Dispatch, UnparseableAndUnknownFramesChangeNothing) {
    handle("not json");
    handle(R"({"type":"no_such_type","sessionId":"x"})");
    handle(R"({"type":"server_connected","sessionId":)");
    EXPECT_TRUE(writer->json.empty());
    EXPECT_EQ(state.modeSnapshot(), clientMode::online);
    EXPECT_EQ(state.sessionID(), "");
}

}  // namespace
}  // namespace vantral::client

namespace vantral::client {
namespace {

// The screen manager a session gets: made at "server_connected" with the
// session's transport switch, handed the requests, closed when the session
// ends or a new one starts.
class countingUI : public uiManager {
public:
    std::shared_ptr<uiSender> sender;
    std::string deviceID;
    std::vector<std::string> started, cancelled;
    int closes = 0;
    base::Error Start(const base::Context&, const protocol::Message& m) override {
        started.push_back(m.RequestID);
        return m.RequestID == "refuse" ? base::Error::New("another UI request is active") : base::Error{};
    }
    void Cancel(const std::string& id) override { cancelled.push_back(id); }
    void Close() override { closes++; }
};

TEST(DispatchScreen, ManagerPerSession) {
    auto writer = std::make_shared<RecordingWriter>();
    std::vector<std::shared_ptr<countingUI>> made;
    clientState state{"sh", writer, std::make_shared<metricsState>(), /*noStdin=*/true, nullptr,
                      [&](const std::string& deviceID, std::shared_ptr<uiSender> sender) {
                          made.push_back(std::make_shared<countingUI>());
                          made.back()->deviceID = deviceID;
                          made.back()->sender = std::move(sender);
                          return made.back();
                      }};
    auto handle = [&](std::string_view json) { handleServerMessage(state, json); };

    handle(R"({"type":"server_online","sessionId":"s0"})");
    EXPECT_TRUE(made.empty());
    handle(R"({"type":"server_connected","sessionId":"s1","deviceId":"srv-device-1"})");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->deviceID, "srv-device-1");  // the server's naming, for every reply of the session
    EXPECT_EQ(made[0]->sender, std::static_pointer_cast<uiSender>(state.transportSnapshot()));
    handle(R"({"type":"ui_request","requestId":"r1","action":"capture"})");
    handle(R"({"type":"ui_cancel","requestId":"r1"})");
    handle(R"({"type":"ui_request","requestId":"refuse","action":"capture"})");
    EXPECT_EQ(made[0]->started, (std::vector<std::string>{"r1", "refuse"}));
    EXPECT_EQ(made[0]->cancelled, (std::vector<std::string>{"r1"}));
    ASSERT_EQ(writer->json.size(), 1u);  // the refusal, without a device id
    EXPECT_EQ(writer->json[0].Type, "ui_error");
    EXPECT_EQ(writer->json[0].RequestID, "refuse");
    EXPECT_EQ(writer->json[0].Status, "failed");
    EXPECT_EQ(writer->json[0].Error, "another UI request is active");

    handle(R"({"type":"server_connected","sessionId":"s2","deviceId":"srv-device-2"})");  // closes the old manager
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[1]->deviceID, "srv-device-2");
    EXPECT_EQ(made[0]->closes, 1);
    handle(R"({"type":"server_disconnected","reason":"done"})");
    EXPECT_EQ(made[1]->closes, 1);
    handle(R"({"type":"ui_request","requestId":"r2","action":"capture"})");
    EXPECT_EQ(writer->json.back().Error, "UI manager unavailable");
    EXPECT_TRUE(made[1]->started.empty());
}


// A desktop whose capture does not return until released, whatever the
// context says (a blocked platform call).
class hangingDesktop final : public desktop::Backend {
public:
    hangingDesktop(base::Signal entered, base::Signal release) : entered_(entered), release_(release) {}
    base::Result<std::vector<desktop::Display>> Displays(const base::Context&) override {
        return std::vector<desktop::Display>{{"primary", {0, 0, 64, 48}, 1.0, true}};
    }
    base::Result<desktop::Frame> Capture(const base::Context& ctx, const desktop::CaptureRequest&) override {
        entered_.raise();
        release_.wait();
        return base::fail(ctx.err());
    }
    base::Result<desktop::ActionResult> Act(const base::Context& ctx, const desktop::InputAction&) override {
        return base::fail(ctx.err());
    }

private:
    base::Signal entered_, release_;
};

// A desktop call that does not return (an X server that stopped answering,
// a long text being typed) holds up neither the dispatcher nor the next
// session: the worker's end belongs to the connection's screen thread set.
TEST(DispatchScreen, SessionChangeNeverWaitsForTheDesktop) {
    auto writer = std::make_shared<RecordingWriter>();
    auto workers = std::make_shared<base::ThreadSet>();
    base::Signal entered, release;
    int made = 0;
    clientState state{"sh", writer, std::make_shared<metricsState>(), /*noStdin=*/true, nullptr,
                      [&](const std::string& deviceID, std::shared_ptr<uiSender> sender) {
                          made++;
                          return std::make_shared<uiRequestManager>(
                              deviceID, std::make_unique<hangingDesktop>(entered, release), std::move(sender), workers);
                      }};
    auto handle = [&](std::string_view json) { handleServerMessage(state, json); };
    handle(R"({"type":"server_connected","sessionId":"s1","deviceId":"srv-1"})");
    state.startRelay();
    handle(R"({"type":"ui_request","requestId":"r1","action":"capture"})");
    ASSERT_TRUE(entered.waitFor(vantral::testing::kPatience));

    // The next session and its end both return while the capture still hangs
    // (declared after `changed`, the guard releases the desktop first when an
    // assertion leaves early).
    std::future<void> changed;
    base::ScopeExit releaseOnExit([&] { release.raise(); });
    changed = std::async(std::launch::async, [&] {
        handle(R"({"type":"server_connected","sessionId":"s2","deviceId":"srv-2"})");
        handle(R"({"type":"server_disconnected","reason":"operator left"})");
    });
    ASSERT_EQ(changed.wait_for(vantral::testing::kPatience), std::future_status::ready);
    EXPECT_FALSE(release.raised());
    EXPECT_EQ(made, 2);
    EXPECT_EQ(workers->running(), 1u);

    // Once the call returns, the cancelled request ends as "unknown" under
    // the first session's device id, and the worker ends.
    release.raise();
    EXPECT_EQ(workers->waitFor(vantral::testing::kPatience), 0u);
    protocol::Message final;
    for (const protocol::Message& m : writer->json) {
        if (m.RequestID == "r1" && m.Type == "ui_error") final = m;
    }
    EXPECT_EQ(final.Status, "unknown");
    EXPECT_EQ(final.Error, "context canceled");
    EXPECT_EQ(final.DeviceID, "srv-1");
}

}  // namespace
}  // namespace vantral::client
