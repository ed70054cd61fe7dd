// The task journal: record files, validation, atomic saves, and what opening
// makes of a directory left by an earlier run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "client/tasks/task_journal.h"
#include "test_util.h"

#ifdef _WIN32
#include <windows.h>

#include "base/utf.h"
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#endif

namespace vantral::client {

// Records print as their file text in failure messages.
void PrintTo(const clientTaskRecord& r, std::ostream* os) { *os << encodeClientTaskRecord(r); }

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Mixes lower- and upper-case hex digits, so that validation and round trips are exercised in both
// letter cases.
const std::string kHash = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
// A second valid 64-digit hash, distinct from kHash.
const std::string kOtherHash(64, 'e');

// 2026-03-02 08:30:00 UTC.
const taskTime kNow = taskTime{sys_days{2026y / 3 / 2} + 8h + 30min};
// kNow in the compact form that quarantine appends after ".corrupt-", as the expected names in
// OpenReadsRecoversAndQuarantines show.
const std::string kStamp = "20260302T083000";

// The fixed UpdatedAt carries milliseconds, so a round trip must keep the fraction. It is also
// earlier than kNow, so a recovery that restamps a record to kNow shows up in comparisons.
clientTaskRecord record(std::string id, taskStatus status, std::optional<std::int64_t> exitCode = std::nullopt,
                        std::string error = "") {
    return clientTaskRecord{std::move(id), kHash, status, exitCode, std::move(error),
                            taskTime{sys_days{2026y / 1 / 15} + 10h + 5min + 7s + 250ms}};
}

// The record that opening reports for a task whose file could not be read or was quarantined: an
// empty hash, unknown status, no exit code, this error text, and the open time.
clientTaskRecord unreadable(const std::string& id) {
    return clientTaskRecord{id, "", taskStatus::unknown, std::nullopt, "task journal record is unreadable", kNow};
}

// Collects the process log while it lives.
class logCapture {
public:
    // Routes all process log output to this capture until destruction, when the stderr sink is
    // restored. Nested captures would therefore restore stderr early, so only one should be live
    // at a time.
    logCapture() : sink_(std::make_shared<sink>()) { base::setLogSink(sink_); }
    ~logCapture() { base::setLogSink(base::stderrLogSink()); }
    // The messages, without their time stamps and line ends.
    std::vector<std::string> lines() {
        // Locked because log lines may be written from other threads while a test reads them.
        std::lock_guard lk(sink_->mu);
        return sink_->lines;
    }

private:
    struct sink : base::LogSink {
        std::mutex mu;
        std::vector<std::string> lines;
        // Drops a leading time stamp by the length of a freshly made one, which assumes every
        // stamp has that length. It then drops trailing line ends and always reports success.
        base::Error writeLine(std::string_view line) override {
            std::string s(line);
            const std::size_t stampLength = base::logTimestamp().size();
            // A line shorter than a stamp is kept whole.
            if (s.size() >= stampLength) s.erase(0, stampLength);
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
            std::lock_guard lk(mu);
            lines.push_back(std::move(s));
            return {};
        }
    };
    std::shared_ptr<sink> sink_;
};

// Each test gets a fresh temporary root. The journal lives in root/tasks, which is the directory
// openClientTaskStore(root, ...) uses, as OpenCreatesTheDirectory checks.
class Journal : public ::testing::Test {
protected:
    std::string root = vantral::testing::makeTempDir("vantral-journal");
    std::string dir = base::joinPath(root, "tasks");

    void TearDown() override {
        std::error_code ec;
        // Errors are taken into an error_code and ignored, so cleanup can never fail a test.
        std::filesystem::remove_all(std::filesystem::path(root), ec);
    }

