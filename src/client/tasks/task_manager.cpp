#include "client/tasks/task_manager.h"

#include <thread>

#include "base/format.h"
#include "base/guard.h"
#include "base/strings.h"
#include "base/time.h"
#include "protocol/message_types.h"

namespace vantral::client {
namespace {

// The refusal of a request whose id belongs to another payload (or, in
// another letter case, to another task).
constexpr std::string_view kPayloadConflict = "task id payload conflict";

taskTime now() { return base::wallNow(); }

bool validRequest(const protocol::Message& m, const std::string& deviceID) {
    return m.Type == protocol::kTaskStart && validClientTaskID(m.TaskID) && m.PayloadHash.size() == 64 &&
           validPayloadHash(m.PayloadHash) && !base::trimSpace(m.Command).empty() &&
           m.TimeoutMS >= kMinTaskTimeoutMS && m.TimeoutMS <= kMaxTaskTimeoutMS && m.DeviceID == deviceID;
}

}  // namespace

taskStatus journalStatusOf(taskexec::ResultStatus status) {
    switch (status) {
    case taskexec::ResultStatus::succeeded: return taskStatus::succeeded;
    case taskexec::ResultStatus::failed: return taskStatus::failed;
    case taskexec::ResultStatus::cancelled: return taskStatus::cancelled;
    case taskexec::ResultStatus::timedOut: return taskStatus::timedOut;
    case taskexec::ResultStatus::startFailed: return taskStatus::failed;
    }
    return taskStatus::failed;
}

base::Result<std::shared_ptr<taskManager>> taskManager::newTaskManager(std::string_view taskDataDir,
                                                                      std::string deviceID, taskSendFunc send,
                                                                      taskRunFunc run) {
    auto opened = openClientTaskStore(taskDataDir, now());
    if (!opened) return base::fail(opened.error());
    if (!send) return base::fail(base::Error::New("task sender is required"));
    if (!run) run = [](const base::Context& c, const taskexec::Spec& s, const taskexec::OutputFunc& f) {
        return taskexec::Run(c, s, f);
    };
    return std::shared_ptr<taskManager>(
        new taskManager(std::move(deviceID), std::move(*opened), std::move(send), std::move(run)));
}

taskManager::taskManager(std::string deviceID, openedClientTaskStore opened, taskSendFunc send, taskRunFunc run)
    : deviceID_(std::move(deviceID)), store_(std::move(opened.store)), records_(std::move(opened.records)),
      send_(std::move(send)), run_(std::move(run)) {}

taskManager::~taskManager() {
    Close();
    if (worker_.joinable()) worker_.join();
}

base::Error taskManager::reject(const std::string& taskID, const std::string& reason) {
    const protocol::Message m =
        protocol::taskRejected(deviceID_, taskID, std::string(taskStatusText(taskStatus::failed)), reason);
    if (base::Error e = send_(m)) return base::Errorf("%s; send rejection: %w", reason, e);
    return base::Error::New(reason);
}

protocol::Message taskManager::completedLocked(const clientTaskRecord& r) const {
    protocol::Message m = protocol::typed(protocol::kTaskCompleted);
    m.TaskID = r.TaskID;
    m.DeviceID = deviceID_;
    m.Status = std::string(taskStatusText(r.Status));
    m.ExitCode = r.ExitCode;
    m.Error = r.Error;
    return m;
}

void taskManager::finishLocked(clientTaskRecord& r, taskStatus status, std::optional<std::int64_t> exitCode,
                               const std::string& error) {
    r.Status = status;
    r.ExitCode = exitCode;
    r.Error = error;
    r.UpdatedAt = now();
    if (store_.Save(r)) {
        r.Status = taskStatus::unknown;
        r.ExitCode.reset();
        r.Error = "persist terminal state failed";
        closed_ = true;
    }
}

base::Error taskManager::Start(const protocol::Message& req) {
    if (!validRequest(req, deviceID_)) return reject(req.TaskID, "invalid task request");
    std::unique_lock lk(mu_);
    if (closed_) {
        lk.unlock();
        return reject(req.TaskID, "task manager is closed");
    }
    const clientTaskLookup found = findClientTaskRecord(records_, req.TaskID);
    if (found.caseVariant) {
        lk.unlock();
        return reject(req.TaskID, std::string(kPayloadConflict));
    }
    if (found.exact) {
        clientTaskRecord& r = *found.exact;
        if (r.PayloadHash != req.PayloadHash) {
            lk.unlock();
            return reject(req.TaskID, std::string(kPayloadConflict));
        }
        if (settledTaskStatus(r.Status)) {
            const protocol::Message again = completedLocked(r);
            lk.unlock();
            return send_(again);
        }
        if (currentID_ == req.TaskID) return {};  // the running task reports itself
        r.Status = taskStatus::unknown;
        r.Error = "nonterminal task has no active runner";
        r.UpdatedAt = now();
        if (base::Error e = store_.Save(r)) {
            closed_ = true;
            lk.unlock();
            (void)reject(req.TaskID, "persist recovered unknown state failed");
            return base::Errorf("persist recovered unknown state: %w", e);
        }
        const protocol::Message recovered = completedLocked(r);
        lk.unlock();
        return send_(recovered);
    }
    if (!currentID_.empty()) {
        lk.unlock();
        return reject(req.TaskID, "another task is already running");
    }
    clientTaskRecord r{req.TaskID, req.PayloadHash, taskStatus::accepted, std::nullopt, "", now()};
    if (base::Error e = store_.Save(r)) {
        lk.unlock();
        (void)reject(req.TaskID, "persist task before start failed");
        return base::Errorf("persist task before start: %w", e);
    }
    records_[r.TaskID] = r;
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    base::Signal done;
    currentID_ = req.TaskID;
    cancel_ = cancel;
    done_ = done;
    // The previous task's thread has passed its clean-up (no task is current):
    // it is ending and never takes `mu_` again.
    if (worker_.joinable()) worker_.join();
    worker_ = std::thread([this, ctx = ctx, done, id = req.TaskID, req] { execute(ctx, done, id, req); });
    return {};
}

void taskManager::execute(base::Context ctx, base::Signal done, std::string taskID, protocol::Message request) {
    base::guardPanic("结构化任务", [&] { runTask(ctx, taskID, request); });
    std::lock_guard lk(mu_);
    if (done_ && *done_ == done && currentID_ == taskID) {
        currentID_.clear();
        cancel_ = nullptr;
        done_.reset();
    }
    done.raise();
}

void taskManager::runTask(const base::Context& ctx, const std::string& taskID, const protocol::Message& request) {
    auto finishCancelled = [&] {
        protocol::Message completed;
        {
            std::lock_guard lk(mu_);
            clientTaskRecord& r = records_[taskID];
            finishLocked(r, taskStatus::cancelled, std::nullopt, ctx.err().message());
            completed = completedLocked(r);
        }
        (void)send_(completed);
    };
    {
        std::unique_lock lk(mu_);
        clientTaskRecord& r = records_[taskID];
        r.Status = taskStatus::running;
        r.UpdatedAt = now();
        if (store_.Save(r)) {
            finishLocked(r, journalStatusOf(taskexec::ResultStatus::startFailed), std::nullopt,
                         "persist running state failed");
            const protocol::Message completed = completedLocked(r);
            lk.unlock();
            (void)send_(completed);
            return;
        }
    }
    if (ctx.done()) return finishCancelled();
    protocol::Message started = protocol::typed(protocol::kTaskStarted);
    started.TaskID = taskID;
    started.DeviceID = deviceID_;
    if (send_(started)) {
        std::lock_guard lk(mu_);
        clientTaskRecord& r = records_[taskID];
        r.Status = taskStatus::unknown;
        r.Error = "task start acknowledgement failed";
        r.UpdatedAt = now();
        if (store_.Save(r)) {
            r.Error += "; persist unknown state failed";
            closed_ = true;
        }
        return;
    }
    if (ctx.done()) return finishCancelled();
    std::uint64_t seq = 0;
    const taskexec::Spec spec{request.Command, std::chrono::milliseconds(request.TimeoutMS)};
    const taskexec::Result result =
        run_(ctx, spec, [&](taskexec::Output out) { forward(taskID, out, seq); });
    protocol::Message completed;
    {
        std::lock_guard lk(mu_);
        clientTaskRecord& r = records_[taskID];
        // A status text the runner does not know is a failure.
        finishLocked(r, result.status().transform(journalStatusOf).value_or(taskStatus::failed), result.ExitCode,
                     result.Error);
        completed = completedLocked(r);
    }
    (void)send_(completed);
}

void taskManager::forward(const std::string& taskID, const taskexec::Output& out, std::uint64_t& seq) {
    protocol::Message m = protocol::typed(protocol::kTaskOutput);
    {
        std::lock_guard lk(mu_);
        if (currentID_ != taskID) return;
        m.Seq = ++seq;
    }
    m.TaskID = taskID;
    m.DeviceID = deviceID_;
    m.Stream = out.Stream;
    m.Data = out.Data;
    if (send_(m)) Cancel(taskID);
}

void taskManager::Cancel(const std::string& taskID) {
    std::lock_guard lk(mu_);
    if (taskID == currentID_ && cancel_) cancel_();
}

void taskManager::Close() {
    base::CancelFunc cancel;
    std::optional<base::Signal> done;
    {
        std::lock_guard lk(mu_);
        closed_ = true;
        cancel = cancel_;
        done = done_;
    }
    if (cancel) cancel();
    if (done) done->wait();
}

std::optional<clientTaskRecord> taskManager::record(const std::string& taskID) {
    std::lock_guard lk(mu_);
    auto it = records_.find(taskID);
    if (it == records_.end()) return std::nullopt;
    return it->second;
}

}  // namespace vantral::client
