// Structured tasks of one connection: validation, the journal's verdict on
// repeats and conflicts, one task at a time, every state saved before it is
// announced, output forwarded in numbered chunks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "client/tasks/task_journal.h"
#include "protocol/message.h"
#include "taskexec/taskexec.h"

namespace vantral::client {

inline constexpr std::int64_t kMinTaskTimeoutMS = 100;
inline constexpr std::int64_t kMaxTaskTimeoutMS = 7200000;

// The journal's status for how a run ended. The runner's startFailed is
// stored as failed: a task that could not start has failed.
taskStatus journalStatusOf(taskexec::ResultStatus status);

using taskSendFunc = std::function<base::Error(const protocol::Message&)>;
using taskRunFunc =
    std::function<taskexec::Result(const base::Context&, const taskexec::Spec&, const taskexec::OutputFunc&)>;

class taskManager : public std::enable_shared_from_this<taskManager> {
public:
    // Opens the journal; `run` empty means the platform runner.
    static base::Result<std::shared_ptr<taskManager>> newTaskManager(std::string_view taskDataDir,
                                                                    std::string deviceID, taskSendFunc send,
                                                                    taskRunFunc run = nullptr);
    ~taskManager();

    base::Error Start(const protocol::Message& request);
    void Cancel(const std::string& taskID);
    // Refuses further tasks, cancels the current one and waits for it.
    void Close();

    // The journal's record of a task (for tests and diagnostics).
    std::optional<clientTaskRecord> record(const std::string& taskID);

private:
    taskManager(std::string deviceID, openedClientTaskStore opened, taskSendFunc send, taskRunFunc run);
    base::Error reject(const std::string& taskID, const std::string& reason);
    void finishLocked(clientTaskRecord& record, taskStatus status, std::optional<std::int64_t> exitCode,
                      const std::string& error);
    protocol::Message completedLocked(const clientTaskRecord& record) const;
    void execute(base::Context ctx, base::Signal done, std::string taskID, protocol::Message request);
    void runTask(const base::Context& ctx, const std::string& taskID, const protocol::Message& request);
    void forward(const std::string& taskID, const taskexec::Output& out, std::uint64_t& seq);

    std::mutex mu_;
    const std::string deviceID_;
    clientTaskStore store_;
    std::map<std::string, clientTaskRecord> records_;
    taskSendFunc send_;
    taskRunFunc run_;
    std::string currentID_;
    base::CancelFunc cancel_;
    std::optional<base::Signal> done_;
    bool closed_ = false;
    std::thread worker_;  // the current (or last) task's thread
};

}  // namespace vantral::client