    // Plants a file the store never wrote, creating the journal directory with mode 0700 and the
    // file with 0600, and truncating any old content. A fatal assertion here ends only this
    // helper, not the calling test.
    void put(const std::string& name, const std::string& content) {
        (void)base::mkdirAll(dir, 0700);
        auto f = base::File::open(base::joinPath(dir, name),
                                  base::File::writeOnly | base::File::create | base::File::truncate, 0600);
        ASSERT_TRUE(f) << f.error().message();
        ASSERT_FALSE(f->write(content));
    }
    std::string content(const std::string& name) {
        auto r = base::readFile(base::joinPath(dir, name));
        // On failure, returns the error message in angle brackets, so a content comparison fails
        // with the reason instead of crashing.
        return r ? *r : "<" + r.error().message() + ">";
    }
    // The names in the journal directory, sorted.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        // With the error_code overload, a missing directory yields an empty list rather than an
        // exception.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(dir), ec))
            out.push_back(e.path().filename().string());
        // Sorted so that comparisons do not depend on the order in which the directory is listed.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Opens the journal at kNow. On failure it records a nonfatal failure and returns a
    // default-constructed store, so the test goes on and reports later errors too.
    clientTaskStore store() {
        auto opened = openClientTaskStore(root, kNow);
        EXPECT_TRUE(opened) << opened.error().message();
        return opened ? opened->store : clientTaskStore();
    }
};

// A valid id is "task-" followed by 1 to 120 ASCII letters, digits, '.', '_' or '-'. The prefix is
// case-sensitive, and whitespace, path separators, non-ASCII bytes and NUL are all rejected. An id
// may itself end in ".json".
TEST(TaskJournalForms, TaskIDs) {
    const struct {
        std::string id;
        bool valid;
    } cases[] = {
        {"task-a", true},
        {"task-Az09._-", true},
        {"task-" + std::string(120, 'x'), true},
        {"task-" + std::string(121, 'x'), false},
        {"task-", false},
        {"", false},
        {"Task-a", false},
        {"xtask-a", false},
        {"task-a\n", false},
        {"task-a b", false},
        {"task-a/b", false},
        {"task-a\\b", false},
        {"task-\xc3\xa9", false},
        {std::string("task-a\0b", 8), false},
        {"task-abc.json", true},
    };
    // Quoted so that control bytes and NUL in an id are visible in failure messages.
    for (const auto& c : cases) EXPECT_EQ(validClientTaskID(c.id), c.valid) << base::quote(c.id);
}

// A payload hash is exactly 64 hex digits in either letter case; anything shorter, longer or
// non-hex is rejected.
TEST(TaskJournalForms, PayloadHashes) {
    const struct {
        std::string hash;
        bool valid;
    } cases[] = {
        {std::string(64, 'a'), true},
        {std::string(64, 'F'), true},
        {kHash, true},
        {std::string(63, 'a'), false},
        {std::string(65, 'a'), false},
        {std::string(63, 'a') + "g", false},
        {std::string(63, 'a') + " ", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(validPayloadHash(c.hash), c.valid) << c.hash;
}

// Every status round trips through its text. Parsing is exact, case-sensitive and untrimmed, and
// only accepted and running count as unsettled; unknown counts as settled.
TEST(TaskJournalForms, Statuses) {
    const struct {
        taskStatus status;
        std::string text;
        bool settled;
    } cases[] = {
        {taskStatus::accepted, "accepted", false},   {taskStatus::running, "running", false},
        {taskStatus::succeeded, "succeeded", true},  {taskStatus::failed, "failed", true},
        {taskStatus::cancelled, "cancelled", true},  {taskStatus::timedOut, "timed_out", true},
        {taskStatus::unknown, "unknown", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(taskStatusText(c.status), c.text);
        EXPECT_EQ(parseTaskStatus(c.text), c.status) << c.text;
        EXPECT_EQ(settledTaskStatus(c.status), c.settled) << c.text;
    }
    // Texts the journal does not recognize parse to nullopt, including "start_failed", the empty
    // text, and near misses in case or spacing.
    for (const char* text : {"start_failed", "", "Succeeded", "timedOut", "timed_out "}) {
        EXPECT_EQ(parseTaskStatus(text), std::nullopt) << text;
    }
}

#ifndef _WIN32
using vantral::testing::timeZone;

TEST(TaskJournalFile, ExactText) {
    // The expected time ends in "Z", so the encoding must not depend on the machine's local zone;
    // the test runs with the zone set to "UTC0".
    timeZone tz("UTC0");
    clientTaskRecord r = record("task-1", taskStatus::failed, 0, "a<b>&c \"q\"\n");
    r.UpdatedAt = kNow + 500ms;
    EXPECT_EQ(encodeClientTaskRecord(r),
              "{\"taskId\":\"task-1\",\"payloadHash\":\"" + kHash +
                  "\",\"status\":\"failed\",\"exitCode\":0,\"error\":\"a\\u003cb\\u003e\\u0026c \\\"q\\\"\\n\","
                  "\"updatedAt\":\"2026-03-02T08:30:00.5Z\"}\n");
    // With no exit code and an empty error, both keys are left out of the file rather than written
    // as null or "".
    r.ExitCode.reset();
    r.Error.clear();
    EXPECT_EQ(encodeClientTaskRecord(r), "{\"taskId\":\"task-1\",\"payloadHash\":\"" + kHash +
                                             "\",\"status\":\"failed\",\"updatedAt\":\"2026-03-02T08:30:00.5Z\"}\n");
}
#endif

TEST(TaskJournalFile, Decoding) {
    const std::string head = "{\"taskId\":\"task-1\",\"payloadHash\":\"" + kHash + "\",";
    const taskTime at = taskTime{sys_days{2026y / 3 / 2} + 8h + 30min};
    clientTaskRecord full{"task-1", kHash, taskStatus::failed, -1, "x<y", at};
    clientTaskRecord noExit = full;
    noExit.ExitCode.reset();
    // A status text the journal does not know, or none, reads as accepted.
    clientTaskRecord unsettled = full;
    unsettled.Status = taskStatus::accepted;
    // Decoding accepts keys in any letter case, ignores unknown keys, and lets the last repeated
    // key win. An exit code must be a JSON integer that fits int64: 9223372036854775808 is one
    // past the int64 maximum and is rejected. Malformed or trailing data fails the whole record.
    const struct {
        const char* name;
        std::string text;
        std::optional<clientTaskRecord> want;
    } cases[] = {
        {"all keys", head + R"("status":"failed","exitCode":-1,"error":"x\u003cy","updatedAt":"2026-03-02T08:30:00Z"})",
         full},
        {"unknown keys ignored",
         head + R"("extra":{"a":[1,2]},"status":"failed","exitCode":-1,"error":"x<y","updatedAt":"2026-03-02T08:30:00Z","more":null})",
         full},
        {"keys in any letter case",
         head + R"("STATUS":"failed","ExitCode":-1,"Error":"x<y","updatedat":"2026-03-02T08:30:00Z"})", full},
        {"null exit code", head + R"("status":"failed","exitCode":null,"error":"x<y","updatedAt":"2026-03-02T08:30:00Z"})",
         noExit},
        {"the last of repeated keys",
         head + R"("status":"running","status":"failed","exitCode":-1,"error":"x<y","updatedAt":"2026-03-02T08:30:00Z"})",
         full},
        {"white space", " \n" + head + R"( "status" : "failed" , "exitCode":-1,"error":"x<y","updatedAt":"2026-03-02T08:30:00Z" })" + "\n\n",
         full},
        {"timed out", head + R"("status":"timed_out","exitCode":-1,"error":"x<y","updatedAt":"2026-03-02T08:30:00Z"})",
         clientTaskRecord{"task-1", kHash, taskStatus::timedOut, -1, "x<y", at}},
        {"status not known", head + R"("status":"paused","exitCode":-1,"error":"x<y","updatedAt":"2026-03-02T08:30:00Z"})",
         unsettled},
        {"status in another letter case",
         head + R"("status":"FAILED","exitCode":-1,"error":"x<y","updatedAt":"2026-03-02T08:30:00Z"})", unsettled},
        {"null status", head + R"("status":null,"exitCode":-1,"error":"x<y","updatedAt":"2026-03-02T08:30:00Z"})",
         unsettled},
        {"no status", head + R"("exitCode":-1,"error":"x<y","updatedAt":"2026-03-02T08:30:00Z"})", unsettled},
        {"not JSON", "garbage", std::nullopt},
        {"empty file", "", std::nullopt},
        {"cut short", head, std::nullopt},
        {"trailing data", head + R"("status":"failed"}{})", std::nullopt},
        {"exit code as text", head + R"("status":"failed","exitCode":"1"})", std::nullopt},
        {"fractional exit code", head + R"("status":"failed","exitCode":1.5})", std::nullopt},
        {"exit code too large", head + R"("status":"failed","exitCode":9223372036854775808})", std::nullopt},
        {"status as number", head + R"("status":3})", std::nullopt},
        {"bad time", head + R"("status":"failed","updatedAt":"yesterday"})", std::nullopt},
        {"time as number", head + R"("status":"failed","updatedAt":0})", std::nullopt},
        {"an array", "[]", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = decodeClientTaskRecord(c.text);
        // The first check compares only success against failure. On a failed decode, the error
        // message is added to explain the mismatch.
        EXPECT_EQ(got.has_value(), c.want.has_value()) << c.name << (got ? "" : ": " + got.error().message());
        if (got && c.want) {
            EXPECT_EQ(*got, *c.want) << c.name;
        }
    }
}

// The cases cover an exit code of 4294967295, control bytes and UTF-8 in the error, a nanosecond
// time, the zero time, and unknown status. Each is checked through the read-back record, the raw
// file text, and the encoder.
TEST_F(Journal, EveryFieldRoundTrips) {
    clientTaskStore s = store();
    const std::vector<clientTaskRecord> records = {
        record("task-a", taskStatus::accepted),
        record("task-b", taskStatus::succeeded, 0),
        record("task-c", taskStatus::failed, 4294967295, "process failed"),
        record("task-d", taskStatus::timedOut, -2, "context deadline exceeded; \"quoted\" <tag> & \\ \t\x01 \xe4\xbd\xa0\xe5\xa5\xbd"),
        record("task-e.json", taskStatus::unknown, std::nullopt, "x"),
        clientTaskRecord{"task-f", kHash, taskStatus::cancelled, 1, "context canceled", kNow + 123456789ns},
        clientTaskRecord{"task-g", kOtherHash, taskStatus::running, std::nullopt, "", taskTime{}},
    };
    for (const auto& r : records) {
        ASSERT_FALSE(s.Save(r)) << r.TaskID;
        // Reads by directory and file name; the file name is always the id plus ".json".
        auto back = readClientTaskRecord(dir, r.TaskID + ".json");
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, r) << r.TaskID;
        const std::string text = content(r.TaskID + ".json");
        EXPECT_EQ(text.back(), '\n');
        // The encoder escapes these three characters, so none may appear raw in a saved file.
        EXPECT_EQ(text.find_first_of("<>&"), std::string::npos) << text;
        EXPECT_EQ(text, encodeClientTaskRecord(r));
    }
    // The id "task-e.json" gets ".json" appended once more. The list also shows that no temporary
    // file outlives a save.
    EXPECT_EQ(names(), (std::vector<std::string>{"task-a.json", "task-b.json", "task-c.json", "task-d.json",
                                                 "task-e.json.json", "task-f.json", "task-g.json"}));
}

// Each bad id or hash is refused before anything touches the disk. The error is
// errInvalidClientTaskRecord, with a fixed message that does not include the id.
TEST_F(Journal, InvalidRecordsAreNotWritten) {
    clientTaskStore s = store();
    auto bad = [](std::string id, std::string hash) {
        clientTaskRecord r = record(std::move(id), taskStatus::accepted);
        r.PayloadHash = std::move(hash);
        return r;
    };
    const clientTaskRecord cases[] = {
        bad("task-", kHash),
        bad("task-" + std::string(121, 'x'), kHash),
        bad("task-a/../b", kHash),
        bad("other-1", kHash),
        bad("task-1", std::string(63, 'a')),
        bad("task-1", std::string(65, 'a')),
        bad("task-1", std::string(63, 'a') + "z"),
        bad("task-1", ""),
    };
    for (const auto& r : cases) {
        const base::Error e = s.Save(r);
        EXPECT_TRUE(e.is(errInvalidClientTaskRecord())) << r.TaskID << " " << e.message();
        EXPECT_EQ(e.message(), "invalid client task record");
    }
    // store() has already created the directory, so an empty listing means no record and no
    // temporary file was left.
    EXPECT_TRUE(names().empty());
}

// A second save of the same id overwrites the one file in place. On POSIX the test also checks the
// modes: 0600 for the record and 0700 for the directory.
TEST_F(Journal, ASecondSaveReplacesTheFirst) {
    clientTaskStore s = store();
    ASSERT_FALSE(s.Save(record("task-1", taskStatus::running)));
    const clientTaskRecord later = record("task-1", taskStatus::succeeded, 0);
    ASSERT_FALSE(s.Save(later));
    EXPECT_EQ(names(), std::vector<std::string>{"task-1.json"});
    auto back = readClientTaskRecord(dir, "task-1.json");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, later);
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(base::joinPath(dir, "task-1.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
}

TEST_F(Journal, AFailedSaveLeavesTheOldRecord) {
    clientTaskStore s = store();
    const clientTaskRecord old = record("task-1", taskStatus::running);
    ASSERT_FALSE(s.Save(old));
    const std::string before = content("task-1.json");
    const clientTaskRecord next = record("task-1", taskStatus::succeeded, 0);

#ifdef _WIN32
    // The replace step fails while another program holds the record open
    // without allowing it to be deleted.
    HANDLE h = CreateFileW(base::widen(base::joinPath(dir, "task-1.json")).c_str(), GENERIC_READ, FILE_SHARE_READ,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // The handle allows only shared reading, so the save's replace step cannot remove or overwrite
    // the file.
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const base::Error e = s.Save(next);
    CloseHandle(h);
#else
    // The write step fails: the file-size limit is below the record's size.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, a write past the size limit fails with an error instead of killing the
    // test process.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = saved;
    // Sixteen bytes is far below any encoded record, since the hash alone is 64 characters, so the
    // save's write must fail.
    tiny.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    // The limit is restored right after the save, so that the checks and later saves below are not
    // limited.
    const base::Error e = s.Save(next);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldHandler);
#endif
    EXPECT_TRUE(e) << "the save should have failed";
    // The old record is byte for byte unchanged, and the temporary file of the failed save has
    // been removed.
    EXPECT_EQ(content("task-1.json"), before);
    EXPECT_EQ(names(), std::vector<std::string>{"task-1.json"}) << "the temporary file was left behind";

    // The journal works again once the obstacle is gone.
    ASSERT_FALSE(s.Save(next));
    auto back = readClientTaskRecord(dir, "task-1.json");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, next);
}

// The directory sync of a save, made to fail for one test.
class failingDirSync {
public:
    // Installs a hook that makes every directory sync fail; the destructor removes it. The class
    // cannot be copied, so the hook is cleared exactly once.
    failingDirSync() { base::setSyncDirForTest([](std::string_view) { return base::Error::New("sync refused"); }); }
    ~failingDirSync() { base::setSyncDirForTest(nullptr); }
    failingDirSync(const failingDirSync&) = delete;
    failingDirSync& operator=(const failingDirSync&) = delete;
};

// Once the new record has replaced the old one it is saved: a directory sync
// that fails afterwards is logged, and the record is what the next open reads.
TEST_F(Journal, ASaveWhoseDirectorySyncFailsIsSavedAndLogged) {
    clientTaskStore s = store();
    ASSERT_FALSE(s.Save(record("task-1", taskStatus::running)));
    const clientTaskRecord next = record("task-1", taskStatus::succeeded, 0);
    // Capture starts after the first save, so only the sync failure's log line is counted.
    logCapture log;
    base::Error e;
    {
        failingDirSync failing;
        e = s.Save(next);
    }
    // The save reports success even though the directory sync failed; the failure appears only in
    // the log.
    EXPECT_FALSE(e) << e.message();
    EXPECT_EQ(names(), std::vector<std::string>{"task-1.json"});
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "结构化任务记录 task-1.json 已保存，但目录未能同步到磁盘：sync refused");
    // A fresh open reads the new record, which shows the replacement had already taken place.
    auto reopened = openClientTaskStore(root, kNow);
    ASSERT_TRUE(reopened) << reopened.error().message();
    EXPECT_EQ(reopened->records, (std::map<std::string, clientTaskRecord>{{"task-1", next}}));
}

// A directory sits at the record's file name, so the save fails. The directory survives, and the
// temporary file is cleaned up.
TEST_F(Journal, ASaveOntoADirectoryFailsAndCleansUp) {
    clientTaskStore s = store();
    ASSERT_FALSE(base::mkdirAll(base::joinPath(dir, "task-1.json"), 0700));
    EXPECT_TRUE(s.Save(record("task-1", taskStatus::running)));
    EXPECT_EQ(names(), std::vector<std::string>{"task-1.json"});
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(base::joinPath(dir, "task-1.json"))));
}

TEST_F(Journal, OpenCreatesTheDirectory) {
    // Neither a nor b exists yet, so opening must create the whole path down to tasks.
    const std::string deeper = base::joinPath(root, "a/b");
    auto opened = openClientTaskStore(deeper, kNow);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_TRUE(opened->records.empty());
    EXPECT_EQ(opened->store.dir(), base::joinPath(deeper, "tasks"));
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(opened->store.dir())));
}

