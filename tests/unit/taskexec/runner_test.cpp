// The runner's rules, with a scripted process behind the starter seam.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "taskexec/taskexec.h"
#include "unit/taskexec/result_print.h"

namespace vantral::taskexec {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How the scripted process behaves.
struct script {
    // The process ends by itself at once with this result (otherwise it runs
    // until something ends it).
    std::optional<waitResult> exitAtStart;
    // Output queued at start: stream name and data.
    std::vector<std::pair<std::string, std::string>> output;
    // When the streams reach their end: with the process, or only when a
    // forced shutdown closes them (something outside keeps the pipes open).
    bool outputOutlivesProcess = false;
    base::Error terminateErr;  // Terminate fails and changes nothing
    bool survivesTerminate = false;
    base::Error abortErr;
    bool survivesAbort = false;
};

class fakeProcess;

class fakeStream final : public outputStream {
public:
    fakeStream(fakeProcess& p, std::string name) : p_(p), name_(std::move(name)) {}
    base::Result<std::size_t> Read(char* buf, std::size_t n) override;
    base::Error Close() override;

private:
    fakeProcess& p_;
    std::string name_;
};

// Counts what the runner did to it and checks that no thread is left inside
// Read or Wait when the run has returned.
class fakeProcess final : public runningProcess {
public:
    explicit fakeProcess(script s) : s_(std::move(s)), out_(*this, "stdout"), err_(*this, "stderr") {
        for (auto& [stream, data] : s_.output) queued_[stream].push_back(data);
        if (s_.exitAtStart) exitLocked(*s_.exitAtStart);
    }

    base::Error Abort() override {
        std::lock_guard lk(mu_);
        ++aborts;
        closedStreams_ = true;
        if (!s_.survivesAbort) exitLocked(waitResult{1, true, {}});
        cv_.notify_all();
        return s_.abortErr;
    }
    base::Error Close() override {
        std::lock_guard lk(mu_);
        ++closes;
        handleClosed_ = true;
        cv_.notify_all();
        return {};
    }
    outputStream& Stderr() override { return err_; }
    outputStream& Stdout() override { return out_; }
    base::Error Terminate() override {
        std::lock_guard lk(mu_);
        ++terminates;
        if (s_.terminateErr) return s_.terminateErr;
        if (!s_.survivesTerminate) exitLocked(waitResult{1, true, {}});
        return {};
    }
    waitResult Wait() override {
        std::unique_lock lk(mu_);
        ++busy;
        cv_.wait(lk, [&] { return exited_.has_value() || handleClosed_; });
        --busy;
        if (exited_) return *exited_;
        return waitResult{0, false, base::Error::New("process handle is closed")};
    }

    base::Result<std::size_t> read(const std::string& stream, char* buf, std::size_t n) {
        std::unique_lock lk(mu_);
        ++busy;
        auto& q = queued_[stream];
        cv_.wait(lk, [&] { return !q.empty() || closedStreams_ || streamsEnded_; });
        --busy;
        if (closedStreams_) return base::fail(base::Error::New("read " + stream + ": file already closed"));
        if (!q.empty()) {
            std::string chunk = std::move(q.front());
            q.pop_front();
            if (chunk.size() > n) throw std::logic_error("scripted chunk larger than the read buffer");
            std::copy(chunk.begin(), chunk.end(), buf);
            return chunk.size();
        }
        return std::size_t{0};
    }

    std::mutex mu_;
    int terminates = 0, aborts = 0, closes = 0, busy = 0;

private:
    void exitLocked(const waitResult& wr) {
        if (exited_) return;
        exited_ = wr;
        if (!s_.outputOutlivesProcess) streamsEnded_ = true;
        cv_.notify_all();
    }

    script s_;
    fakeStream out_, err_;
    std::condition_variable cv_;
    std::map<std::string, std::deque<std::string>> queued_;
    std::optional<waitResult> exited_;
    bool streamsEnded_ = false;
    bool closedStreams_ = false;
    bool handleClosed_ = false;
};

base::Result<std::size_t> fakeStream::Read(char* buf, std::size_t n) { return p_.read(name_, buf, n); }
base::Error fakeStream::Close() { return {}; }

// A starter that hands out one scripted process and keeps an eye on it.
struct fakeStarter {
    script s;
    fakeProcess* started = nullptr;
    int calls = 0;
    base::Error startErr;

