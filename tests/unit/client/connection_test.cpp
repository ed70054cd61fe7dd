// One connection run in-process against a loopback WebSocket server, with a
// fake terminal: what the teardown does on the ways a connection ends.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "client/app/reconnect.h"
#include "client/session/session.h"
#include "protocol/message.h"
#include "protocol/mux.h"
#include "test_util.h"
#include "ws_test_server.h"

namespace vantral::client {
namespace {

using namespace std::chrono_literals;

// A terminal whose behaviour each test sets.
class scriptedTerminal : public terminalSession {
public:
    std::function<base::Error(std::string_view)> onWrite;
    std::atomic<int> closes{0};
    base::Error Write(std::string_view d) override { return onWrite ? onWrite(d) : base::Error{}; }
    base::Error Resize(std::uint16_t, std::uint16_t) override { return {}; }
    base::Error Close() override {
        ++closes;
        return {};
    }
};

class Connection : public ::testing::Test {
protected:
    testing::wsTestServer server;
    std::shared_ptr<scriptedTerminal> terminal = std::make_shared<scriptedTerminal>();
    std::shared_ptr<terminalTransport> terminalOut;  // the transport the terminal was started with
    clientOptions opts;
    base::Error result;
    std::atomic<bool> clientEnded{false};
    std::thread client;

    void SetUp() override {
        opts.serverURL = server.url();
        opts.deviceID = "device-test";
        opts.clientRunID = "run-test";
        opts.noStdin = true;
        opts.quiet = true;
        opts.taskDataDir = testing::makeTempDir("vantral-connection");
        opts.terminalFactory = [this](const std::string&, const std::shared_ptr<terminalTransport>& out)
            -> base::Result<std::shared_ptr<terminalSession>> {
            terminalOut = out;
            return std::shared_ptr<terminalSession>(terminal);
        };
    }

    void TearDown() override {
        server.closeClient();
        if (client.joinable()) client.join();
    }

    void startClient() {
        client = std::thread([this] {
            result = runClient(opts);
            clientEnded = true;
        });
    }

    // Registration, an operator session in relay mode, and one line of
    // terminal input, which starts the (fake) terminal.
    void openRelaySessionAndType() {
        ASSERT_TRUE(server.accept());
        ASSERT_TRUE(server.readTextContaining("client_register"));
        ASSERT_TRUE(server.sendText(R"({"type":"server_online","sessionId":"s1","assistCode":"ABCD-EFGH"})"));
        ASSERT_TRUE(server.sendText(R"({"type":"server_connected","sessionId":"s1"})"));
        ASSERT_TRUE(server.sendText(R"({"type":"server_relay_start","sessionId":"s1","reason":"test"})"));
        protocol::MuxFrame input;
        input.Kind = protocol::StreamTerminal;
        input.Seq = 1;
        input.Payload = "ls\r";
        auto encoded = protocol::EncodeMuxFrame(input);
        ASSERT_TRUE(encoded);
        ASSERT_TRUE(server.sendBinary(*encoded));
    }
};

// A fault in the read loop ends the connection as a caught fault, and the
// teardown still closes the terminal (and with it the shell's processes).
TEST_F(Connection, FaultInReadLoopClosesTheTerminal) {
    terminal->onWrite = [](std::string_view) -> base::Error { throw std::runtime_error("terminal exploded"); };
    startClient();
    openRelaySessionAndType();
    client.join();
    EXPECT_EQ(disconnectCategory(result), "client_panic") << result.message();
    EXPECT_NE(result.message().find("terminal exploded"), std::string::npos) << result.message();
    EXPECT_EQ(terminal->closes.load(), 1);
}

// A terminal's output thread that is still sending when its connection is
// torn down (its close gave up waiting) meets a closed writer, never freed
// memory; the sends fail and nothing crashes (checked under ASan).
TEST_F(Connection, SenderOutlivingTheConnectionFindsAClosedWriter) {
    std::atomic<bool> stop{false};
    std::atomic<int> failedAfterEnd{0};
    std::atomic<bool> ended{false};
    std::thread straggler;
    terminal->onWrite = [&](std::string_view) -> base::Error {
        if (straggler.joinable()) return {};
        auto out = terminalOut;
        straggler = std::thread([&, out] {
            while (!stop.load()) {
                base::Error e = out->WriteBinary(std::string(4096, 'o'));
                if (e && ended.load()) ++failedAfterEnd;
                std::this_thread::sleep_for(1ms);
            }
        });
        return {};
    };
    startClient();
    openRelaySessionAndType();
    // The relay carries the terminal's output; then the server goes away.
    auto output = server.read();
    while (output && output->opcode != 2) output = server.read();
    ASSERT_TRUE(output);
    server.closeClient();
    client.join();
    ended = true;
    EXPECT_EQ(disconnectCategory(result), "connection_error") << result.message();
    EXPECT_EQ(terminal->closes.load(), 1);
    // The sender goes on a little after the connection's objects are gone.
    for (int i = 0; i < 2000 && failedAfterEnd.load() < 20; ++i) std::this_thread::sleep_for(1ms);
    stop = true;
    straggler.join();
    EXPECT_GE(failedAfterEnd.load(), 20);
}

// Pongs from the server keep the read watchdog from firing; once they stop
// (and nothing else arrives) the watchdog ends the connection.
TEST_F(Connection, ServerPongsRefreshTheReadWatchdog) {
    opts.readWatchdog = 1500ms;
    startClient();
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(server.readTextContaining("client_register"));
    const auto pongsUntil = std::chrono::steady_clock::now() + 5s;  // more than three watchdog periods
    while (std::chrono::steady_clock::now() < pongsUntil) {
        ASSERT_TRUE(server.sendPong("keep")) << "the client went away while pongs arrived";
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_FALSE(clientEnded.load()) << result.message();
    client.join();  // no more pongs: the watchdog fires
    EXPECT_EQ(disconnectCategory(result), "read_timeout") << result.message();
}

// A handler that is held (here the terminal taking relayed input) keeps the
// read loop from reading, and so from timing out; the watchdog beside the
// loop still closes the connection once nothing has arrived for its period,
// and the end says what held the loop.
TEST_F(Connection, TheWatchdogClosesAConnectionWhoseReadLoopIsHeld) {
    opts.readWatchdog = 1500ms;
    base::Signal release, held;
    terminal->onWrite = [&](std::string_view) -> base::Error {
        held.raise();
        release.wait();
        return {};
    };
    startClient();
    openRelaySessionAndType();
    ASSERT_TRUE(held.waitFor(10s));
    // The server sends nothing more and reads the client's heartbeats until
    // the connection closes.
    const auto t0 = std::chrono::steady_clock::now();
    bool closed = false;
    while (std::chrono::steady_clock::now() - t0 < 20s) {
        if (!server.read()) {
            closed = true;
            break;
        }
    }
    const auto closedAfter = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(closed) << "the connection stayed open while the read loop was held";
    EXPECT_LT(closedAfter, 20s);  // an end of the connection, not the test server giving up
    EXPECT_FALSE(clientEnded.load()) << "the loop is still held";
    release.raise();
    client.join();
    EXPECT_EQ(disconnectCategory(result), "read_timeout") << result.message();
    EXPECT_NE(result.message().find("handling terminal input"), std::string::npos) << result.message();
}

}  // namespace
}  // namespace vantral::client
