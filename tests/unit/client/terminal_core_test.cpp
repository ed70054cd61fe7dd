// The portable half of the pseudo-console session over a scripted backend:
// Close runs once, the end notice goes once, the close bounds hold when the
// backend's read or wait never returns, output goes in order in blocks of up
// to kTerminalReadBlock bytes, and nothing new is sent once Close has returned.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/terminal/terminal_backend.h"
#include "client/terminal/terminal_session.h"

namespace vantral::client {
namespace {

using namespace std::chrono_literals;
using clock_ = std::chrono::steady_clock;

constexpr auto kLimit = 30s;  // for conditions that come at once on an idle machine

// One step of the backend's output, as the reader meets it.
struct step {
    enum kind { data, zeroRead, end } what = data;
    std::string bytes;
};

// What the scripted backend shares with the test; it outlives the backend.
struct backendState {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<step> script;        // output to come
    bool spam = false;              // every read finds a full block ready
    bool stopped = false;           // stopReading was called
    bool readIgnoresStop = false;   // a waiting read that stopReading does not wake ...
    bool unstuck = false;           // ... until the test lets it go
    bool exited = false;            // the shell has ended
    bool killIgnored = false;       // killAll leaves the shell running
    bool killEndsOutput = true;     // killAll ends the output (after what is queued)
    std::string killError;          // what killAll returns
    int kills = 0, stops = 0, releases = 0, writes = 0, resizes = 0;
    bool inRead = false, waitingRead = false;
    bool releasedDuringRead = false, callAfterRelease = false, destroyed = false;

    template <class Pred>
    bool waitUntil(Pred pred, std::chrono::seconds limit = kLimit) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, pred);
    }
    int get(int backendState::*field) {
        std::lock_guard lk(mu);
        return this->*field;
    }
    void update(const std::function<void(backendState&)>& change) {
        std::lock_guard lk(mu);
        change(*this);
        cv.notify_all();
    }
    // The shell ends by itself: its output ends after what is queued.
    void exitShell() {
        update([](backendState& s) {
            s.exited = true;
            s.script.push_back({step::end, {}});
        });
    }
};

class scriptedBackend final : public terminalBackend {
public:
    explicit scriptedBackend(std::shared_ptr<backendState> s) : s_(std::move(s)) {}
    ~scriptedBackend() override { s_->update([](backendState& s) { s.destroyed = true; }); }

    terminalRead read(std::span<char> buf, bool wait) override {
        if (s_->spam) std::this_thread::sleep_for(1ms);  // set before the start; keeps the flood small
        std::unique_lock lk(s_->mu);
        if (s_->releases > 0) s_->callAfterRelease = true;
        s_->inRead = true;
        s_->waitingRead = wait;
        s_->cv.notify_all();
        if (wait) {
            s_->cv.wait(lk, [&] {
                return s_->spam || !s_->script.empty() || s_->unstuck || (s_->stopped && !s_->readIgnoresStop);
            });
        }
        terminalRead r = take(buf, wait);
        s_->inRead = false;
        s_->waitingRead = false;
        s_->cv.notify_all();
        return r;
    }

    base::Error write(std::string_view) override {
        s_->update([](backendState& s) {
            ++s.writes;
            if (s.releases > 0) s.callAfterRelease = true;
        });
        return {};
    }

    base::Error resize(std::uint16_t, std::uint16_t) override {
        s_->update([](backendState& s) {
            ++s.resizes;
            if (s.releases > 0) s.callAfterRelease = true;
        });
        return {};
    }

    void waitExit() override {
        std::unique_lock lk(s_->mu);
        s_->cv.wait(lk, [&] { return s_->exited; });
    }

    base::Error killAll(clock_::time_point) override {
        std::lock_guard lk(s_->mu);
        ++s_->kills;
        if (!s_->killIgnored) s_->exited = true;
        if (s_->killEndsOutput) s_->script.push_back({step::end, {}});
        s_->cv.notify_all();
        return s_->killError.empty() ? base::Error() : base::Error::New(s_->killError);
    }

    void stopReading() override {
        s_->update([](backendState& s) {
            ++s.stops;
            s.stopped = true;
        });
    }

    void release() override {
        s_->update([](backendState& s) {
            ++s.releases;
            if (s.inRead) s.releasedDuringRead = true;
        });
    }

private:
    // Called with the lock held.
    terminalRead take(std::span<char> buf, bool wait) {
        if (s_->spam) {
            std::fill(buf.begin(), buf.end(), 's');
            return {buf.size(), false};
        }
        if (s_->script.empty()) return {0, wait};  // a waiting read ends here only when stopped
        step& next = s_->script.front();
        switch (next.what) {
            case step::data: {
                const std::size_t n = std::min(buf.size(), next.bytes.size());
                std::copy_n(next.bytes.data(), n, buf.data());
                next.bytes.erase(0, n);
                if (next.bytes.empty()) s_->script.pop_front();
                return {n, false};
            }
            case step::zeroRead:
                if (!wait) return {};  // nothing ready now; the waiting read meets it
                s_->script.pop_front();
                return {};
            case step::end:
                return {0, true};
        }
        return {0, true};
    }