TEST_F(Journal, OpenFailsWhenTheDirectoryCannotBeMade) {
    // dir/x is a regular file, so opening with it as the root cannot create a tasks directory
    // beneath it, and the open fails.
    put("x", "");  // creates `dir`
    const std::string file = base::joinPath(dir, "x");
    EXPECT_FALSE(openClientTaskStore(file, kNow).has_value());
}

// One open scenario: the files planted, the records expected by task id, the sorted directory
// names afterwards, and the expected log line prefixes.
struct journalCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    std::map<std::string, clientTaskRecord> want;
    std::vector<std::string> namesAfter;
    std::vector<std::string> log;  // expected log lines, each a prefix of the line
};

std::string fileOf(const clientTaskRecord& r) { return encodeClientTaskRecord(r); }
// The file of `r` (whose status is accepted) with another status text.
std::string fileWithStatus(const clientTaskRecord& r, std::string_view text) {
    std::string file = fileOf(r);
    const std::string accepted = "\"status\":\"accepted\"";
    const std::size_t at = file.find(accepted);
    return at == std::string::npos ? file : file.replace(at, accepted.size(), std::string(text));
}

TEST_F(Journal, OpenReadsRecoversAndQuarantines) {
    const clientTaskRecord done = record("task-done", taskStatus::succeeded, 0);
    // Any record that is unsettled on disk comes back unknown, with this error and the open time,
    // and is rewritten that way on disk. This covers accepted, running, an unrecognized status
    // text and a null status.
    clientTaskRecord runningAfter = record("task-run", taskStatus::unknown);
    runningAfter.Error = "client restarted before terminal state was confirmed";
    runningAfter.UpdatedAt = kNow;
    // A valid record placed under another task's file name counts as corrupt, because its taskId
    // does not match the name.
    clientTaskRecord mismatched = record("task-other", taskStatus::succeeded, 0);
    clientTaskRecord shortHash = record("task-short", taskStatus::failed, 1);
    shortHash.PayloadHash = std::string(63, 'a');
    clientTaskRecord longHash = record("task-long", taskStatus::failed, 1);
    longHash.PayloadHash = std::string(65, 'a');
    clientTaskRecord oddHash = record("task-odd", taskStatus::failed, 1);
    oddHash.PayloadHash = std::string(63, 'a') + "x";
    // The suffix quarantine adds when it renames a corrupt file at kNow.
    const std::string corrupt = ".corrupt-" + kStamp;

    // A corrupt file not named after a valid id is still quarantined but yields no record. An
    // existing quarantined copy yields an unreadable record and is left alone without a log line,
    // unless its record is also present. Names not ending in lower-case ".json" are ignored.
    const std::vector<journalCase> cases = {
        {"settled record", {{"task-done.json", fileOf(done)}}, {{"task-done", done}}, {"task-done.json"}, {}},
        {"running record", {{"task-run.json", fileOf(record("task-run", taskStatus::running))}},
         {{"task-run", runningAfter}}, {"task-run.json"}, {}},
        {"accepted record", {{"task-run.json", fileOf(record("task-run", taskStatus::accepted))}},
         {{"task-run", runningAfter}}, {"task-run.json"}, {}},
        {"strange status",
         {{"task-run.json", fileWithStatus(record("task-run", taskStatus::accepted), "\"status\":\"paused\"")}},
         {{"task-run", runningAfter}},
         {"task-run.json"},
         {}},
        {"runner's status text",
         {{"task-run.json", fileWithStatus(record("task-run", taskStatus::accepted), "\"status\":\"start_failed\"")}},
         {{"task-run", runningAfter}},
         {"task-run.json"},
         {}},
        {"no status", {{"task-run.json", fileWithStatus(record("task-run", taskStatus::accepted), "\"status\":null")}},
         {{"task-run", runningAfter}}, {"task-run.json"}, {}},
        {"name does not match",
         {{"task-a.json", fileOf(mismatched)}},
         {{"task-a", unreadable("task-a")}},
         {"task-a.json" + corrupt},
         {"结构化任务记录 task-a.json 无法读取，已跳过：corrupt client task record: invalid fields"}},
        {"bad hashes",
         {{"task-short.json", fileOf(shortHash)}, {"task-long.json", fileOf(longHash)}, {"task-odd.json", fileOf(oddHash)}},
         {{"task-short", unreadable("task-short")}, {"task-long", unreadable("task-long")},
          {"task-odd", unreadable("task-odd")}},
         {"task-long.json" + corrupt, "task-odd.json" + corrupt, "task-short.json" + corrupt},
         {"结构化任务记录 task-long.json 无法读取，已跳过：corrupt client task record: invalid fields",
          "结构化任务记录 task-odd.json 无法读取，已跳过：corrupt client task record: invalid fields",
          "结构化任务记录 task-short.json 无法读取，已跳过：corrupt client task record: invalid fields"}},
        {"not JSON",
         {{"task-x.json", "{\"taskId\":"}},
         {{"task-x", unreadable("task-x")}},
         {"task-x.json" + corrupt},
         {"结构化任务记录 task-x.json 无法读取，已跳过：corrupt client task record: decode: "}},
        {"corrupt file of no task",
         {{"notes.json", "garbage"}},
         {},
         {"notes.json" + corrupt},
         {"结构化任务记录 notes.json 无法读取，已跳过：corrupt client task record: decode: "}},
        {"only a quarantined copy",
         {{"task-abc.json.corrupt-20250101T000000", "whatever"}},
         {{"task-abc", unreadable("task-abc")}},
         {"task-abc.json.corrupt-20250101T000000"},
         {}},
        {"record and quarantined copy",
         {{"task-done.json", fileOf(done)}, {"task-done.json.corrupt-20250101T000000", "whatever"}},
         {{"task-done", done}},
         {"task-done.json", "task-done.json.corrupt-20250101T000000"},
         {}},
        {"quarantined copy of no task", {{"x.json.corrupt-20250101T000000", "whatever"}}, {},
         {"x.json.corrupt-20250101T000000"}, {}},
        {"other names",
         {{"task-t.txt", "x"}, {"task-u.JSON", "x"}, {".task-123.tmp", "{"}, {"task-v.json.bak", "x"}},
         {},
         {".task-123.tmp", "task-t.txt", "task-u.JSON", "task-v.json.bak"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Only the journal directory is cleared between cases; root stays.
        std::filesystem::remove_all(std::filesystem::path(dir), ec);
        for (const auto& [name, text] : c.files) put(name, text);
        logCapture log;
        auto opened = openClientTaskStore(root, kNow);
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(opened->records, c.want);
        EXPECT_EQ(names(), c.namesAfter);
        const std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), c.log.size());
        // rfind(prefix, 0) == 0 is a starts-with test. Decode messages end in parser-specific
        // detail, so only prefixes are compared.
        for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.log[i], 0), 0u) << lines[i];
        // What a recovered record says on disk.
        for (const auto& [id, r] : c.want) {
            // Unreadable records have an empty hash and no file under their own name, so only
            // recovered or settled records are read back.
            if (!r.PayloadHash.empty()) {
                auto back = readClientTaskRecord(dir, id + ".json");
                ASSERT_TRUE(back) << back.error().message();
                EXPECT_EQ(*back, r);
            }
        }
    }
}

