// The supervisor's decisions, written once for every platform: starts,
// generations and epochs, the output readers and the waiter of each start,
// the restart timer and the state the window shows. The platform's starter
// (client_process.h) makes and ends the processes.
#include "launcher/core/supervisor.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/guard.h"

#ifndef VANTRAL_SERVER_HOST
#define VANTRAL_SERVER_HOST "assist.vantral.example"
#endif

namespace vantral::launcher::core {

using clientstate::Phase;

std::string defaultServerEndpoint() { return std::string("wss://") + VANTRAL_SERVER_HOST + "/ws/client"; }

std::vector<std::string> clientArguments(std::string_view server, std::string_view caPath,
                                         std::string_view logFile) {
    return {"--server",   std::string(server), "--ca-file",  std::string(caPath),
            "--shell",    "cmd.exe",           "--reconnect", "--single-instance",
            "--no-stdin", "--quiet",           "--log-file", std::string(logFile)};
}

bool restartDue(const exitFacts& f, const restartPolicy& policy) {
    return !f.userStop && !f.closing && f.phase == Phase::Failed && f.exitCode != 216 && f.restarts < policy.limit;
}

std::string restartMessage(std::int32_t exitCode, std::chrono::milliseconds delay) {
    const long long seconds = (delay.count() + 999) / 1000;
    return base::format("客户端意外退出（代码 %d），%d 秒后自动重新启动…协助码会变化。", exitCode, seconds);
}

#ifndef _WIN32
clientStarter platformStarter() {
    return [](const coreSet&, const std::vector<std::string>&)
               -> std::expected<std::unique_ptr<clientProcess>, std::string> {
        return std::unexpected(std::string("无法启动核心程序：the client runs on Windows only"));
    };
}
#endif

struct supervisor::impl {
    using Clock = std::chrono::steady_clock;

    // One start's waiter thread (which owns the start's two readers).
    struct task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    impl(coreSet c, std::string log, supervisorOptions o)
        : cores(std::move(c)), logFile(std::move(log)), options(std::move(o)) {
        state = clientstate::State::starting();
        if (!options.starter) options.starter = platformStarter();
        worker = std::thread([this] { base::guardPanic("supervisor worker", [this] { runWorker(); }); });
    }

    // All fields below are guarded by mu.
    mutable std::mutex mu;
    clientstate::State state;
    const coreSet cores;
    const std::string logFile;
    std::function<void()> onChange;
    std::shared_ptr<clientProcess> cmd;  // the running client; null when none
    std::uint64_t gen = 0;
    std::int64_t epoch = 0;
    bool userStop = false;
    bool closing = false;
    int restarts = 0;
    // The pending restart: when it is due and the epoch it was scheduled in.
    std::optional<Clock::time_point> retryAt;
    std::int64_t retryEpoch = 0;
    // A start asked for and not yet taken by the worker (its epoch), and
    // whether the worker is inside a start.
    std::optional<std::int64_t> startRequest;
    bool starting = false;
    bool timerStop = false;
    std::condition_variable timerCv;
    std::vector<task> tasks;

    supervisorOptions options;
    std::thread worker;

    // Calls the change callback as it is now, after mu has been released.
    std::function<void()> changedLocked() const { return onChange; }
    static void notify(const std::function<void()>& cb) {
        if (cb) cb();
    }

    // Asks the worker for a start; never waits for it. The checks are made
    // again by the worker when it takes the request.
    void launch(std::int64_t e) {
        std::lock_guard lk(mu);
        if (!startAllowedLocked(e)) return;
        startRequest = e;
        timerCv.notify_all();
    }

    bool startAllowedLocked(std::int64_t e) const {
        if (cmd || starting || closing) return false;
        // A restart scheduled before a reconnect or a stop is stale.
        return !(e >= 0 && (e != epoch || userStop));
    }

    // One start, on the worker: the file checks, the retries of a held
    // file and the process creation run without the lock, so the window
    // (snapshot) and the buttons (launch, reconnect, shutdown) never wait
    // for them. Called and returns with `lk` held.
    void startLocked(std::unique_lock<std::mutex>& lk, std::int64_t e) {
        if (!startAllowedLocked(e)) return;
        if (e == -1) userStop = false;
        state = clientstate::State::starting();
        starting = true;
        std::function<void()> cb = changedLocked();
        lk.unlock();
        notify(cb);
        auto started = options.starter(cores, clientArguments(options.server, cores.caPath, logFile));
        lk.lock();
        starting = false;
        if (!started) {
            state.Phase = Phase::Failed;
            state.Code.clear();
            state.Message = std::move(started.error());
        } else {
            ++gen;
            cmd = std::shared_ptr<clientProcess>(std::move(*started));
            reapLocked();
            auto done = std::make_shared<std::atomic<bool>>(false);
            std::thread t([this, client = cmd, g = gen, done] {
                base::guardPanic("supervisor waiter", [&] { waiter(client, g); });
                done->store(true);
            });
            tasks.push_back(task{std::move(t), std::move(done)});
            // Stopped while it was being started: it ends at once, and its
            // waiter reports the exit as the user's stop.
            if (closing) cmd->terminate();
        }
        cb = changedLocked();
        lk.unlock();
        notify(cb);
        lk.lock();
    }