    std::shared_ptr<backendState> s_;
};

// Records what the session sends, and what it starts sending after Close has returned.
class recordingTransport final : public terminalTransport {
public:
    base::Error SendControl(const protocol::Message& m) override {
        std::lock_guard lk(mu_);
        if (closeReturned_) ++afterClose_;
        if (m.Type == "client_session_ended" && m.Reason == "shell 已关闭") ++notices_;
        else ++otherControls_;
        cv_.notify_all();
        return {};
    }
    base::Error WriteBinary(std::string_view data) override {
        std::unique_lock lk(mu_);
        ++sending_;
        cv_.notify_all();
        cv_.wait(lk, [&] { return !held_; });  // a transport that waits (back-pressure)
        --sending_;
        if (closeReturned_) ++afterClose_;
        blocks_.emplace_back(data);
        cv_.notify_all();
        return {};
    }
    void hold(bool h) {
        std::lock_guard lk(mu_);
        held_ = h;
        cv_.notify_all();
    }
    bool waitSending() {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, kLimit, [&] { return sending_ > 0; });
    }
    void closeReturned() {
        std::lock_guard lk(mu_);
        closeReturned_ = true;
    }
    bool waitBlocks(std::size_t n) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, kLimit, [&] { return blocks_.size() >= n; });
    }
    bool waitNotice() {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, kLimit, [&] { return notices_ > 0; });
    }
    std::vector<std::string> blocks() {
        std::lock_guard lk(mu_);
        return blocks_;
    }
    int notices() {
        std::lock_guard lk(mu_);
        return notices_;
    }
    int otherControls() {
        std::lock_guard lk(mu_);
        return otherControls_;
    }
    int afterClose() {
        std::lock_guard lk(mu_);
        return afterClose_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> blocks_;
    int notices_ = 0, otherControls_ = 0, afterClose_ = 0, sending_ = 0;
    bool closeReturned_ = false;
    bool held_ = false;
};

struct fixture {
    std::shared_ptr<backendState> state = std::make_shared<backendState>();
    std::shared_ptr<recordingTransport> transport = std::make_shared<recordingTransport>();
    std::shared_ptr<terminalSession> session;

    void start() { session = startTerminalCore(std::make_unique<scriptedBackend>(state), transport); }

    // Drops the session and waits until its threads have let the backend go.
    ::testing::AssertionResult finish() {
        session.reset();
        if (!state->waitUntil([&] { return state->destroyed; }))
            return ::testing::AssertionFailure() << "a thread of the session still holds the backend";
        if (state->releases != 1) return ::testing::AssertionFailure() << "released " << state->releases << " times";
        if (state->releasedDuringRead) return ::testing::AssertionFailure() << "released during a read";
        if (state->callAfterRelease) return ::testing::AssertionFailure() << "used after release";
        return ::testing::AssertionSuccess();
    }
};

// Bytes that differ from block to block, so that order shows.
std::string pattern(std::size_t n, std::size_t from) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + (from + i) % 90);
    return s;
}

TEST(TerminalCore, CloseRunsOnceAndEveryCallerGetsItsResult) {
    struct closeCase {
        const char* name;
        std::string killError;
    };
    for (const closeCase& c : {closeCase{"clean", ""}, closeCase{"kill fails", "TerminateJobObject: Access is denied"}}) {
        SCOPED_TRACE(c.name);
        fixture f;
        f.state->killError = c.killError;
        f.start();
        base::Error results[4];
        {
            std::vector<std::jthread> callers;
            for (base::Error& r : results) callers.emplace_back([&] { r = f.session->Close(); });
        }
        for (const base::Error& r : results) EXPECT_EQ(r.message(), c.killError);
        EXPECT_EQ(f.session->Close().message(), c.killError);
        EXPECT_EQ(f.state->get(&backendState::kills), 1);
        EXPECT_EQ(f.state->get(&backendState::stops), 1);
        EXPECT_EQ(f.transport->notices(), 1);
        EXPECT_EQ(f.transport->otherControls(), 0);
        EXPECT_EQ(f.session->Write("x").message(), "terminal session is closed");
        EXPECT_FALSE(f.session->Resize(100, 40));  // does nothing
        EXPECT_EQ(f.state->get(&backendState::writes), 0);
        EXPECT_EQ(f.state->get(&backendState::resizes), 0);
        EXPECT_TRUE(f.finish());
    }
}

