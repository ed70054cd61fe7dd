#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/terminal/terminal_control.h"

namespace vantral::client {
namespace {

// The transport of one assistance session (never used by the fake terminal).
class NullTransport : public terminalTransport {
public:
    base::Error SendControl(const protocol::Message&) override { return {}; }
    base::Error WriteBinary(std::string_view) override { return {}; }
};

// A terminal that records what reaches it, in order.
class FakeTerminal : public terminalSession {
public:
    std::vector<std::string> events;
    bool closed = false;
    base::Error Write(std::string_view d) override {
        events.push_back("write:" + std::string(d));
        return {};
    }
    base::Error Resize(std::uint16_t c, std::uint16_t r) override {
        events.push_back("resize:" + std::to_string(c) + "x" + std::to_string(r));
        return {};
    }
    base::Error Close() override {
        closed = true;
        return {};
    }
};

class TerminalControl : public ::testing::Test {
protected:
    std::vector<std::shared_ptr<FakeTerminal>> started;
    int failuresLeft = 0;
    std::function<void()> duringStart;  // runs inside the factory when set
    terminalControl state{"sh", [this](const std::string&, const std::shared_ptr<terminalTransport>&)
                                    -> base::Result<std::shared_ptr<terminalSession>> {
        if (failuresLeft > 0) {
            --failuresLeft;
            return base::fail(base::Error::New("no shell"));
        }
        if (duringStart) duringStart();
        started.push_back(std::make_shared<FakeTerminal>());
        return std::shared_ptr<terminalSession>(started.back());
    }};

    void beginSession() { state.beginSession(std::make_shared<NullTransport>()); }
};

TEST_F(TerminalControl, LastSizeThenQueuedInputThenNewInput) {
    beginSession();
    state.resizeTerminal(100, 30);
    state.resizeTerminal(120, 40);
    state.resizeTerminal(0, 50);  // ignored
    EXPECT_TRUE(started.empty());  // sizes alone start nothing
    failuresLeft = 1;
    state.writeTerminal("ls");  // start fails: the input stays queued
    EXPECT_TRUE(started.empty());
    state.writeTerminal("\r");
    ASSERT_EQ(started.size(), 1u);
    const std::vector<std::string> want{"resize:120x40", "write:ls", "write:\r"};
    EXPECT_EQ(started[0]->events, want);
    state.writeTerminal("x");
    state.resizeTerminal(90, 20);
    EXPECT_EQ(started[0]->events.back(), "resize:90x20");
    EXPECT_EQ(started[0]->events[3], "write:x");
}

TEST_F(TerminalControl, NothingWhileOnlineAndEmptyInputStartsNothing) {
    state.writeTerminal("ls\r");
    state.resizeTerminal(80, 24);
    beginSession();
    state.writeTerminal("");
    EXPECT_TRUE(started.empty());
    state.writeTerminal("a");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]->events, std::vector<std::string>{"write:a"});  // nothing from the online time
}

TEST_F(TerminalControl, QueueLimitDropsWholeChunks) {
    beginSession();
    failuresLeft = 1000;
    const std::string chunk(600000, 'x');
    state.writeTerminal(chunk);  // queued: 600000
    state.writeTerminal(chunk);  // below the limit when tested: queued, 1200000
    state.writeTerminal("late");  // at or above the limit: dropped
    failuresLeft = 0;
    state.writeTerminal("now");  // also dropped, but it retries the start: the shell gets the two queued chunks
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(started[0]->events.size(), 2u);
    EXPECT_EQ(started[0]->events[0].size(), 6 + chunk.size());
}

TEST_F(TerminalControl, ClosedAndReplacedSessions) {
    beginSession();
    state.writeTerminal("a");
    ASSERT_EQ(started.size(), 1u);
    state.closeTerminal();
    EXPECT_TRUE(started[0]->closed);
    state.closeTerminal();  // nothing to close: nothing happens
    // A start whose session was replaced meanwhile is closed at once.
    auto stale = state.sessionTransport();
    beginSession();
    EXPECT_EQ(state.ensureTerminal(stale).message(), "remote assistance session already ended");
    duringStart = [this] { beginSession(); };  // the operator session is replaced during the start
    EXPECT_EQ(state.ensureTerminal(state.sessionTransport()).message(),
              "remote assistance session ended while starting terminal");
    EXPECT_TRUE(started.back()->closed);
    // The end of the session closes the terminal and forgets held input.
    duringStart = nullptr;
    state.writeTerminal("b");
    ASSERT_TRUE(state.running());
    auto last = started.back();
    state.endSession();
    EXPECT_TRUE(last->closed);
    EXPECT_FALSE(state.running());
    state.writeTerminal("c");  // no session: neither held nor started
    EXPECT_EQ(state.pendingBytes(), 0u);
    EXPECT_EQ(started.back(), last);
}