    // Joins the waiters of earlier starts that have ended.
    void reapLocked() {
        for (auto it = tasks.begin(); it != tasks.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = tasks.erase(it);
            } else {
                ++it;
            }
        }
    }

    void pump(const std::shared_ptr<clientProcess>& client, clientStream stream, std::uint64_t g) {
        const std::string_view name = stream == clientStream::out ? "out" : "err";
        char buf[4096];
        for (;;) {
            const std::size_t n = client->read(stream, buf, sizeof buf);
            if (n == 0) break;
            std::function<void()> cb;
            {
                std::lock_guard lk(mu);
                if (g == gen) state.Feed(std::string_view(buf, n), name);
                cb = changedLocked();
            }
            notify(cb);
        }
        std::lock_guard lk(mu);
        if (g == gen) state.Finish(name);
    }

    void waiter(const std::shared_ptr<clientProcess>& client, std::uint64_t g) {
        std::thread out([&] {
            base::guardPanic("supervisor reader out", [&] { pump(client, clientStream::out, g); });
        });
        std::thread err([&] {
            base::guardPanic("supervisor reader err", [&] { pump(client, clientStream::err, g); });
        });
        const std::int32_t code = client->wait();
        // Ends whatever the client started and left in its job, which closes
        // the pipe ends its children inherited, so both readers see the end.
        client->terminate();
        out.join();
        err.join();
        client->closeStreams();
        exited(g, code);
    }

    void exited(std::uint64_t g, std::int32_t code) {
        std::function<void()> cb;
        {
            std::lock_guard lk(mu);
            if (g != gen) return;
            cmd->release();
            cmd.reset();
            state.Exited(code, userStop);
            const exitFacts facts{userStop, closing, state.Phase, code, restarts};
            if (restartDue(facts, options.restart)) {
                ++restarts;
                state.Message = restartMessage(code, options.restart.delay);
                retryAt = Clock::now() + options.restart.delay;
                retryEpoch = epoch;
                timerCv.notify_all();
            }
            cb = changedLocked();
        }
        notify(cb);
    }

    void cancelRetryLocked() {
        ++epoch;
        retryAt.reset();
        timerCv.notify_all();
    }

    // The worker: takes start requests and fires the pending restart.
    void runWorker() {
        std::unique_lock lk(mu);
        for (;;) {
            if (timerStop) return;
            if (startRequest) {
                const std::int64_t e = *startRequest;
                startRequest.reset();
                startLocked(lk, e);
                continue;
            }
            if (!retryAt) {
                timerCv.wait(lk);
                continue;
            }
            if (Clock::now() < *retryAt) {
                timerCv.wait_until(lk, *retryAt);
                continue;
            }
            const std::int64_t e = retryEpoch;
            retryAt.reset();
            startLocked(lk, e);
        }
    }

    void reconnect() {
        bool start = false;
        {
            std::lock_guard lk(mu);
            cancelRetryLocked();
            start = !cmd && !starting;
            if (start) restarts = 0;
        }
        if (start) launch(-1);
    }

    void shutdown() {
        std::lock_guard lk(mu);
        userStop = true;
        closing = true;
        startRequest.reset();
        cancelRetryLocked();
        if (cmd) cmd->terminate();
    }

    // Shuts down and waits for the worker (a start under way ends first) and
    // every start's tasks to end.
    // The change callback may still run meanwhile, and may read the snapshot.
    void stop() {
        shutdown();
        {
            std::lock_guard lk(mu);
            timerStop = true;
            timerCv.notify_all();
        }
        worker.join();
        // No start happens once closing is set, so the list only shrinks now.
        std::vector<task> left;
        {
            std::lock_guard lk(mu);
            left = std::move(tasks);
        }
        for (task& t : left) t.thread.join();
    }
};

supervisor::supervisor(coreSet cores, std::string logFile, supervisorOptions options)
    : impl_(std::make_unique<impl>(std::move(cores), std::move(logFile), std::move(options))) {}

supervisor::~supervisor() { impl_->stop(); }

void supervisor::setOnChange(std::function<void()> changed) {
    std::lock_guard lk(impl_->mu);
    impl_->onChange = std::move(changed);
}

void supervisor::launch(std::int64_t epoch) { impl_->launch(epoch); }
void supervisor::reconnect() { impl_->reconnect(); }
void supervisor::shutdown() { impl_->shutdown(); }

supervisorSnapshot supervisor::snapshot() const {
    std::lock_guard lk(impl_->mu);
    return {impl_->state.Phase, impl_->state.Code, impl_->state.Message, impl_->cmd != nullptr || impl_->starting};
}

std::uint64_t supervisor::generation() const {
    std::lock_guard lk(impl_->mu);
    return impl_->gen;
}

}  // namespace vantral::launcher::core