TEST(TerminalCore, WriteAndResizeReachTheBackendUntilClose) {
    fixture f;
    f.start();
    EXPECT_FALSE(f.session->Write("ls\r"));
    EXPECT_FALSE(f.session->Resize(0, 10));  // ignored
    EXPECT_FALSE(f.session->Resize(120, 0));  // ignored
    EXPECT_FALSE(f.session->Resize(120, 33));
    EXPECT_EQ(f.state->get(&backendState::writes), 1);
    EXPECT_EQ(f.state->get(&backendState::resizes), 1);
    EXPECT_FALSE(f.session->Close());
    EXPECT_TRUE(f.finish());
}

TEST(TerminalCore, ShellExitAndCloseTogetherSendOneNotice) {
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        fixture f;
        f.start();
        base::Error closed;
        {
            std::jthread exiter([&] { f.state->exitShell(); });
            std::jthread closer([&] { closed = f.session->Close(); });
        }
        EXPECT_FALSE(closed);
        ASSERT_TRUE(f.transport->waitNotice());
        EXPECT_TRUE(f.state->waitUntil([&] { return f.state->releases == 1; }));
        EXPECT_EQ(f.transport->notices(), 1);
        EXPECT_EQ(f.state->get(&backendState::kills), 1);  // the waiter's Close and ours are one
        EXPECT_TRUE(f.finish());
    }
}

TEST(TerminalCore, ShellExitClosesTheSessionByItself) {
    fixture f;
    f.start();
    f.state->update([](backendState& s) { s.script.push_back({step::data, "bye\r\n"}); });
    f.state->exitShell();
    ASSERT_TRUE(f.transport->waitNotice());
    EXPECT_TRUE(f.state->waitUntil([&] { return f.state->releases == 1; }));
    EXPECT_EQ(f.state->get(&backendState::kills), 1);  // whatever the shell left behind is killed
    EXPECT_EQ(f.transport->blocks(), std::vector<std::string>{"bye\r\n"});
    EXPECT_EQ(f.session->Write("x").message(), "terminal session is closed");
    EXPECT_FALSE(f.session->Close());
    EXPECT_EQ(f.transport->notices(), 1);
    EXPECT_TRUE(f.finish());
}

TEST(TerminalCore, CloseKeepsItsBoundsWhenTheBackendHangs) {
    struct boundCase {
        const char* name;
        bool killEndsOutput;   // false: only stopReading ends the read
        bool readIgnoresStop;  // the read does not return at all
        bool killIgnored;      // the shell does not end
        std::string want;      // Close's error
    };
    const boundCase cases[] = {
        {"read ends only on stop", false, false, false, ""},
        {"read never returns", false, true, false, "wait for terminal output: timeout"},
        {"wait never returns", true, false, true, "wait for terminal process: timeout"},
        {"neither returns", false, true, true, "wait for terminal process: timeout"},
    };
    for (const boundCase& c : cases) {
        SCOPED_TRACE(c.name);
        fixture f;
        f.state->killEndsOutput = c.killEndsOutput;
        f.state->readIgnoresStop = c.readIgnoresStop;
        f.state->killIgnored = c.killIgnored;
        f.start();
        ASSERT_TRUE(f.state->waitUntil([&] { return f.state->waitingRead; }));
        const auto started = clock_::now();
        base::Error closed;
        std::mutex mu;
        std::condition_variable cv;
        bool returned = false;
        std::jthread closer([&] {
            base::Error e = f.session->Close();
            f.transport->closeReturned();
            std::lock_guard lk(mu);
            closed = e;
            returned = true;
            cv.notify_all();
        });
        {
            std::unique_lock lk(mu);
            ASSERT_TRUE(cv.wait_for(lk, kLimit, [&] { return returned; })) << "Close did not return";
        }
        // Two waits of kTerminalCloseWait at most, with room for a loaded machine.
        EXPECT_LT(clock_::now() - started, 2 * kTerminalCloseWait + 8s);
        EXPECT_EQ(closed.message(), c.want);
        EXPECT_EQ(f.transport->notices(), 1);
        if (c.readIgnoresStop) {
            // The handles stay while the reader is inside its read ...
            EXPECT_EQ(f.state->get(&backendState::releases), 0);
            f.state->update([](backendState& s) { s.unstuck = true; });
        }
        // ... and go once it has left it.
        EXPECT_TRUE(f.state->waitUntil([&] { return f.state->releases == 1; }));
        if (c.killIgnored) f.state->update([](backendState& s) { s.exited = true; });
        EXPECT_EQ(f.transport->afterClose(), 0);
        EXPECT_TRUE(f.finish());
    }
}

