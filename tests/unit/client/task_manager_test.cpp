#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "client/tasks/task_manager.h"
#include "test_util.h"

namespace vantral::client {
namespace {

using namespace std::chrono_literals;

const std::string kDevice = "dev_0123456789abcdef0123456789abcdef";
const std::string kHash(64, 'a');

// Records what the manager sends; can be told to fail.
class Outbox {
public:
    base::Error send(const protocol::Message& m) {
        std::lock_guard lk(mu_);
        if (failTypes_.count(m.Type)) return base::Error::New("send failed");
        sent_.push_back(m);
        cv_.notify_all();
        return {};
    }
    void failOn(const std::string& type) {
        std::lock_guard lk(mu_);
        failTypes_.insert(type);
    }
    protocol::Message waitFor(const std::string& type, const std::string& taskID) {
        std::unique_lock lk(mu_);
        protocol::Message found;
        EXPECT_TRUE(cv_.wait_for(lk, 20s, [&] {
            for (const auto& m : sent_) {
                if (m.Type == type && m.TaskID == taskID) {
                    found = m;
                    return true;
                }
            }
            return false;
        })) << "no " << type << " for " << taskID;
        return found;
    }
    std::vector<protocol::Message> all() {
        std::lock_guard lk(mu_);
        return sent_;
    }
    std::size_t count(const std::string& type) {
        std::lock_guard lk(mu_);
        std::size_t n = 0;
        for (const auto& m : sent_) n += m.Type == type ? 1 : 0;
        return n;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<protocol::Message> sent_;
    std::set<std::string> failTypes_;
};

// A runner that emits output and then waits to be released or cancelled.
class FakeRunner {
public:
    taskexec::Result operator()(const base::Context& ctx, const taskexec::Spec& spec, const taskexec::OutputFunc& out) {
        {
            std::lock_guard lk(mu_);
            ++runs_;
            commands_.push_back(spec.Command);
        }
        out({"stdout", "hello "});
        out({"stderr", "warn"});
        auto wake = ctx.doneSignal().subscribe([this] {
            std::lock_guard lk(mu_);
            cv_.notify_all();
        });
        std::unique_lock lk(mu_);
        cv_.notify_all();
        cv_.wait(lk, [&] { return released_ || ctx.done(); });
        if (ctx.done()) {
            return taskexec::Result::of(taskexec::ResultStatus::cancelled, std::nullopt, ctx.err().message());
        }
        return result;
    }
    void release() {
        std::lock_guard lk(mu_);
        released_ = true;
        cv_.notify_all();
    }
    int runs() {
        std::lock_guard lk(mu_);
        return runs_;
    }
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    int runs_ = 0;
    taskexec::Result result = taskexec::Result::of(taskexec::ResultStatus::succeeded, 0, "");  // once released
    std::vector<std::string> commands_;
};

protocol::Message request(const std::string& id, const std::string& hash = kHash) {
    protocol::Message m;
    m.Type = "task_start";
    m.TaskID = id;
    m.PayloadHash = hash;
    m.Command = "echo hi";
    m.TimeoutMS = 5000;
    m.DeviceID = kDevice;
    return m;
}

// A task's clean-up follows its last message; until then a new task is
// refused as "another task is already running". Starts once that has passed.
base::Error startWhenIdle(taskManager& m, const protocol::Message& r) {
    base::Error e;
    for (int i = 0; i < 1000; ++i) {
        e = m.Start(r);
        if (e.message() != "another task is already running") return e;
        std::this_thread::sleep_for(10ms);
    }
    return e;
}

class TaskManager : public ::testing::Test {
protected:
    std::string dir = vantral::testing::makeTempDir();
    Outbox outbox;
    std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
    std::shared_ptr<taskManager> make() {
        auto m = taskManager::newTaskManager(
            dir, kDevice, [this](const protocol::Message& msg) { return outbox.send(msg); },
            [r = runner](const base::Context& c, const taskexec::Spec& s, const taskexec::OutputFunc& f) {
                return (*r)(c, s, f);
            });
        EXPECT_TRUE(m.has_value()) << m.error().message();
        return *m;
    }
};

TEST_F(TaskManager, InvalidRequests) {
    auto m = make();
    auto mod = [](auto f) {
        protocol::Message r = request("task-1");
        f(r);
        return r;
    };
    const protocol::Message cases[] = {
        mod([](auto& r) { r.TimeoutMS = 99; }),
        mod([](auto& r) { r.TimeoutMS = 7200001; }),
        mod([](auto& r) { r.Command = " \t"; }),
        mod([](auto& r) { r.PayloadHash = std::string(63, 'a'); }),
        mod([](auto& r) { r.PayloadHash = std::string(63, 'a') + "g"; }),
        mod([](auto& r) { r.TaskID = "job-1"; }),
        mod([](auto& r) { r.DeviceID = "dev_ffffffffffffffffffffffffffffffff"; }),
        mod([](auto& r) { r.Type = "task_cancel"; }),
    };
    for (const auto& c : cases) EXPECT_EQ(m->Start(c).message(), "invalid task request");
    const auto sent = outbox.all();
    ASSERT_EQ(sent.size(), std::size(cases));
    EXPECT_EQ(sent[5].TaskID, "job-1");  // the id as received
    EXPECT_EQ(sent[0].DeviceID, kDevice);
    EXPECT_EQ(sent[0].Status, "failed");
    EXPECT_EQ(runner->runs(), 0);
    EXPECT_FALSE(m->Start(request("task-ok")));  // the boundaries themselves are valid
    runner->release();
    outbox.waitFor("task_completed", "task-ok");
}

TEST_F(TaskManager, LifecycleRepeatsConflictsAndOneAtATime) {
    auto m = make();
    ASSERT_FALSE(m->Start(request("task-a")));
    outbox.waitFor("task_output", "task-a");
    EXPECT_FALSE(m->Start(request("task-a")));  // same request while running: no answer
    EXPECT_EQ(m->Start(request("task-b")).message(), "another task is already running");
    EXPECT_EQ(m->Start(request("task-a", std::string(64, 'b'))).message(), "task id payload conflict");
    m->Cancel("task-b");  // not current: nothing happens
    runner->release();
    const protocol::Message done = outbox.waitFor("task_completed", "task-a");
    EXPECT_EQ(done.Status, "succeeded");
    ASSERT_TRUE(done.ExitCode.has_value());
    EXPECT_EQ(*done.ExitCode, 0);
    // Output: one sequence for both streams, from 1; started before any output.
    std::vector<protocol::Message> outputs;
    std::size_t startedAt = 0, firstOutputAt = 0, i = 0;
    for (const auto& s : outbox.all()) {
        if (s.Type == "task_started") startedAt = i;
        if (s.Type == "task_output") {
            if (outputs.empty()) firstOutputAt = i;
            outputs.push_back(s);
        }
        ++i;
    }
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_LT(startedAt, firstOutputAt);
    EXPECT_EQ(outputs[0].Seq, 1u);
    EXPECT_EQ(outputs[0].Stream, "stdout");
    EXPECT_EQ(outputs[0].Data, "hello ");
    EXPECT_EQ(outputs[1].Seq, 2u);
    EXPECT_EQ(outputs[1].Stream, "stderr");
    // Repeated after completion: the stored result again, not a second run.
    std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(m->Start(request("task-a")));
    EXPECT_EQ(outbox.count("task_completed"), 2u);
    EXPECT_EQ(runner->runs(), 1);
    EXPECT_EQ(m->Start(request("task-a", std::string(64, 'c'))).message(), "task id payload conflict");
}

TEST_F(TaskManager, CancelAndCloseAndRestart) {
    {
        auto m = make();
        ASSERT_FALSE(m->Start(request("task-c")));
        outbox.waitFor("task_output", "task-c");
        m->Cancel("task-c");
        EXPECT_EQ(outbox.waitFor("task_completed", "task-c").Status, "cancelled");
        ASSERT_FALSE(startWhenIdle(*m, request("task-d")));
        outbox.waitFor("task_output", "task-d");
        m->Close();  // cancels and waits
        EXPECT_EQ(outbox.waitFor("task_completed", "task-d").Status, "cancelled");
        EXPECT_EQ(m->Start(request("task-e")).message(), "task manager is closed");
    }
    // A record left unsettled by a crash comes back "unknown" at the next open.
    clientTaskRecord stale{"task-f", kHash, taskStatus::running, std::nullopt, "", {}};
    stale.UpdatedAt = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    ASSERT_FALSE(clientTaskStore(base::joinPath(dir, "tasks")).Save(stale));
    auto m = make();
    ASSERT_FALSE(m->Start(request("task-f")));
    const protocol::Message again = outbox.waitFor("task_completed", "task-f");
    EXPECT_EQ(again.Status, "unknown");
    EXPECT_EQ(again.Error, "client restarted before terminal state was confirmed");
    EXPECT_FALSE(again.ExitCode.has_value());
    EXPECT_EQ(runner->runs(), 2);  // c and d only
}

TEST_F(TaskManager, AnIDWithTheQuarantineMarkerIsAnOrdinaryTaskAfterARestart) {
    const std::string id = "task-a.json.corrupt-b";
    runner->release();
    {
        auto m = make();
        ASSERT_FALSE(m->Start(request(id)));
        EXPECT_EQ(outbox.waitFor("task_completed", id).Status, "succeeded");
    }
    auto m = make();  // the next connection opens the journal again
    ASSERT_FALSE(m->Start(request(id)));
    EXPECT_EQ(outbox.count("task_completed"), 2u);
    EXPECT_EQ(outbox.all().back().Status, "succeeded");
    EXPECT_EQ(runner->runs(), 1) << "the repeated request ran the command again";
    ASSERT_FALSE(startWhenIdle(*m, request("task-a", std::string(64, 'b'))));
    EXPECT_EQ(outbox.waitFor("task_completed", "task-a").Status, "succeeded");
    EXPECT_EQ(runner->runs(), 2);
}

// Ids that differ only in letter case would share one file on a
// case-insensitive file system: the later one is refused on every system,
// as a conflicting repeat is, and the earlier record stays as it was.
TEST_F(TaskManager, IDsThatDifferOnlyInLetterCaseConflict) {
    runner->release();
    auto m = make();
    ASSERT_FALSE(m->Start(request("task-Case.1")));
    const protocol::Message first = outbox.waitFor("task_completed", "task-Case.1");
    for (const std::string id : {"task-case.1", "task-CASE.1", "task-cASE.1"}) {
        for (const std::string& hash : {kHash, std::string(64, 'b')}) {
            EXPECT_EQ(startWhenIdle(*m, request(id, hash)).message(), "task id payload conflict") << id;
            const protocol::Message rejected = outbox.all().back();
            EXPECT_EQ(rejected.Type, "task_rejected");
            EXPECT_EQ(rejected.TaskID, id);
            EXPECT_EQ(rejected.DeviceID, kDevice);
            EXPECT_EQ(rejected.Status, "failed");
            EXPECT_EQ(rejected.Error, "task id payload conflict");
            EXPECT_FALSE(m->record(id).has_value());
        }
    }
    EXPECT_EQ(runner->runs(), 1);
    // The exact id still replays its own result, also after a restart.
    ASSERT_FALSE(m->Start(request("task-Case.1")));
    m.reset();
    auto again = make();
    ASSERT_FALSE(again->Start(request("task-Case.1")));
    EXPECT_EQ(again->Start(request("task-case.1")).message(), "task id payload conflict");
    std::size_t replays = 0;
    for (const auto& s : outbox.all()) {
        if (s.Type == "task_completed") {
            EXPECT_EQ(s.TaskID, "task-Case.1");
            EXPECT_EQ(s.Status, first.Status);
            ++replays;
        }
    }
    EXPECT_EQ(replays, 3u);
    EXPECT_EQ(runner->runs(), 1);
}

// A state whose file replaced the old one is saved even when the directory
// sync after it fails: the replies stay the same after a reconnect.
TEST_F(TaskManager, ADirectorySyncThatFailsChangesNoReply) {
    base::setSyncDirForTest([](std::string_view) { return base::Error::New("sync refused"); });
    struct restore {
        ~restore() { base::setSyncDirForTest(nullptr); }
    } restoreSync;
    runner->release();
    {
        auto m = make();
        ASSERT_FALSE(m->Start(request("task-s")));
        const protocol::Message done = outbox.waitFor("task_completed", "task-s");
        EXPECT_EQ(done.Status, "succeeded");
        EXPECT_EQ(done.Error, "");
    }
    auto m = make();
    ASSERT_FALSE(m->Start(request("task-s")));
    const auto sent = outbox.all();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().Type, "task_completed");
    EXPECT_EQ(sent.back().Status, "succeeded");
    EXPECT_EQ(runner->runs(), 1);
}

// How a run ended becomes the journal's status, stored and sent: the
// runner's start_failed (and a status text it does not know) as failed.
TEST_F(TaskManager, RunnerResultsBecomeJournalStatuses) {
    using RS = taskexec::ResultStatus;
    const struct {
        taskexec::Result result;
        taskStatus want;
        const char* text;
    } cases[] = {
        {taskexec::Result::of(RS::succeeded, 0, ""), taskStatus::succeeded, "succeeded"},
        {taskexec::Result::of(RS::failed, 3, "process failed"), taskStatus::failed, "failed"},
        {taskexec::Result::of(RS::cancelled, std::nullopt, "context canceled"), taskStatus::cancelled, "cancelled"},
        {taskexec::Result::of(RS::timedOut, 1, "context deadline exceeded"), taskStatus::timedOut, "timed_out"},
        {taskexec::Result::of(RS::startFailed, std::nullopt, "no shell"), taskStatus::failed, "failed"},
        {taskexec::Result{"exploded", std::nullopt, "odd"}, taskStatus::failed, "failed"},
    };
    runner->release();
    auto m = make();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result.Status);
        if (const auto s = c.result.status()) {
            EXPECT_EQ(journalStatusOf(*s), c.want);
        }
        {
            std::lock_guard lk(runner->mu_);
            runner->result = c.result;
        }
        const std::string id = "task-r" + std::to_string(++n);
        ASSERT_FALSE(startWhenIdle(*m, request(id)));
        const protocol::Message done = outbox.waitFor("task_completed", id);
        EXPECT_EQ(done.Status, c.text);
        EXPECT_EQ(done.ExitCode, c.result.ExitCode);
        EXPECT_EQ(done.Error, c.result.Error);
        ASSERT_TRUE(m->record(id));
        EXPECT_EQ(m->record(id)->Status, c.want);
    }
}

