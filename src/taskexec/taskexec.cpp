// The portable part of the runner: start checks, output copiers, waiting,
// termination with its grace time, and the result rules.
#include "taskexec/taskexec.h"

#include <atomic>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/guard.h"
#include "base/signal.h"

namespace vantral::taskexec {
namespace {

using Clock = std::chrono::steady_clock;

// The label of the runner's threads in the fault log.
constexpr std::string_view kThreadLabel = "结构化任务";

// Waits until one of `signals` is raised or `deadline` passes. Returns the
// index of the first raised signal in list order, or -1 at the deadline.
int waitFirst(std::initializer_list<const base::Signal*> signals, std::optional<Clock::time_point> deadline) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<base::Signal::Subscription> subs;
    subs.reserve(signals.size());
    for (const base::Signal* s : signals) {
        subs.push_back(s->subscribe([&] {
            std::lock_guard lk(mu);
            cv.notify_all();
        }));
    }
    auto ready = [&]() -> int {
        int i = 0;
        for (const base::Signal* s : signals) {
            if (s->raised()) return i;
            ++i;
        }
        return -1;
    };
    // The lock is released before the subscriptions go away: a callback that
    // is running holds the signal's dispatch lock and needs `mu`.
    std::unique_lock lk(mu);
    for (;;) {
        if (const int i = ready(); i >= 0) return i;
        if (!deadline) {
            cv.wait(lk);
        } else if (cv.wait_until(lk, *deadline) == std::cv_status::timeout) {
            const int i = ready();
            return i;
        }
    }
}

std::optional<std::int64_t> exitOf(const waitResult* wr) {
    if (wr == nullptr || !wr->hasExit) return std::nullopt;
    return wr->exitCode;
}

Result completedResult(const waitResult& wr) {
    if (!wr.err && wr.hasExit && wr.exitCode == 0) return Result::of(ResultStatus::succeeded, 0, "");
    if (!wr.err) return Result::of(ResultStatus::failed, exitOf(&wr), "process failed");
    return Result::of(ResultStatus::failed, exitOf(&wr), wr.err.message());
}

// "timed_out" needs the caller's context to be still alive and the run
// context to have ended through its own deadline.
Result cancelledResult(const base::Context& caller, const base::Context& run, const waitResult* wr) {
    const base::Error why = run.err();
    const bool timedOut = !caller.done() && why.is(base::errDeadlineExceeded());
    return Result::of(timedOut ? ResultStatus::timedOut : ResultStatus::cancelled, exitOf(wr), why.message());
}

Result failedTerminationResult(const base::Context& run, const base::Error& terminateErr,
                               const base::Error& abortErr, bool forced, const waitResult* wr) {
    std::string text = run.err().message();
    if (terminateErr) text += base::format("; terminate process tree: %v", terminateErr);
    if (abortErr) text += base::format("; abort: %v", abortErr);
    if (forced) text += "; forced shutdown timed out";
    return Result::of(ResultStatus::failed, exitOf(wr), std::move(text));
}

// What the run's threads share.
struct runState {
    runningProcess* process = nullptr;
    const OutputFunc* onOutput = nullptr;
    std::mutex callbackMu;  // one for both copiers: callbacks never overlap
    std::atomic<int> copiersLeft{2};
    base::Signal outputDone;

    std::mutex waitMu;
    std::optional<waitResult> waited;
    base::Signal waitDone;