// Only "<valid id>.json.corrupt-<8 digits>T<6 digits>" is a quarantined copy;
// every other name is what it looks like, whatever ".json.corrupt-" it holds.
TEST_F(Journal, QuarantinedCopiesAreKnownByTheirExactForm) {
    const std::string stamp = "20250101T000000";
    const struct {
        std::string name;
        std::optional<std::string> copyOf;  // the task whose quarantined copy this is
    } copies[] = {
        {"task-a.json.corrupt-" + stamp, "task-a"},
        {"task-a.json.corrupt-b.json.corrupt-" + stamp, "task-a.json.corrupt-b"},
        {"task-x.json.corrupt-" + stamp + ".json.corrupt-" + stamp, "task-x.json.corrupt-" + stamp},
        {"task-a.json.corrupt-2025010T000000", std::nullopt},
        {"task-a.json.corrupt-20250101T0000000", std::nullopt},
        {"task-a.json.corrupt-20250101T00000", std::nullopt},
        {"task-a.json.corrupt-20250101t000000", std::nullopt},
        {"task-a.json.corrupt-2025010aT000000", std::nullopt},
        {"task-a.json.corrupt-" + stamp + ".bak", std::nullopt},
        {"task-a.json.corrupt-", std::nullopt},
        {"task-a.json.corrupt-b", std::nullopt},
        {"task-a.JSON.corrupt-" + stamp, std::nullopt},
        {"task-a.json.CORRUPT-" + stamp, std::nullopt},
        {"task-.json.corrupt-" + stamp, std::nullopt},
        {"task-a b.json.corrupt-" + stamp, std::nullopt},
        {"x.json.corrupt-" + stamp, std::nullopt},
        {".json.corrupt-" + stamp, std::nullopt},
    };
    // Records whose valid ids contain the quarantine marker are records.
    const std::string records[] = {
        "task-a.json.corrupt-b",
        "task-a.json.corrupt-" + stamp,
        "task-a.json.corrupt-" + stamp + ".json.corrupt-" + stamp,
    };
    // Removes the journal directory so each case starts empty.
    auto fresh = [&] {
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(dir), ec);
    };
    for (const auto& c : copies) {
        SCOPED_TRACE(c.name);
        fresh();
        put(c.name, "whatever");
        logCapture log;
        auto opened = openClientTaskStore(root, kNow);
        ASSERT_TRUE(opened) << opened.error().message();
        std::map<std::string, clientTaskRecord> want;
        // A true copy yields an unreadable record for the id in front of the last
        // ".json.corrupt-<stamp>". For example, "task-x.json.corrupt-S.json.corrupt-S" maps to
        // "task-x.json.corrupt-S". Every other name is ignored silently, and nothing is renamed.
        if (c.copyOf) want[*c.copyOf] = unreadable(*c.copyOf);
        EXPECT_EQ(opened->records, want);
        EXPECT_EQ(names(), std::vector<std::string>{c.name});
        EXPECT_TRUE(log.lines().empty());
    }
    // A file named "<id>.json" is read as a record even when its id contains the quarantine marker
    // and a stamp.
    for (const std::string& id : records) {
        SCOPED_TRACE(id);
        fresh();
        const clientTaskRecord r = record(id, taskStatus::succeeded, 0);
        put(id + ".json", fileOf(r));
        auto opened = openClientTaskStore(root, kNow);
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(opened->records, (std::map<std::string, clientTaskRecord>{{id, r}}));
        EXPECT_EQ(names(), std::vector<std::string>{id + ".json"});
    }
}