TEST_F(TaskManager, OutputThatCannotBeSentCancelsTheTask) {
    outbox.failOn("task_output");
    auto m = make();
    ASSERT_FALSE(m->Start(request("task-g")));
    EXPECT_EQ(outbox.waitFor("task_completed", "task-g").Status, "cancelled");
}

TEST_F(TaskManager, UnacknowledgedStartIsUnknownAndNeverRuns) {
    outbox.failOn("task_started");
    auto m = make();
    ASSERT_FALSE(m->Start(request("task-h")));
    for (int i = 0; i < 200 && (!m->record("task-h") || m->record("task-h")->Status != taskStatus::unknown); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(m->record("task-h"));
    EXPECT_EQ(m->record("task-h")->Status, taskStatus::unknown);
    EXPECT_EQ(m->record("task-h")->Error, "task start acknowledgement failed");
    EXPECT_EQ(runner->runs(), 0);
    EXPECT_EQ(outbox.count("task_completed"), 0u);
}

TEST_F(TaskManager, RejectionThatCannotBeSent) {
    outbox.failOn("task_rejected");
    auto m = make();
    EXPECT_EQ(m->Start(request("bad")).message(), "invalid task request; send rejection: send failed");
}

TEST(TaskManagerOpen, NeedsAUsableJournalAndASender) {
    const std::string dir = vantral::testing::makeTempDir();
    auto noSender = taskManager::newTaskManager(dir, kDevice, nullptr);
    ASSERT_FALSE(noSender.has_value());
    EXPECT_EQ(noSender.error().message(), "task sender is required");
    const std::string file = base::joinPath(dir, "file");
    ASSERT_TRUE(base::File::open(file, base::File::writeOnly | base::File::create, 0600).has_value());
    auto blocked = taskManager::newTaskManager(file, kDevice, [](const protocol::Message&) { return base::Error(); });
    EXPECT_FALSE(blocked.has_value());
}

}  // namespace
}  // namespace vantral::client