TEST(TerminalCore, TheNextBlockIsReadWhileASendWaits) {
    fixture f;
    f.transport->hold(true);
    f.start();
    ASSERT_TRUE(f.state->waitUntil([&] { return f.state->waitingRead; }));
    constexpr std::size_t kBlocks = 10;
    const std::string all = pattern(kBlocks * kTerminalReadBlock, 3);
    f.state->update([&](backendState& s) { s.script.push_back({step::data, all}); });
    ASSERT_TRUE(f.transport->waitSending());
    // While the first block waits in the transport the copier reads the
    // next one (reading and sending overlap), and stops there.
    auto left = [&] { return f.state->script.empty() ? 0 : f.state->script.front().bytes.size(); };
    ASSERT_TRUE(f.state->waitUntil([&] { return left() == (kBlocks - 2) * kTerminalReadBlock; }))
        << "read " << all.size() - left() << " bytes while a send waited";
    std::this_thread::sleep_for(50ms);
    {
        std::lock_guard lk(f.state->mu);
        EXPECT_EQ(left(), (kBlocks - 2) * kTerminalReadBlock) << "read on past the block after the one in the send";
    }
    f.transport->hold(false);
    ASSERT_TRUE(f.transport->waitBlocks(kBlocks));
    std::string joined;
    for (const std::string& b : f.transport->blocks()) joined += b;
    EXPECT_EQ(joined, all);
    (void)f.session->Close();
    EXPECT_TRUE(f.finish());
}

TEST(TerminalCore, OutputGoesInOrderInFullBlocks) {
    fixture f;
    f.start();
    ASSERT_TRUE(f.state->waitUntil([&] { return f.state->waitingRead; }));
    // Four pieces ready at once fill one block; the rest is the next send.
    const std::string all = pattern(100 + 200 + 8000 + 50, 0);
    f.state->update([&](backendState& s) {
        std::size_t at = 0;
        for (std::size_t n : {100, 200, 8000, 50}) {
            s.script.push_back({step::data, all.substr(at, n)});
            at += n;
        }
    });
    ASSERT_TRUE(f.transport->waitBlocks(2));
    std::vector<std::string> blocks = f.transport->blocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].size(), kTerminalReadBlock);
    EXPECT_EQ(blocks[0] + blocks[1], all);

    // A read that gives nothing is not the end of the output.
    ASSERT_TRUE(f.state->waitUntil([&] { return f.state->waitingRead; }));
    f.state->update([](backendState& s) { s.script.push_back({step::zeroRead, {}}); });
    ASSERT_TRUE(f.state->waitUntil([&] { return f.state->script.empty() && f.state->waitingRead; }));
    EXPECT_EQ(f.transport->notices(), 0);
    f.state->update([](backendState& s) { s.script.push_back({step::data, "still here"}); });
    ASSERT_TRUE(f.transport->waitBlocks(3));
    EXPECT_EQ(f.transport->blocks()[2], "still here");
    EXPECT_EQ(f.transport->notices(), 0);

    // A block bigger than the read size is cut, in order.
    const std::string big = pattern(3 * kTerminalReadBlock + 5, 7);
    f.state->update([&](backendState& s) { s.script.push_back({step::data, big}); });
    ASSERT_TRUE(f.transport->waitBlocks(7));
    blocks = f.transport->blocks();
    ASSERT_EQ(blocks.size(), 7u);
    std::string joined;
    for (std::size_t i = 3; i < blocks.size(); ++i) {
        EXPECT_LE(blocks[i].size(), kTerminalReadBlock);
        joined += blocks[i];
    }
    EXPECT_EQ(joined, big);

    // The end of the output is announced once.
    f.state->update([](backendState& s) { s.script.push_back({step::end, {}}); });
    ASSERT_TRUE(f.transport->waitNotice());
    EXPECT_FALSE(f.session->Close());
    EXPECT_EQ(f.transport->notices(), 1);
    EXPECT_TRUE(f.finish());
}

TEST(TerminalCore, NothingNewIsSentOnceCloseHasReturned) {
    // Output that never stops coming, not even after stopReading (a process
    // that left the session still writes to the terminal).
    fixture f;
    f.state->killEndsOutput = false;
    f.state->spam = true;
    f.start();
    ASSERT_TRUE(f.transport->waitBlocks(3));
    const base::Error closed = f.session->Close();
    f.transport->closeReturned();
    EXPECT_EQ(closed.message(), "wait for terminal output: timeout");
    EXPECT_EQ(f.transport->notices(), 1);
    EXPECT_TRUE(f.state->waitUntil([&] { return f.state->releases == 1; }));
    // At most the one send that had passed the gate before Close shut it.
    EXPECT_LE(f.transport->afterClose(), 1);
    EXPECT_TRUE(f.finish());
    for (const std::string& b : f.transport->blocks()) EXPECT_EQ(b.size(), kTerminalReadBlock);
}

}  // namespace
}  // namespace vantral::client