// A shell whose input writes wait at a gate while it is shut, the way a pty
// write waits for a program that does not read.
class GatedTerminal : public terminalSession {
public:
    base::Error Write(std::string_view d) override {
        std::unique_lock lk(mu);
        ++inside;
        cv.notify_all();
        cv.wait(lk, [&] { return open; });
        --inside;
        writes.emplace_back(d);
        cv.notify_all();
        return {};
    }
    base::Error Resize(std::uint16_t, std::uint16_t) override { return {}; }
    base::Error Close() override { return {}; }

    void setOpen(bool o) {
        std::lock_guard lk(mu);
        open = o;
        cv.notify_all();
    }
    // Waits (20 s at most) until `pred` holds under the lock.
    template <class P>
    bool waitFor(P pred) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(20), [&] { return pred(); });
    }

    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int inside = 0;
    std::vector<std::string> writes;
};

TEST(TerminalInputWriter, QueuedInputNeverWaitsForTheShellKeepsOrderAndIsBounded) {
    std::vector<std::shared_ptr<GatedTerminal>> shells;
    std::mutex shellsMu;
    auto control = std::make_unique<terminalControl>(
        "sh", [&](const std::string&, const std::shared_ptr<terminalTransport>&)
                  -> base::Result<std::shared_ptr<terminalSession>> {
            std::lock_guard lk(shellsMu);
            shells.push_back(std::make_shared<GatedTerminal>());
            return std::shared_ptr<terminalSession>(shells.back());
        });
    auto shell = [&](std::size_t i) {
        for (int n = 0; n < 2000; ++n) {
            {
                std::lock_guard lk(shellsMu);
                if (shells.size() > i) return shells[i];
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::shared_ptr<GatedTerminal>();
    };
    control->queueInput("ignored");  // no assistance session: nothing is held
    control->beginSession(std::make_shared<NullTransport>());

    // The writer starts the shell and waits in its first write; input keeps
    // being taken meanwhile (this thread never waits), up to the limit.
    control->queueInput("a");
    auto first = shell(0);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->waitFor([&] { return first->inside == 1; }));
    const std::string big(600000, 'x');
    control->queueInput("b");
    control->queueInput(big);
    control->queueInput(big);  // 600002 bytes wait: taken
    control->queueInput("late");  // 1200002 wait: dropped
    first->setOpen(true);
    ASSERT_TRUE(first->waitFor([&] { return first->writes.size() == 4; }));
    control->queueInput("end");
    ASSERT_TRUE(first->waitFor([&] { return first->writes.size() == 5; }));
    const std::vector<std::string> want{"a", "b", big, big, "end"};
    EXPECT_EQ(first->writes, want);

    // Input of an assistance session that has ended never reaches the next one's shell.
    first->setOpen(false);
    control->queueInput("old-1");
    ASSERT_TRUE(first->waitFor([&] { return first->inside == 1; }));
    control->queueInput("old-2");
    control->closeTerminal();
    control->beginSession(std::make_shared<NullTransport>());
    control->queueInput("new");
    first->setOpen(true);
    auto second = shell(1);
    ASSERT_TRUE(second);
    second->setOpen(true);
    ASSERT_TRUE(second->waitFor([&] { return second->writes.size() == 1; }));
    EXPECT_EQ(second->writes, std::vector<std::string>{"new"});
    ASSERT_TRUE(first->waitFor([&] { return first->inside == 0; }));
    EXPECT_EQ(first->writes.back(), "old-1");

    // The writer ends with its owner, also while a write waits at the gate.
    second->setOpen(false);
    control->queueInput("last");
    ASSERT_TRUE(second->waitFor([&] { return second->inside == 1; }));
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        second->setOpen(true);
    });
    control.reset();  // joins the writer once its write returns
    opener.join();
    EXPECT_EQ(second->writes.back(), "last");
}

}  // namespace
}  // namespace vantral::client
