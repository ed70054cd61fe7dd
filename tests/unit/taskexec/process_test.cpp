// The runner with real processes: /bin/sh on Linux, cmd.exe on Windows (under
// Wine in the tests). task_child, built beside this test, stands in for
// programs with exact output.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "taskexec/taskexec.h"
#include "unit/taskexec/result_print.h"
#include "test_util.h"

#ifdef _WIN32
#include <windows.h>

#include "base/utf.h"
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#endif

namespace vantral::taskexec {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous upper bound that only keeps a broken run from hanging the suite.
constexpr auto kHang = 30s;

#ifdef _WIN32
constexpr std::int64_t kKilledExit = 1;  // TerminateJobObject(job, 1)
#else
constexpr std::int64_t kKilledExit = 128 + SIGKILL;
#endif

std::string testDir() {
#ifdef _WIN32
    wchar_t buf[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return base::dirName(base::narrow(std::wstring_view(buf, n)));
#else
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return base::dirName(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0));
#endif
}

// The helper program's path, quoted for the interpreter.
std::string child(const std::string& args) {
    return "\"" + base::joinPath(testDir(), TASK_CHILD_NAME) + "\" " + args;
}

std::string lines(int n) {
    std::string out;
    char buf[32];
    for (int i = 1; i <= n; ++i) {
        std::snprintf(buf, sizeof buf, "%08d\n", i);
        out += buf;
    }
    return out;
}

// Collects the output of a run.
struct collector {
    std::mutex mu;
    std::map<std::string, std::string> text;
    std::map<std::string, int> chunks;
    std::size_t largest = 0;

