// The supervisor of the client: one client process at a time, started from
// the checked and locked core file, suspended until it is proven to run that
// file and sits in a job that kills it (and everything it starts) when the
// job closes; its output feeds the output interpreter, its exit is noticed,
// and an unexpected exit is followed by an automatic restart.
//
// The window drives it through launch (at start), reconnect, shutdown and
// snapshot, and is told of every change through the change callback, which is
// never called while the supervisor's lock is held. None of them waits for a
// start: starts and restarts run on the supervisor's own worker thread, so
// the window keeps answering while a start checks files, retries a held one
// or waits for the system to create the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/clientstate/state.h"
#include "launcher/core/client_process.h"
#include "launcher/core/core_files.h"

namespace vantral::launcher::core {

// The client's server endpoint: "wss://<host>/ws/client", the host fixed
// when the launcher is built.
std::string defaultServerEndpoint();

// The client's twelve arguments, in order: "--server" <server> "--ca-file"
// <caPath> "--shell" "cmd.exe" "--reconnect" "--single-instance" "--no-stdin"
// "--quiet" "--log-file" <logFile>.
std::vector<std::string> clientArguments(std::string_view server, std::string_view caPath,
                                         std::string_view logFile);

// When an ended client is started again by itself.
struct restartPolicy {
    std::chrono::milliseconds delay{5000};
    int limit = 20;  // automatic restarts since the user last asked for a start
};

// What the exit of a client leaves for the restart decision.
struct exitFacts {
    bool userStop = false;   // the user stopped it
    bool closing = false;    // the launcher is shutting down
    clientstate::Phase phase = clientstate::Phase::Connecting;  // after State::Exited
    std::int32_t exitCode = 0;
    int restarts = 0;        // automatic restarts made so far
};

// An automatic restart follows only an unexpected failure: not after the
// user's stop or while closing, not in any phase but Failed (so neither after
// exit 0 nor after a conflict), not after exit code 216 (the client cannot
// run on this Windows), and not once `policy.limit` restarts have been made.
bool restartDue(const exitFacts& facts, const restartPolicy& policy);

// "客户端意外退出（代码 %d），%d 秒后自动重新启动…协助码会变化。" with the
// exit code and the delay in whole seconds (rounded up).
std::string restartMessage(std::int32_t exitCode, std::chrono::milliseconds delay);

// What the window shows, read together.
struct supervisorSnapshot {
    clientstate::Phase phase = clientstate::Phase::Connecting;
    std::string code;
    std::string message;
    bool running = false;  // a client process exists or is being started
};

struct supervisorOptions {
    std::string server = defaultServerEndpoint();
    restartPolicy restart;
    // Starts one client; empty means the platform's starter (a suspended
    // process checked with verifyImage, in a kill-on-close job, on Windows).
    clientStarter starter;
};

class supervisor {
public:
    // A supervisor in phase Connecting with "正在连接服务器…" and no client;
    // `logFile` is the client's "--log-file" (clientLog of the install tree).
    supervisor(coreSet cores, std::string logFile, supervisorOptions options = {});
    // Shuts down (the client and its job's processes are ended) and waits for
    // every task of the supervisor to end.
    ~supervisor();
    supervisor(const supervisor&) = delete;
    supervisor& operator=(const supervisor&) = delete;

    // The callback told of every change (set it before the first launch).
    // Called without the supervisor's lock, from any of its threads.
    void setOnChange(std::function<void()> changed);

    // Starts a client unless one runs or is being started, or the launcher
    // is closing. `epoch` -1 is a start the user or the window asked for; 0
    // or more an automatic restart scheduled in that epoch (ignored once the
    // epoch has moved on or the user has stopped). The start itself (file
    // checks with their retries, process creation) runs on the supervisor's
    // worker thread: this returns at once, and the change callback tells of
    // the start and of its outcome.
    void launch(std::int64_t epoch);
    // The user's "重新连接": voids a pending restart; without a running
    // client, resets the restart count and starts one at once.
    void reconnect();
    // Stops for good: no start happens any more, a pending restart is void
    // and the running client's job is terminated.
    void shutdown();
    supervisorSnapshot snapshot() const;

    // The number of the current start (incremented by every successful one).
    std::uint64_t generation() const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace vantral::launcher::core