    processStarter starter() {
        return [this](const std::string&) -> base::Result<std::unique_ptr<runningProcess>> {
            ++calls;
            if (startErr) return base::fail(startErr);
            auto p = std::make_unique<fakeProcess>(s);
            started = p.get();
            return std::unique_ptr<runningProcess>(std::move(p));
        };
    }
};

// Wraps the fake so that its counters can be read after the run destroyed it.
struct counts {
    int terminates = -1, aborts = -1, closes = -1, busy = -1;
};

struct observingStarter {
    fakeStarter inner;
    counts seen;

    processStarter starter() {
        return [this](const std::string& cmd) -> base::Result<std::unique_ptr<runningProcess>> {
            auto p = inner.starter()(cmd);
            if (!p) return p;
            return std::unique_ptr<runningProcess>(new observed(std::move(*p), seen));
        };
    }

    // Records the fake's counters when the run lets go of the process.
    class observed final : public runningProcess {
    public:
        observed(std::unique_ptr<runningProcess> p, counts& c) : p_(std::move(p)), c_(c) {}
        ~observed() override {
            auto& f = static_cast<fakeProcess&>(*p_);
            std::lock_guard lk(f.mu_);
            c_ = counts{f.terminates, f.aborts, f.closes, f.busy};
        }
        base::Error Abort() override { return p_->Abort(); }
        base::Error Close() override { return p_->Close(); }
        outputStream& Stderr() override { return p_->Stderr(); }
        outputStream& Stdout() override { return p_->Stdout(); }
        base::Error Terminate() override { return p_->Terminate(); }
        waitResult Wait() override { return p_->Wait(); }