    OutputFunc func() {
        return [this](Output o) {
            std::lock_guard lk(mu);
            largest = std::max(largest, o.Data.size());
            ++chunks[o.Stream];
            text[o.Stream] += o.Data;
        };
    }
    std::string out() {
        std::lock_guard lk(mu);
        return text["stdout"];
    }
    std::string err() {
        std::lock_guard lk(mu);
        return text["stderr"];
    }
};

struct timedRun {
    Result result;
    Clock::duration elapsed;
};

timedRun run(const std::string& command, base::Duration timeout, collector* out = nullptr,
             const base::Context& ctx = base::Context::background()) {
    const auto t0 = Clock::now();
    Result r = taskexec::Run(ctx, Spec{command, timeout}, out ? out->func() : OutputFunc());
    return {r, Clock::now() - t0};
}

// The first number after `key` in `text`, or -1.
long numberAfter(const std::string& text, const std::string& key) {
    const std::size_t at = text.find(key);
    if (at == std::string::npos) return -1;
    return std::atol(text.c_str() + at + key.size());
}

TEST(Process, ExitCodes) {
    const struct {
        std::string command;
        Result want;
    } cases[] = {
        {"exit 0", {"succeeded", 0, ""}},
        {"exit 3", {"failed", 3, "process failed"}},
#ifdef _WIN32
        {child("exit -1"), {"failed", 4294967295, "process failed"}},
#else
        {child("exit -1"), {"failed", 255, "process failed"}},
        {"kill -TERM $$", {"failed", 128 + SIGTERM, "process failed"}},
#endif
        {child("exit 7"), {"failed", 7, "process failed"}},
        {child("lines 3 exit 0"), {"succeeded", 0, ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.command, 0s).result, c.want) << c.command;
}

TEST(Process, StandardOutputAndErrorAreBothDelivered) {
    collector out;
#ifdef _WIN32
    const std::string command = "echo out& echo err 1>&2";
#else
    const std::string command = "printf out; printf err >&2";
#endif
    EXPECT_EQ(run(command, 10s, &out).result, (Result{"succeeded", 0, ""}));
#ifdef _WIN32
    // cmd.exe adds line ends (and a blank before a redirection).
    EXPECT_EQ(out.out().find("out"), 0u) << out.out();
    EXPECT_EQ(out.out().find("err"), std::string::npos) << out.out();
    EXPECT_EQ(out.err().find("err"), 0u) << out.err();
    EXPECT_EQ(out.err().find("out"), std::string::npos) << out.err();
#else
    EXPECT_EQ(out.out(), "out");
    EXPECT_EQ(out.err(), "err");
#endif
}

TEST(Process, LargeBurstsArriveCompleteAndInOrder) {
    collector out;
    EXPECT_EQ(run(child("lines 20000 errlines 5000"), 60s, &out).result, (Result{"succeeded", 0, ""}));
    EXPECT_TRUE(out.out() == lines(20000)) << "stdout differs, " << out.out().size() << " bytes";
    EXPECT_TRUE(out.err() == lines(5000)) << "stderr differs, " << out.err().size() << " bytes";
    EXPECT_LE(out.largest, kOutputChunkSize);
    EXPECT_GE(out.chunks["stdout"], 11);  // 180000 bytes in chunks of at most 16384
}

TEST(Process, TimeLimitEndsTheTree) {
    const auto r = run(child("sleep 60000"), 500ms);
    EXPECT_EQ(r.result, (Result{"timed_out", kKilledExit, "context deadline exceeded"}));
    EXPECT_GE(r.elapsed, 500ms);
    EXPECT_LT(r.elapsed, kHang);
}

TEST(Process, CancelEndsTheTree) {
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    // Cancelled from the output callback once the command has shown it runs.
    const OutputFunc onOutput = [cancel = cancel](Output o) {
        if (o.Data.find("pid") != std::string::npos) cancel();
    };
    const auto t0 = Clock::now();
    const Result r = taskexec::Run(ctx, Spec{child("pid sleep 60000"), 0s}, onOutput);
    EXPECT_EQ(r, (Result{"cancelled", kKilledExit, "context canceled"}));
    EXPECT_LT(Clock::now() - t0, kHang);
}

TEST(Process, StandardInputIsAtEnd) {
    const struct {
        std::string command;
        std::string want;
        bool exitZero;  // cmd.exe passes on find's exit code
    } cases[] = {
        {child("stdin"), "stdin bytes: 0\n", true},
#ifdef _WIN32
        {"find \"x\" & echo done", "done\r\n", false},
#else
        {"cat; echo cat=$?", "cat=0\n", true},
        {"read x; echo read=$?", "read=1\n", true},
#endif
    };
    for (const auto& c : cases) {
        collector out;
        const auto r = run(c.command, 20s, &out);
        if (c.exitZero) {
            EXPECT_EQ(r.result, (Result{"succeeded", 0, ""})) << c.command;
        } else {
            EXPECT_NE(r.result.Status, "timed_out") << c.command;
        }
        EXPECT_EQ(out.out(), c.want) << c.command;
    }
}

TEST(Process, StartFailures) {
#ifdef _WIN32
    const std::string nulText = "invalid argument";
#else
    const std::string nulText = "command contains a NUL character";
#endif
    EXPECT_EQ(run(std::string("echo a\0b", 8), 0s).result, (Result{"start_failed", std::nullopt, nulText}));
#ifdef _WIN32
    const std::string saved = base::getEnv("COMSPEC");
    vantral::testing::setEnv("COMSPEC", "C:\\no\\such\\dir\\cmd.exe");
    const Result r = run("exit 0", 0s).result;
    vantral::testing::setEnv("COMSPEC", saved);
    EXPECT_EQ(r.Status, "start_failed");
    EXPECT_FALSE(r.ExitCode.has_value());
    EXPECT_EQ(r.Error.rfind("create suspended process: ", 0), 0u) << r.Error;
    // Without COMSPEC the interpreter is found under SystemRoot.
    vantral::testing::setEnv("COMSPEC", "");
    const Result fallback = run("exit 4", 0s).result;
    vantral::testing::setEnv("COMSPEC", saved);
    EXPECT_EQ(fallback, (Result{"failed", 4, "process failed"}));
#endif
}

#ifdef _WIN32

bool processGone(long pid, std::chrono::milliseconds within) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return true;
    const bool ended = WaitForSingleObject(h, static_cast<DWORD>(within.count())) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
}

TEST(Process, RunsInsideAJob) {
    collector out;
    EXPECT_EQ(run(child("injob"), 20s, &out).result, (Result{"succeeded", 0, ""}));
    EXPECT_EQ(out.out(), "in job: yes\n");
}

TEST(Process, OnlyTheThreeStandardHandlesAreInherited) {
    // An inheritable pipe end of ours must not reach the command: once we
    // close our copy, the pipe is broken although the command still runs.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    ASSERT_TRUE(CreatePipe(&r, &w, &sa, 0));
    auto p = startPlatformProcess(child("sleep 60000"));
    ASSERT_TRUE(p) << p.error().message();
    CloseHandle(w);
    DWORD avail = 0;
    const BOOL peeked = PeekNamedPipe(r, nullptr, 0, nullptr, &avail, nullptr);
    const DWORD err = GetLastError();
    CloseHandle(r);
    EXPECT_FALSE(peeked) << "the command holds a copy of the write end";
    if (!peeked) {
        EXPECT_EQ(err, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    }
    EXPECT_FALSE((*p)->Terminate());
    EXPECT_TRUE((*p)->Wait().hasExit);
}

TEST(Process, BackgroundChildIsKilledWhenTheCommandEnds) {
    // The spawned copy keeps the output pipes open and would run a minute.
    collector out;
    const auto r = run(child("spawn sleep 60000"), 0s, &out);
    EXPECT_EQ(r.result, (Result{"succeeded", 0, ""}));
    EXPECT_LT(r.elapsed, kHang);
    const long pid = numberAfter(out.out(), "spawned ");
    ASSERT_GT(pid, 0) << out.out();
    EXPECT_TRUE(processGone(pid, 10s));
}

#else

// The processes of a process group that have not ended (zombies excluded).
std::vector<long> liveMembers(long group) {
    std::vector<long> found;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return found;
    while (dirent* e = ::readdir(d)) {
        const long pid = std::atol(e->d_name);
        if (pid <= 0) continue;
        std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        long ppid = 0, pgrp = 0;
        rest >> state >> ppid >> pgrp;
        if (pgrp == group && state != 'Z' && state != 'X') found.push_back(pid);
    }
    ::closedir(d);
    return found;
}

bool groupGone(long group, std::chrono::milliseconds within) {
    const auto end = Clock::now() + within;
    while (!liveMembers(group).empty()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(Process, RunsInItsOwnProcessGroup) {
    collector out;
    EXPECT_EQ(run("echo pgid $(cut -d' ' -f5 /proc/$$/stat) pid $$", 20s, &out).result, (Result{"succeeded", 0, ""}));
    const long pgid = numberAfter(out.out(), "pgid "), pid = numberAfter(out.out(), " pid ");
    EXPECT_GT(pid, 0) << out.out();
    EXPECT_EQ(pgid, pid) << out.out();
    EXPECT_NE(pgid, static_cast<long>(::getpgrp()));
}

TEST(Process, BackgroundChildIsKilledWhenTheCommandEnds) {
    // Both background jobs keep a copy of standard output.
    collector out;
    const auto r = run("sleep 60 & (sleep 60; echo late) & echo group $$", 0s, &out);
    EXPECT_EQ(r.result, (Result{"succeeded", 0, ""}));
    EXPECT_LT(r.elapsed, kHang);
    const long group = numberAfter(out.out(), "group ");
    ASSERT_GT(group, 0) << out.out();
    EXPECT_EQ(out.out().find("late"), std::string::npos);
    EXPECT_TRUE(groupGone(group, 5s));
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
    collector out;
    const auto r = run("sleep 60 & echo group $$; wait", 300ms, &out);
    EXPECT_EQ(r.result, (Result{"timed_out", kKilledExit, "context deadline exceeded"}));
    const long group = numberAfter(out.out(), "group ");
    ASSERT_GT(group, 0) << out.out();
    EXPECT_TRUE(groupGone(group, 5s));
}

// A client killed outright closes nothing: the task groups it left are
// ended by its guard process. The "client" here is a forked copy of this
// test that starts a task and waits to be killed.
TEST(Process, TheGroupsOfAClientKilledOutrightEnd) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t client = ::fork();
    ASSERT_GE(client, 0);
    if (client == 0) {
        ::close(report[0]);
        auto p = startPlatformProcess("echo $$; exec sleep 600");
        if (!p) ::_exit(1);
        char buf[32] = {};
        auto n = (*p)->Stdout().Read(buf, sizeof buf - 1);
        if (!n || *n == 0) ::_exit(2);
        (void)!::write(report[1], buf, *n);
        for (;;) ::pause();
    }
    ::close(report[1]);
    char buf[32] = {};
    const ssize_t n = ::read(report[0], buf, sizeof buf - 1);
    ::close(report[0]);
    const long group = n > 0 ? std::strtol(buf, nullptr, 10) : 0;
    ::kill(client, SIGKILL);
    ::waitpid(client, nullptr, 0);
    ASSERT_GT(group, 0) << "the client's task never reported";
    EXPECT_TRUE(groupGone(group, 30s)) << "task group " << group << " outlived its client";
    if (!liveMembers(group).empty()) ::kill(-group, SIGKILL);
}

TEST(Process, OnlyStandardDescriptorsAreInherited) {
    // A descriptor opened without close-on-exec must not reach the command.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    collector out;
    EXPECT_EQ(run("ls /proc/$$/fd", 20s, &out).result, (Result{"succeeded", 0, ""}));
    ::close(leaked);
    EXPECT_EQ(out.out(), "0\n1\n2\n");
}

#endif

// The platform process directly: the seams the runner relies on.
TEST(PlatformProcess, CloseOfAStreamEndsAPendingRead) {
    auto p = startPlatformProcess(child("sleep 60000"));
    ASSERT_TRUE(p) << p.error().message();
    runningProcess& proc = **p;
    base::Signal readReturned;
    bool readFailed = false;
    std::jthread reader([&] {
        char buf[64];
        readFailed = !proc.Stdout().Read(buf, sizeof buf).has_value();
        readReturned.raise();
    });
    std::this_thread::sleep_for(200ms);  // let the read block
    EXPECT_FALSE(proc.Stdout().Close());
    EXPECT_TRUE(readReturned.waitFor(kHang));
    EXPECT_TRUE(readFailed);
    EXPECT_FALSE(proc.Terminate());
    const waitResult wr = proc.Wait();
    EXPECT_FALSE(wr.err) << wr.err.message();
    EXPECT_TRUE(wr.hasExit);
    EXPECT_EQ(wr.exitCode, kKilledExit);
    // Everything may be released twice.
    EXPECT_FALSE(proc.Terminate());
    EXPECT_FALSE(proc.Abort());
    EXPECT_FALSE(proc.Close());
    EXPECT_FALSE(proc.Close());
    const waitResult again = proc.Wait();
    EXPECT_EQ(again.err.message(), "process handle is closed");
}

TEST(PlatformProcess, CloseReleasesAPendingWait) {
    auto p = startPlatformProcess(child("sleep 60000"));
    ASSERT_TRUE(p) << p.error().message();
    runningProcess& proc = **p;
    base::Signal waited;
    std::jthread waiter([&] {
        (void)proc.Wait();
        waited.raise();
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(proc.Close());
    EXPECT_TRUE(waited.waitFor(kHang));
}

}  // namespace
}  // namespace vantral::taskexec