// A task id finds its own record, else one whose id differs only in letter
// case (which would share its file on a case-insensitive file system).
TEST_F(Journal, LookupFindsTheExactRecordElseACaseVariant) {
    // Ids differing only in '.', '_' or letter case test case folding, and "task-x" is a second,
    // unrelated id.
    std::vector<std::string> ids = {"task-Ab.1", "task-x"};
#ifndef _WIN32
    // Made by an earlier version on a case-sensitive file system: both stay.
    ids.insert(ids.end(), {"task-ab_2", "task-AB_2"});
#endif
    for (const std::string& id : ids) put(id + ".json", fileOf(record(id, taskStatus::succeeded, 0)));
    auto opened = openClientTaskStore(root, kNow);
    ASSERT_TRUE(opened) << opened.error().message();
    // Taken by reference so the found pointers can be compared with the map's own elements.
    auto& records = opened->records;
    ASSERT_EQ(records.size(), ids.size());
    struct lookupCase {
        std::string id;
        std::string exact;        // the record found under exactly this id
        std::string caseVariant;  // else the record in another letter case
    };
    std::vector<lookupCase> cases = {
        {"task-Ab.1", "task-Ab.1", ""},
        {"task-ab.1", "", "task-Ab.1"},
        {"task-AB.1", "", "task-Ab.1"},
        {"TASK-AB.1", "", "task-Ab.1"},
        {"task-x", "task-x", ""},
        {"task-X", "", "task-x"},
        {"task-Ab.1x", "", ""},
        {"task-Ab-1", "", ""},  // punctuation has no case
        {"task-y", "", ""},
        {"", "", ""},
    };
#ifndef _WIN32
    cases.insert(cases.end(), {{"task-ab_2", "task-ab_2", ""}, {"task-AB_2", "task-AB_2", ""}});
#endif
    for (const auto& c : cases) {
        // Returns two pointers. An exact match leaves caseVariant empty, as the "task-Ab.1" case
        // shows. With task-ab_2 and task-AB_2 both present, each finds only itself, and an id
        // matching nothing, including the empty id, finds neither.
        const clientTaskLookup found = findClientTaskRecord(records, c.id);
        EXPECT_EQ(found.exact ? found.exact->TaskID : "", c.exact) << c.id;
        EXPECT_EQ(found.caseVariant ? found.caseVariant->TaskID : "", c.caseVariant) << c.id;
        if (found.exact) {
            // The exact match points into the records map itself, not at a copy.
            EXPECT_EQ(found.exact, &records.at(c.id)) << "not the stored record";
        }
    }
}