    private:
        std::unique_ptr<runningProcess> p_;
        counts& c_;
    };
};

// The ...1s endings are for processes that exit at start, whose exit must be
// seen before the end: a second leaves the waiting thread room on a loaded
// machine (under Wine 50 ms was once not enough).
enum class ending { none, cancelAfter50ms, cancelAfter1s, timeLimit50ms, timeLimit1s, callerDeadline50ms,
                    callerDeadlineUnderTimeLimit };

struct runCase {
    const char* name;
    script s;
    ending end;
    Result want;
    int terminates, aborts;
    bool graceSpent;  // the run waited out the grace time
};

const base::Error kAccessDenied = base::Error::New("access is denied");
const base::Error kAbortFailed = base::Error::New("abort broke");

std::vector<runCase> runCases() {
    const waitResult exit0{0, true, {}};
    return {
        {"ExitZeroSucceeds", {.exitAtStart = exit0}, ending::none, {"succeeded", 0, ""}, 0, 0, false},
        {"ExitThreeFails", {.exitAtStart = waitResult{3, true, {}}}, ending::none, {"failed", 3, "process failed"}, 0, 0, false},
        {"ExitMinusOneIsUnsigned", {.exitAtStart = waitResult{4294967295, true, {}}}, ending::none,
         {"failed", 4294967295, "process failed"}, 0, 0, false},
        {"WaitErrorKeepsExitCode", {.exitAtStart = waitResult{5, true, base::Error::New("wait broke")}}, ending::none,
         {"failed", 5, "wait broke"}, 0, 0, false},
        {"WaitErrorWithoutExitCode", {.exitAtStart = waitResult{0, false, base::Error::New("wait broke")}},
         ending::none, {"failed", std::nullopt, "wait broke"}, 0, 0, false},
        {"TimeLimitEndsTree", {}, ending::timeLimit50ms, {"timed_out", 1, "context deadline exceeded"}, 1, 0, false},
        {"CancelEndsTree", {}, ending::cancelAfter50ms, {"cancelled", 1, "context canceled"}, 1, 0, false},
        {"CallerDeadlineIsCancelled", {}, ending::callerDeadline50ms, {"cancelled", 1, "context deadline exceeded"}, 1, 0,
         false},
        {"CallerDeadlineBeforeTimeLimitIsCancelled", {}, ending::callerDeadlineUnderTimeLimit,
         {"cancelled", 1, "context deadline exceeded"}, 1, 0, false},
        {"TerminateFailsAbortEndsTree", {.terminateErr = kAccessDenied}, ending::timeLimit50ms,
         {"failed", 1, "context deadline exceeded; terminate process tree: access is denied"}, 1, 1, false},
        {"TerminateAndAbortFail", {.terminateErr = kAccessDenied, .abortErr = kAbortFailed}, ending::cancelAfter50ms,
         {"failed", 1, "context canceled; terminate process tree: access is denied; abort: abort broke"}, 1, 1, false},
        {"ProcessSurvivesEverything", {.survivesTerminate = true, .survivesAbort = true}, ending::timeLimit50ms,
         {"failed", std::nullopt, "context deadline exceeded; forced shutdown timed out"}, 1, 1, true},
        {"TerminateFailsProcessSurvivesAbort", {.terminateErr = kAccessDenied, .survivesAbort = true},
         ending::timeLimit50ms,
         {"failed", std::nullopt,
          "context deadline exceeded; terminate process tree: access is denied; forced shutdown timed out"},
         1, 1, true},
        {"TreeEndsButOutputStaysOpen", {.outputOutlivesProcess = true}, ending::timeLimit50ms,
         {"failed", 1, "context deadline exceeded; forced shutdown timed out"}, 1, 1, true},
        {"ExitedOutputOpenThenTimeLimit", {.exitAtStart = exit0, .outputOutlivesProcess = true}, ending::timeLimit1s,
         {"timed_out", 0, "context deadline exceeded"}, 1, 1, false},
        {"ExitedOutputOpenThenCancel", {.exitAtStart = exit0, .outputOutlivesProcess = true}, ending::cancelAfter1s,
         {"cancelled", 0, "context canceled"}, 1, 1, false},
        {"ExitedOutputOpenTerminateFails",
         {.exitAtStart = exit0, .outputOutlivesProcess = true, .terminateErr = kAccessDenied}, ending::timeLimit1s,
         {"failed", 0, "context deadline exceeded; terminate process tree: access is denied"}, 1, 1, false},
    };
}

class RunRules : public ::testing::TestWithParam<runCase> {};

TEST_P(RunRules, ResultAndTermination) {
    const runCase& c = GetParam();
    observingStarter st;
    st.inner.s = c.s;

    base::Context ctx = base::Context::background();
    base::CancelFunc cancel;
    Spec task{"do the thing", base::Duration::zero()};
    std::jthread canceller;
    switch (c.end) {
    case ending::none:
        break;
    case ending::cancelAfter50ms:
    case ending::cancelAfter1s: {
        std::tie(ctx, cancel) = base::withCancel(ctx);
        const auto after = c.end == ending::cancelAfter1s ? std::chrono::milliseconds(1s) : 50ms;
        canceller = std::jthread([cancel, after] {
            std::this_thread::sleep_for(after);
            cancel();
        });
        break;
    }
    case ending::timeLimit50ms:
        task.Timeout = 50ms;
        break;
    case ending::timeLimit1s:
        task.Timeout = 1s;
        break;
    case ending::callerDeadline50ms:
        std::tie(ctx, cancel) = base::withTimeout(ctx, 50ms);
        break;
    case ending::callerDeadlineUnderTimeLimit:
        std::tie(ctx, cancel) = base::withTimeout(ctx, 50ms);
        task.Timeout = 10s;
        break;
    }

    const auto t0 = Clock::now();
    const Result got = runWithStarter(ctx, task, nullptr, st.starter());
    const auto elapsed = Clock::now() - t0;

    EXPECT_EQ(got.Status, c.want.Status);
    EXPECT_EQ(got.ExitCode, c.want.ExitCode);
    EXPECT_EQ(got.Error, c.want.Error);
    EXPECT_EQ(st.inner.calls, 1);
    EXPECT_EQ(st.seen.terminates, c.terminates);
    EXPECT_EQ(st.seen.aborts, c.aborts);
    EXPECT_EQ(st.seen.closes, 1);
    EXPECT_EQ(st.seen.busy, 0) << "a thread was still inside Read or Wait";
    if (c.graceSpent) {
        EXPECT_GE(elapsed, kTerminationGrace);
    }
    if (cancel) cancel();
}

INSTANTIATE_TEST_SUITE_P(Cases, RunRules, ::testing::ValuesIn(runCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The status texts are the wire values: both ways, and no other text names
// a status.
TEST(ResultStatuses, TextsBothWays) {
    const struct {
        ResultStatus status;
        std::string_view text;
    } names[] = {
        {ResultStatus::succeeded, "succeeded"}, {ResultStatus::failed, "failed"},
        {ResultStatus::cancelled, "cancelled"}, {ResultStatus::timedOut, "timed_out"},
        {ResultStatus::startFailed, "start_failed"},
    };
    for (const auto& n : names) {
        EXPECT_EQ(statusText(n.status), n.text);
        EXPECT_EQ(parseStatus(n.text), n.status) << n.text;
        const Result r = Result::of(n.status, 3, "why");
        EXPECT_EQ(r, (Result{std::string(n.text), 3, "why"}));
        EXPECT_EQ(r.status(), n.status) << n.text;
    }
    for (std::string_view other : {"", "unknown", "running", "Succeeded", "timed out", "start_failed "}) {
        EXPECT_EQ(parseStatus(other), std::nullopt) << other;
    }
}

TEST(RunChecks, NothingStartsForAnEmptyCommandOrAnEndedContext) {
    auto [cancelled, cancel] = base::withCancel(base::Context::background());
    cancel();
    auto [expired, release] = base::withTimeout(base::Context::background(), -1s);
    const struct {
        const char* name;
        base::Context ctx;
        std::string command;
        Result want;
    } cases[] = {
        {"empty command", base::Context::background(), "", {"start_failed", std::nullopt, "command is empty"}},
        {"empty command, cancelled", cancelled, "", {"start_failed", std::nullopt, "command is empty"}},
        {"cancelled", cancelled, "exit 0", {"cancelled", std::nullopt, "context canceled"}},
        {"deadline passed", expired, "exit 0", {"cancelled", std::nullopt, "context deadline exceeded"}},
    };
    for (const auto& c : cases) {
        fakeStarter st;
        st.s.exitAtStart = waitResult{0, true, {}};
        EXPECT_EQ(runWithStarter(c.ctx, Spec{c.command, 1s}, nullptr, st.starter()), c.want) << c.name;
        EXPECT_EQ(st.calls, 0) << c.name;
    }
    release();
}

TEST(RunChecks, StartFailureIsReportedWithTheStartersText) {
    fakeStarter st;
    st.startErr = base::Error::New("create suspended process: the system cannot find the file specified");
    const Result got = runWithStarter(base::Context::background(), Spec{"x", 0s}, nullptr, st.starter());
    EXPECT_EQ(got, (Result{"start_failed", std::nullopt,
                           "create suspended process: the system cannot find the file specified"}));
    EXPECT_EQ(st.calls, 1);
}

TEST(RunOutput, ChunksArriveInOrderOneCallbackAtATime) {
    observingStarter st;
    st.inner.s.exitAtStart = waitResult{0, true, {}};
    std::map<std::string, std::string> want;
    for (int i = 0; i < 200; ++i) {
        for (const char* stream : {"stdout", "stderr"}) {
            std::string data = std::string(stream) + ":" + std::to_string(i) + ";";
            if (i == 7) data = std::string(kOutputChunkSize, stream[3]);  // a full-size chunk
            want[stream] += data;
            st.inner.s.output.emplace_back(stream, data);
        }
    }

    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::map<std::string, std::string> got;
    std::size_t largest = 0, chunks = 0;
    const OutputFunc collect = [&](Output o) {
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::sleep_for(100us);
        largest = std::max(largest, o.Data.size());
        ++chunks;
        EXPECT_FALSE(o.Data.empty());
        got[o.Stream] += o.Data;
        inside.fetch_sub(1);
    };
    const Result r = runWithStarter(base::Context::background(), Spec{"x", 0s}, collect, st.starter());
    EXPECT_EQ(r, (Result{"succeeded", 0, ""}));
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(chunks, 400u);
    EXPECT_EQ(largest, kOutputChunkSize);
    EXPECT_EQ(got, want);
}

TEST(RunOutput, WithoutCallbackOutputIsDrained) {
    observingStarter st;
    st.inner.s.exitAtStart = waitResult{0, true, {}};
    for (int i = 0; i < 50; ++i) st.inner.s.output.emplace_back("stdout", "x");
    EXPECT_EQ(runWithStarter(base::Context::background(), Spec{"x", 0s}, nullptr, st.starter()),
              (Result{"succeeded", 0, ""}));
    EXPECT_EQ(st.seen.busy, 0);
}

TEST(RunOutput, ACallbackThatThrowsDoesNotStopTheRun) {
    observingStarter st;
    st.inner.s.exitAtStart = waitResult{0, true, {}};
    st.inner.s.output = {{"stdout", "a"}, {"stdout", "b"}, {"stderr", "c"}};
    int calls = 0;
    const OutputFunc boom = [&](Output) {
        ++calls;
        throw std::runtime_error("callback broke");
    };
    EXPECT_EQ(runWithStarter(base::Context::background(), Spec{"x", 0s}, boom, st.starter()),
              (Result{"succeeded", 0, ""}));
    EXPECT_EQ(calls, 2) << "one fault per stream ends that stream's copier";
    EXPECT_EQ(st.seen.closes, 1);
}

}  // namespace
}  // namespace vantral::taskexec
