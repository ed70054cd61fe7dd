/*
 * Tests logging and guardPanic by routing the process log into a RecordingSink through setLogSink
 * for the length of each CapturedLog test. Each captured line starts with a 20-byte time stamp,
 * which messageOf checks and strips so assertions see only the message. The fan-out sink is
 * checked with sinks that share a journal, to show write order across them. guardPanic is checked
 * with bodies that throw, to see its return value, its log lines and how often afterFault runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/guard.h"
#include "base/log.h"

namespace vantral::base {
namespace {

// Keeps every line written to it; optionally fails each write.
class RecordingSink : public LogSink {
public:
    // name_ prefixes each journal entry so writes from several sinks sharing one journal can be
    // told apart. failure_ is returned from every write, and an empty Error means success.
    explicit RecordingSink(std::string name = {}, std::shared_ptr<std::vector<std::string>> journal = nullptr,
                           Error failure = {})
        : name_(std::move(name)), journal_(std::move(journal)), failure_(std::move(failure)) {}

    Error writeLine(std::string_view line) override {
        // The lock guards lines_, and lines() copies under the same mutex so a caller gets a
        // stable snapshot.
        std::lock_guard lk(mu_);
        lines_.emplace_back(line);
        if (journal_) journal_->push_back(name_ + ":" + std::string(line));
        return failure_;
    }
    std::vector<std::string> lines() const {
        std::lock_guard lk(mu_);
        return lines_;
    }

private:
    std::string name_;
    std::shared_ptr<std::vector<std::string>> journal_;
    Error failure_;
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

// Sends the process log to a RecordingSink for the length of a test.
class CapturedLog : public ::testing::Test {
protected:
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    // TearDown puts the stderr sink back so later tests do not write into this test's sink.
    void SetUp() override { setLogSink(sink); }
    void TearDown() override { setLogSink(stderrLogSink()); }
};

// "YYYY/MM/DD HH:MM:SS "
const std::regex kStamp(R"(\d{4}/(0[1-9]|1[0-2])/(0[1-9]|[12]\d|3[01]) ([01]\d|2[0-3]):[0-5]\d:([0-5]\d|60) )");
// The stamp pattern is exactly 20 characters: ten for the date, a space, eight for the time, and a
// trailing space. The seconds field allows 60.
constexpr std::size_t kStampSize = 20;

// The message of a log line after its time stamp.
std::string messageOf(const std::string& line) {
    // A line without a valid stamp yields a marker holding the whole line, so a failing comparison
    // prints what was actually written.
    if (line.size() < kStampSize || !std::regex_match(line.substr(0, kStampSize), kStamp))
        return "<no time stamp: " + line + ">";
    return line.substr(kStampSize);
}

TEST_F(CapturedLog, LogLineEndsWithExactlyOneLineBreak) {
    // A missing final line break is added, an existing one is not doubled, and an empty message
    // becomes a lone break.
    const struct {
        const char* message;
        const char* written;
    } cases[] = {
        {"hello", "hello\n"},
        {"hello\n", "hello\n"},
        {"two\nlines", "two\nlines\n"},
        {"", "\n"},
        {"keep\n\n", "keep\n\n"},
    };
    for (const auto& c : cases) logLine(c.message);
    const auto lines = sink->lines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(messageOf(lines[i]), cases[i].written) << "message " << i;
    }
}

TEST_F(CapturedLog, LogPrintfFormatsTheMessage) {
    // The 850ms goes through %v, so the duration appears in its log form.
    logPrintf("wait %v before %s", std::chrono::milliseconds(850), "retry");
    const auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(messageOf(lines[0]), "wait 850ms before retry\n");
}

TEST(LogTimestamp, HasTheDateAndTimeShape) {
    const std::string stamp = logTimestamp();
    EXPECT_TRUE(std::regex_match(stamp, kStamp)) << stamp;
}

TEST(FanOutLogSink, WritesInOrderAndStopsAtTheFirstFailure) {
    auto journal = std::make_shared<std::vector<std::string>>();
    auto file = std::make_shared<RecordingSink>("file", journal);
    auto console = std::make_shared<RecordingSink>("console", journal);
    // Each sink gets the line in list order, and the returned error is empty when all of them
    // succeed.
    const Error err = fanOutLogSink({file, console})->writeLine("line\n");
    EXPECT_FALSE(err);
    EXPECT_EQ(*journal, (std::vector<std::string>{"file:line\n", "console:line\n"}));

    journal->clear();
    const Error diskFull = Error::New("disk full");
    auto broken = std::make_shared<RecordingSink>("broken", journal, diskFull);
    auto after = std::make_shared<RecordingSink>("after", journal);
    // broken fails, so after never sees the line, and the error returned is the very diskFull
    // object.
    const Error got = fanOutLogSink({file, broken, after})->writeLine("next\n");
    EXPECT_TRUE(got == diskFull);
    EXPECT_EQ(*journal, (std::vector<std::string>{"file:next\n", "broken:next\n"}));
    EXPECT_TRUE(after->lines().empty());
}

TEST_F(CapturedLog, GuardPanicLogsTheFaultAndRunsAfterFaultOnce) {
    int afterFaults = 0;
    // The name and the exception's what() text fill the fixed prefix of the log line, and a stack
    // trace follows.
    const bool ok = guardPanic("心跳", [] { throw std::runtime_error("boom"); }, [&] { ++afterFaults; });
    EXPECT_FALSE(ok);
    EXPECT_EQ(afterFaults, 1);

    const auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string message = messageOf(lines[0]);
    const std::string head = "内部错误已恢复（心跳）：boom\n";
    ASSERT_TRUE(message.starts_with(head)) << message;
    const std::string trace = message.substr(head.size());
    EXPECT_FALSE(trace.empty());  // the stack trace follows
    EXPECT_TRUE(trace.ends_with("\n")) << trace;
}

TEST_F(CapturedLog, GuardPanicNamesAnUnknownException) {
    // A thrown int has no message, so it is reported as unknown exception. The call also shows
    // that afterFault may be left out.
    EXPECT_FALSE(guardPanic("worker", [] { throw 42; }));
    const auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(messageOf(lines[0]).starts_with("内部错误已恢复（worker）：unknown exception\n")) << lines[0];
}

TEST_F(CapturedLog, GuardPanicCatchesAFaultInAfterFault) {
    // An exception from afterFault is caught too and logged as a second line with the same name,
    // and the call still returns false.
    const bool ok = guardPanic(
        "reader", [] { throw std::runtime_error("first"); }, [] { throw std::logic_error("second"); });
    EXPECT_FALSE(ok);
    const auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(messageOf(lines[0]).starts_with("内部错误已恢复（reader）：first\n")) << lines[0];
    EXPECT_TRUE(messageOf(lines[1]).starts_with("内部错误已恢复（reader）：second\n")) << lines[1];
}

TEST_F(CapturedLog, GuardPanicWithoutFaultIsSilent) {
    int runs = 0, afterFaults = 0;
    // Without a throw, guardPanic returns true, runs the body once, skips afterFault and writes
    // nothing.
    EXPECT_TRUE(guardPanic("心跳", [&] { ++runs; }, [&] { ++afterFaults; }));
    EXPECT_TRUE(guardPanic("no after-fault", [&] { ++runs; }));
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(afterFaults, 0);
    EXPECT_TRUE(sink->lines().empty());
}

}  // namespace
}  // namespace vantral::base