TEST_F(Journal, OpenSkipsSubdirectories) {
    // Directories named like a record or a quarantined copy are skipped silently: they produce no
    // record and no log line.
    ASSERT_FALSE(base::mkdirAll(base::joinPath(dir, "task-d.json"), 0700));
    ASSERT_FALSE(base::mkdirAll(base::joinPath(dir, "task-e.json.corrupt-20250101T000000"), 0700));
    logCapture log;
    auto opened = openClientTaskStore(root, kNow);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->records.empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Journal, ARecordThatCannotBeReadForNowStaysInPlace) {
    // Not corrupt, just unreadable: it is logged, represented as unknown,
    // and read again at the next open.
#ifdef _WIN32
    put("task-busy.json", fileOf(record("task-busy", taskStatus::succeeded, 0)));
    // Sharing mode 0 denies other opens, so the store's read fails while this handle lives.
    HANDLE h = CreateFileW(base::widen(base::joinPath(dir, "task-busy.json")).c_str(), GENERIC_READ, 0, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
#else
    (void)base::mkdirAll(dir, 0700);
    // A symlink to a missing target makes reading fail without the content being corrupt.
    ASSERT_EQ(::symlink("nowhere", base::joinPath(dir, "task-busy.json").c_str()), 0);
#endif
    std::vector<std::string> lines;
    std::optional<openedClientTaskStore> opened;
    {
        logCapture log;
        auto r = openClientTaskStore(root, kNow);
        ASSERT_TRUE(r);
        opened = std::move(*r);
        lines = log.lines();
    }
#ifdef _WIN32
    CloseHandle(h);
#endif
    // The failed read still yields an unknown record. The file is neither renamed nor reported as
    // corrupt, so it is read again at the next open.
    EXPECT_EQ(opened->records, (std::map<std::string, clientTaskRecord>{{"task-busy", unreadable("task-busy")}}));
    EXPECT_EQ(names(), std::vector<std::string>{"task-busy.json"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("结构化任务记录 task-busy.json 无法读取，已跳过：", 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].find("corrupt"), std::string::npos) << lines[0];
}

#ifndef _WIN32
// If the rewrite to unknown cannot be saved, the open still succeeds and reports the record as
// unknown in memory. The file keeps its old text, and the failure is logged once.
TEST_F(Journal, RecoveryThatCannotBeSavedIsLoggedAndKept) {
    put("task-run.json", fileOf(record("task-run", taskStatus::running)));
    const std::string before = content("task-run.json");
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = saved;
    tiny.rlim_cur = 16;
    // Capture begins before the limit is lowered and ends after the checks, so the one failed
    // rewrite is the only line.
    logCapture log;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    auto opened = openClientTaskStore(root, kNow);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(opened);
    clientTaskRecord want = record("task-run", taskStatus::unknown);
    want.Error = "client restarted before terminal state was confirmed";
    want.UpdatedAt = kNow;
    EXPECT_EQ(opened->records, (std::map<std::string, clientTaskRecord>{{"task-run", want}}));
    EXPECT_EQ(content("task-run.json"), before);
    EXPECT_EQ(names(), std::vector<std::string>{"task-run.json"});
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("结构化任务记录 task-run.json 无法改写为 unknown：", 0), 0u) << lines[0];
}
#endif

TEST_F(Journal, QuarantineThatFailsIsLogged) {
    // The quarantine name is taken by a directory that cannot be replaced.
    put("task-q.json", "garbage");
    // The quarantine name is taken by a non-empty directory, so the rename cannot replace it.
    ASSERT_FALSE(base::mkdirAll(base::joinPath(dir, "task-q.json.corrupt-" + kStamp + "/keep"), 0700));
    logCapture log;
    // Called directly with kNow, which is the stamp in the blocked name above.
    quarantineClientTaskFile(dir, "task-q.json", kNow);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("无法隔离损坏的结构化任务记录 task-q.json：", 0), 0u) << lines[0];
    // After a failed quarantine the corrupt file stays where it was, unrenamed.
    EXPECT_EQ(content("task-q.json"), "garbage");
}

// Three kinds of failure are told apart: JSON that does not decode and a record naming another
// task are both errCorruptClientTaskRecord. A missing file is a not-exist error rather than
// corruption, which is what lets opening keep such a file instead of quarantining it.
TEST_F(Journal, ReadErrors) {
    put("task-1.json", "{");
    put("task-2.json", fileOf(record("task-3", taskStatus::failed)));
    auto decode = readClientTaskRecord(dir, "task-1.json");
    ASSERT_FALSE(decode);
    EXPECT_TRUE(decode.error().is(errCorruptClientTaskRecord()));
    EXPECT_EQ(decode.error().message().rfind("corrupt client task record: decode: ", 0), 0u);
    auto fields = readClientTaskRecord(dir, "task-2.json");
    ASSERT_FALSE(fields);
    EXPECT_TRUE(fields.error().is(errCorruptClientTaskRecord()));
    EXPECT_EQ(fields.error().message(), "corrupt client task record: invalid fields");
    auto missing = readClientTaskRecord(dir, "task-4.json");
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().is(errCorruptClientTaskRecord()));
    EXPECT_TRUE(base::isNotExist(missing.error()));
}

}  // namespace
}  // namespace vantral::client
