// The task process runner: runs one command text through the system's
// command interpreter as a hidden, non-interactive child process, streams its
// standard output and standard error to the caller in chunks, and reports how
// it ended. Every process the command starts is kept together (a kill-on-close
// job object on Windows, a process group on Linux) so that ending the task
// ends its whole process tree.
//
// The runner knows nothing of the protocol or the task journal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace vantral::taskexec {

// The largest chunk handed to the output callback (the copiers' read size).
inline constexpr std::size_t kOutputChunkSize = 16384;
// How long a terminated process tree gets to confirm its end.
inline constexpr std::chrono::seconds kTerminationGrace{1};

// The stream names of Output.
inline constexpr std::string_view kStdout = "stdout";
inline constexpr std::string_view kStderr = "stderr";

// How a run ended. The runner works with these values; their texts (the
// wire values of a task's status) appear only where a Result is made and
// where it is read.
enum class ResultStatus : std::uint8_t { succeeded, failed, cancelled, timedOut, startFailed };

namespace detail {
struct statusName {
    ResultStatus status;
    std::string_view text;
};
// The one table of the status texts.
inline constexpr statusName kStatusNames[] = {
    {ResultStatus::succeeded, "succeeded"},   {ResultStatus::failed, "failed"},
    {ResultStatus::cancelled, "cancelled"},   {ResultStatus::timedOut, "timed_out"},
    {ResultStatus::startFailed, "start_failed"},
};
}  // namespace detail

// The status's text ("timed_out" for timedOut ...).
constexpr std::string_view statusText(ResultStatus s) {
    for (const detail::statusName& n : detail::kStatusNames) {
        if (n.status == s) return n.text;
    }
    return {};
}

// The status a text names; nothing for any other text (exact match: the
// texts are lower case).
constexpr std::optional<ResultStatus> parseStatus(std::string_view text) {
    for (const detail::statusName& n : detail::kStatusNames) {
        if (n.text == text) return n.status;
    }
    return std::nullopt;
}

// The status texts by name.
inline constexpr std::string_view kSucceeded = statusText(ResultStatus::succeeded);
inline constexpr std::string_view kFailed = statusText(ResultStatus::failed);
inline constexpr std::string_view kCancelled = statusText(ResultStatus::cancelled);
inline constexpr std::string_view kTimedOut = statusText(ResultStatus::timedOut);
inline constexpr std::string_view kStartFailed = statusText(ResultStatus::startFailed);

// What to run.
struct Spec {
    // The command for the interpreter, inserted into its command line unchanged.
    std::string Command;
    // The time limit; 0 or less means none.
    base::Duration Timeout{0};
};

// One chunk of output.
struct Output {
    std::string Stream;  // "stdout" or "stderr"
    std::string Data;    // 1 to 16384 bytes, the receiver's own copy
};

// Receives output chunks. Never called twice at the same time; must not call
// back into the runner.
using OutputFunc = std::function<void(Output)>;

// How a run ended.
struct Result {
    std::string Status;                    // statusText of a ResultStatus
    std::optional<std::int64_t> ExitCode;  // present when the exit code was obtained
    std::string Error;                     // empty only for "succeeded"

    // A result with the status's text.
    static Result of(ResultStatus status, std::optional<std::int64_t> exitCode, std::string error) {
        return Result{std::string(statusText(status)), exitCode, std::move(error)};
    }
    // The status Status names (nothing for a text that names none).
    std::optional<ResultStatus> status() const { return parseStatus(Status); }

    bool operator==(const Result&) const = default;
};

// What waiting for the process gave.
struct waitResult {
    std::int64_t exitCode = 0;  // the 32-bit unsigned exit code as a non-negative number
    bool hasExit = false;
    base::Error err;
};

// The read end of one of the child's output pipes.
class outputStream {
public:
    virtual ~outputStream() = default;
    // Reads up to `n` bytes; 0 only at the end of the stream.
    virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
    // Closes the stream. A Read pending on another thread ends with an error.
    // Safe to call more than once and from any thread.
    virtual base::Error Close() = 0;
};

// A started process. Terminate, Abort and Close may each be called more than
// once and from any thread; a handle already released is skipped.
class runningProcess {
public:
    virtual ~runningProcess() = default;
    // Forced shutdown: releases the job (which kills every process still in
    // it) and closes both output streams, so that pending reads end. Never
    // fails.
    virtual base::Error Abort() = 0;
    // Releases the job and process handles; a Wait pending on another thread
    // returns. Never fails.
    virtual base::Error Close() = 0;
    virtual outputStream& Stderr() = 0;
    virtual outputStream& Stdout() = 0;
    // Orderly end of the whole process tree.
    virtual base::Error Terminate() = 0;
    // Blocks until the process ends (or until Close); once it has ended the
    // job is released, which kills whatever the command left running.
    virtual waitResult Wait() = 0;
};

// Starts the command text; the runner's seam for other process facilities.
using processStarter = std::function<base::Result<std::unique_ptr<runningProcess>>(const std::string& command)>;

// Runs the command with the platform's starter. `ctx` carries cancellation
// (pass base::Context::background() for none); `onOutput` may be empty, and
// the output is then read and discarded.
Result Run(const base::Context& ctx, const Spec& task, const OutputFunc& onOutput = nullptr);

// The same with any starter.
Result runWithStarter(const base::Context& ctx, const Spec& task, const OutputFunc& onOutput,
                      const processStarter& start);

// The platform's starter. Windows: %COMSPEC% (else %SystemRoot%\System32\cmd.exe)
// "/d /s /c \"<command>\"", NUL standard input, suspended start inside a
// kill-on-close job. Linux: /bin/sh -c <command>, /dev/null standard input,
// in a process group of its own.
base::Result<std::unique_ptr<runningProcess>> startPlatformProcess(const std::string& command);

}  // namespace vantral::taskexec
