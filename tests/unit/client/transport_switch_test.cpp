#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/session/metrics.h"
#include "client/transport/transport_switch.h"
#include "net/websocket.h"
#include "protocol/mux.h"
#include "unit/client/recording_writer.h"

namespace vantral::client {
namespace {

using RecordingWriter = vantral::testing::recordingWriter;

class FakeChannel : public rtcBinarySender {
public:
    std::vector<std::string> sent;
    base::Error failWith;
    base::Error Send(std::string_view d) override {
        if (failWith) return failWith;
        sent.emplace_back(d);
        return {};
    }
};

class TransportSwitch : public ::testing::Test {
protected:
    std::shared_ptr<RecordingWriter> wsShared = std::make_shared<RecordingWriter>();
    std::shared_ptr<metricsState> metricsShared = std::make_shared<metricsState>();
    RecordingWriter& ws = *wsShared;
    metricsState& metrics = *metricsShared;
    clientTransportSwitch sw{wsShared, metricsShared};

    // The switch writes its raw messages as binary frames only.
    void TearDown() override { EXPECT_TRUE(ws.text.empty()) << ws.text.size() << " raw text frame(s) written"; }
};

TEST_F(TransportSwitch, NotReadyBeforeChannelsOpenButControlGoes) {
    EXPECT_EQ(sw.Mode(), std::nullopt);
    EXPECT_EQ(sw.WriteBinary("x").message(), "terminal transport is not ready");
    protocol::MuxFrame f;
    f.Kind = protocol::StreamScreen;
    f.Seq = 1;
    EXPECT_EQ(sw.SendScreen(f).message(), "screen transport is not ready");
    protocol::Message m;
    m.Type = "client_session_ended";
    EXPECT_FALSE(sw.SendControl(m));
    ASSERT_EQ(ws.json.size(), 1u);
    EXPECT_TRUE(ws.binary.empty());
    EXPECT_FALSE(sw.WriteBinary(""));  // empty writes always succeed and send nothing
}

TEST_F(TransportSwitch, RelaySplitsIntoNumberedTerminalFrames) {
    ASSERT_TRUE(sw.SetWebSocket());
    EXPECT_EQ(metrics.modeSnapshot(), linkMode::websocket);
    EXPECT_FALSE(sw.SetWebSocket());
    EXPECT_FALSE(sw.WriteBinary(""));
    std::string data(40000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    ASSERT_FALSE(sw.WriteBinary(data));
    ASSERT_EQ(ws.binary.size(), 3u);
    std::string joined;
    const std::size_t sizes[] = {16384, 16384, 7232};
    for (std::size_t i = 0; i < 3; ++i) {
        auto f = protocol::DecodeMuxFrame(ws.binary[i]);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->Kind, protocol::StreamTerminal);
        EXPECT_EQ(f->Seq, i + 1);  // the empty write used no number
        EXPECT_EQ(f->Payload.size(), sizes[i]);
        joined += f->Payload;
    }
    EXPECT_EQ(joined, data);
    ASSERT_FALSE(sw.WriteBinary("more"));
    EXPECT_EQ(protocol::DecodeMuxFrame(ws.binary.back())->Seq, 4u);
}

TEST_F(TransportSwitch, DirectSendsOneRawMessage) {
    auto channel = std::make_shared<FakeChannel>();
    ASSERT_TRUE(sw.SetRTC(channel, linkMode::online, nullptr));
    EXPECT_EQ(sw.Mode(), linkMode::direct);
    EXPECT_EQ(metrics.modeSnapshot(), linkMode::direct);
    EXPECT_TRUE(sw.IsRTC(channel.get()));
    FakeChannel other;
    EXPECT_FALSE(sw.IsRTC(&other));
    ASSERT_FALSE(sw.WriteBinary(std::string(40000, 'a')));
    ASSERT_EQ(channel->sent.size(), 1u);
    EXPECT_EQ(channel->sent[0].size(), 40000u);
    EXPECT_TRUE(ws.binary.empty());
    ASSERT_TRUE(sw.SetRTC(channel, linkMode::turn, nullptr));
    EXPECT_EQ(metrics.modeSnapshot(), linkMode::turn);
}

TEST_F(TransportSwitch, FailedChannelSendsReportEachTimeAndKeepTheMode) {
    auto terminal = std::make_shared<FakeChannel>();
    auto screen = std::make_shared<FakeChannel>();
    terminal->failWith = base::Error::New("closed");
    screen->failWith = base::Error::New("gone");
    std::vector<std::string> reasons;
    sw.setPathWait(std::chrono::milliseconds(0));  // no next path comes
    ASSERT_TRUE(sw.SetRTC(terminal, linkMode::direct, [&](const std::string& r) { reasons.push_back(r); }));
    ASSERT_TRUE(sw.SetUIScreen(screen));
    EXPECT_EQ(sw.WriteBinary("a").message(), "closed");
    EXPECT_EQ(sw.WriteBinary("b").message(), "closed");
    protocol::MuxFrame f;
    f.Kind = protocol::StreamScreen;
    f.Seq = 1;
    EXPECT_EQ(sw.SendScreen(f).message(), "gone");
    const std::vector<std::string> want{"WebRTC DataChannel 发送失败: closed", "WebRTC DataChannel 发送失败: closed",
                                        "WebRTC screen DataChannel 发送失败: gone"};
    EXPECT_EQ(reasons, want);
    EXPECT_EQ(sw.Mode(), linkMode::direct);
}

TEST_F(TransportSwitch, WebSocketIsFinal) {
    auto channel = std::make_shared<FakeChannel>();
    ASSERT_TRUE(sw.SetRTC(channel, linkMode::direct, nullptr));
    ASSERT_TRUE(sw.SetWebSocket());
    EXPECT_FALSE(sw.SetRTC(channel, linkMode::direct, nullptr));
    EXPECT_FALSE(sw.SetUIScreen(channel));
    EXPECT_FALSE(sw.IsRTC(channel.get()));
    EXPECT_FALSE(sw.SetRTC(nullptr, linkMode::direct, nullptr));
    protocol::MuxFrame f;
    f.Kind = protocol::StreamScreen;
    f.Seq = 1;
    f.Request.fill(1);
    ASSERT_FALSE(sw.SendScreen(f));
    ASSERT_EQ(ws.binary.size(), 1u);
    EXPECT_EQ(*protocol::DecodeMuxFrame(ws.binary[0]), f);
    f.Seq = 0;  // cannot be encoded: fails even on the WebSocket path
    EXPECT_EQ(sw.SendScreen(f).message(), "protocol: mux sequence must be nonzero");
    EXPECT_EQ(ws.binary.size(), 1u);
}

}  // namespace
}  // namespace vantral::client
