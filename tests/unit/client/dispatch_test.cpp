// The dispatcher's rows, driven with decoded server messages against a
// clientState whose writer records what the client sends.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/session/client_state.h"
#include "client/session/dispatch.h"
#include "client/session/metrics.h"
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

}  // namespace
}  // namespace vantral::client