    std::optional<waitResult> takeWaited() {
        std::lock_guard lk(waitMu);
        return waited;
    }
};

// Reads one stream until a read fails (end of file included), hands each
// chunk on, then closes the stream and reports the copier as finished.
void copyOutput(runState& st, outputStream& stream, std::string_view name) {
    base::guardPanic(kThreadLabel, [&] {
        std::vector<char> buf(kOutputChunkSize);
        for (;;) {
            base::Result<std::size_t> n = stream.Read(buf.data(), buf.size());
            if (!n || *n == 0) break;
            if (!*st.onOutput) continue;
            Output chunk{std::string(name), std::string(buf.data(), *n)};
            std::lock_guard lk(st.callbackMu);
            (*st.onOutput)(std::move(chunk));
        }
    });
    // Also after a fault, so that a writer blocked on a full pipe is released
    // and the run does not wait for output that nobody reads.
    (void)stream.Close();
    if (st.copiersLeft.fetch_sub(1, std::memory_order_acq_rel) == 1) st.outputDone.raise();
}

void waitProcess(runState& st) {
    waitResult wr;
    base::guardPanic(kThreadLabel, [&] { wr = st.process->Wait(); }, [&] {
        wr = waitResult{0, false, base::Error::New("process wait failed")};
    });
    {
        std::lock_guard lk(st.waitMu);
        st.waited = std::move(wr);
    }
    st.waitDone.raise();
}

// The wait result came first: the output may still be open.
Result finishWaitedProcess(runState& st, const base::Context& caller, const base::Context& run,
                           const waitResult& wr) {
    if (waitFirst({&st.outputDone, &run.doneSignal()}, std::nullopt) == 0) return completedResult(wr);
    const base::Error terminateErr = st.process->Terminate();
    const base::Error abortErr = st.process->Abort();
    (void)st.outputDone.waitFor(kTerminationGrace);
    if (terminateErr || abortErr) return failedTerminationResult(run, terminateErr, abortErr, false, &wr);
    return cancelledResult(caller, run, &wr);
}

// The run context ended first: end the tree and give it the grace time.
Result finishCancelledProcess(runState& st, const base::Context& caller, const base::Context& run) {
    const base::Error terminateErr = st.process->Terminate();
    base::Error abortErr;
    bool aborted = false;
    if (terminateErr) {
        abortErr = st.process->Abort();
        aborted = true;
    }
    const Clock::time_point graceEnd = Clock::now() + kTerminationGrace;
    if (st.waitDone.waitUntil(graceEnd)) {
        const std::optional<waitResult> wr = st.takeWaited();
        if (st.outputDone.waitUntil(graceEnd)) {
            if (terminateErr || abortErr) return failedTerminationResult(run, terminateErr, abortErr, false, &*wr);
            return cancelledResult(caller, run, &*wr);
        }
        if (!abortErr) abortErr = st.process->Abort();
        return failedTerminationResult(run, terminateErr, abortErr, true, &*wr);
    }
    if (!aborted) abortErr = st.process->Abort();
    return failedTerminationResult(run, terminateErr, abortErr, true, nullptr);
}

}  // namespace

Result runWithStarter(const base::Context& ctx, const Spec& task, const OutputFunc& onOutput,
                      const processStarter& start) {
    if (task.Command.empty()) return Result::of(ResultStatus::startFailed, std::nullopt, "command is empty");
    if (ctx.done()) return Result::of(ResultStatus::cancelled, std::nullopt, ctx.err().message());

    base::Result<std::unique_ptr<runningProcess>> started = start(task.Command);
    if (!started) return Result::of(ResultStatus::startFailed, std::nullopt, started.error().message());
    if (!*started) return Result::of(ResultStatus::startFailed, std::nullopt, "process starter returned no process");
    std::unique_ptr<runningProcess> process = std::move(*started);

    base::Context run = ctx;
    base::CancelFunc releaseDeadline;
    if (task.Timeout > base::Duration::zero()) std::tie(run, releaseDeadline) = base::withTimeout(ctx, task.Timeout);

    runState st;
    st.process = process.get();
    st.onOutput = &onOutput;

    Result result;
    {
        // Declared in this order so that they are joined before `process`
        // goes away; Close (below) and Abort make each of them end.
        std::jthread copyStdout([&st] { copyOutput(st, st.process->Stdout(), kStdout); });
        std::jthread copyStderr([&st] { copyOutput(st, st.process->Stderr(), kStderr); });
        std::jthread waiter([&st] { waitProcess(st); });

        if (waitFirst({&st.waitDone, &run.doneSignal()}, std::nullopt) == 0) {
            result = finishWaitedProcess(st, ctx, run, *st.takeWaited());
        } else {
            result = finishCancelledProcess(st, ctx, run);
        }
        (void)process->Close();
    }
    if (releaseDeadline) releaseDeadline();
    return result;
}

Result Run(const base::Context& ctx, const Spec& task, const OutputFunc& onOutput) {
    return runWithStarter(ctx, task, onOutput, startPlatformProcess);
}

}  // namespace vantral::taskexec
