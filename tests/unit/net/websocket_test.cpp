#include "net/websocket.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "loopback.h"
#include "net/websocket_frame.h"

namespace vantral::net {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackListener;
using testing::WsPeer;

// A loopback WebSocket server that runs `script` on its one connection, on a
// thread of its own that the test joins.
class Server {
public:
    explicit Server(std::function<void(WsPeer&)> script) {
        if (!listener_.ok()) return;
        thread_ = std::thread([this, script = std::move(script)] {
            const testing::RawSocket s = listener_.accept();
            if (s == testing::kNoSocket) return;
            WsPeer peer(s);
            if (!peer.upgrade()) return;
            script(peer);
        });
    }
    ~Server() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return listener_.ok(); }

    base::Result<std::unique_ptr<WebSocket>> dial() {
        auto url = parseUrl("ws://127.0.0.1:" + listener_.port() + "/ws");
        if (!url) return base::fail(url.error());
        return WebSocket::dial(*url, DialConfig{});
    }

private:
    LoopbackListener listener_;
    std::thread thread_;
};

// Every ping is answered, in order, with a pong carrying the same payload.
TEST(WebSocketClient, AnswersPingsWithTheirPayload) {
    const std::string payloads[] = {"", "keep-alive 1", std::string("\0\x01\xff bytes", 9), std::string(125, 'p')};
    std::vector<WsPeer::Frame> answers;
    Server server([&](WsPeer& peer) {
        for (const auto& p : payloads) peer.send(ws::ping, p);
        peer.send(ws::text, "after the pings");
        for (std::size_t i = 0; i < std::size(payloads); ++i) {
            auto f = peer.read();
            if (!f) return;
            answers.push_back(std::move(*f));
        }
    });
    ASSERT_TRUE(server.ok());
    auto conn = server.dial();
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    auto msg = (*conn)->ReadMessage();
    ASSERT_TRUE(msg.has_value()) << msg.error().message();
    EXPECT_EQ(msg->first, WebSocket::text);
    EXPECT_EQ(msg->second, "after the pings");
    server.join();
    ASSERT_EQ(answers.size(), std::size(payloads));
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answers[i].opcode, ws::pong);
        EXPECT_TRUE(answers[i].fin);
        EXPECT_TRUE(answers[i].masked);
        EXPECT_EQ(answers[i].payload, payloads[i]);
    }
}

// Pongs reach the pong handler (the client refreshes its read watchdog
// there), in order and before the message that follows them; they are not
// data messages.
TEST(WebSocketClient, PassesPongsToTheHandler) {
    Server server([](WsPeer& peer) {
        peer.send(ws::pong, "first");
        peer.send(ws::pong, "");
        peer.send(ws::binary, "data");
        peer.send(ws::pong, "third");
        peer.send(ws::text, "end");
        (void)peer.read();  // until the client goes away
    });
    ASSERT_TRUE(server.ok());
    auto conn = server.dial();
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    std::vector<std::string> pongs;
    (*conn)->SetPongHandler([&](std::string_view p) { pongs.emplace_back(p); });

    auto msg = (*conn)->ReadMessage();
    ASSERT_TRUE(msg.has_value()) << msg.error().message();
    EXPECT_EQ(msg->second, "data");
    EXPECT_EQ(pongs, (std::vector<std::string>{"first", ""}));
    msg = (*conn)->ReadMessage();
    ASSERT_TRUE(msg.has_value()) << msg.error().message();
    EXPECT_EQ(msg->second, "end");
    EXPECT_EQ(pongs, (std::vector<std::string>{"first", "", "third"}));
    (void)(*conn)->Close();
}

// A server that stops reading: once the socket buffers are full, the write
// in progress ends with a time-out error at its deadline instead of waiting
// for good.
TEST(WebSocketClient, WriteToAStalledServerEndsAtItsDeadline) {
    std::mutex mu;
    std::condition_variable cv;
    bool clientDone = false;
    Server server([&](WsPeer& peer) {
        // Reads nothing; after a minute at the latest it goes away, which
        // fails a client still writing with another error than a time-out.
        std::unique_lock lk(mu);
        cv.wait_for(lk, 60s, [&] { return clientDone; });
        peer.conn().close();
    });
    ASSERT_TRUE(server.ok());
    auto conn = server.dial();
    ASSERT_TRUE(conn.has_value()) << conn.error().message();

    constexpr auto kLimit = 500ms;
    const std::string chunk(1 << 20, 'x');
    const auto start = Clock::now();
    ASSERT_FALSE((*conn)->SetWriteDeadline(start + kLimit));
    base::Error err;
    for (int i = 0; i < 4096 && !err; ++i) err = (*conn)->WriteMessage(WebSocket::binary, chunk);
    const auto took = Clock::now() - start;
    {
        std::lock_guard lk(mu);
        clientDone = true;
    }
    cv.notify_all();
    ASSERT_TRUE(err) << "4 GiB written to a server that reads nothing";
    EXPECT_TRUE(isTimeout(err)) << err.message();
    EXPECT_TRUE(err.message().starts_with("write tcp 127.0.0.1:")) << err.message();
    EXPECT_TRUE(err.message().ends_with(": i/o timeout")) << err.message();
    EXPECT_GE(took, kLimit);
    (void)(*conn)->Close();
}

}  // namespace
}  // namespace vantral::net
