#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "client/app/reconnect.h"
#include "client/session/session.h"
#include "client/session/suspend_watch.h"
#include "net/conn.h"
#include "net/websocket.h"

namespace vantral::client {
namespace {

using namespace std::chrono_literals;

TEST(Reconnect, Categories) {
    const base::Error closeErr = base::Error::TaggedNew(net::kCloseTag, "websocket: close 1000 (normal)", 1000);
    const base::Error timeout = base::Error::TaggedNew(net::kTimeoutTag, "read tcp a->b: i/o timeout");
    const std::pair<base::Error, const char*> cases[] = {
        {base::Errorf("%w: %v", errSleep(), timeout), "sleep_detected"},
        {base::Errorf("%w: %v", errInternalRecovered(), "boom"), "client_panic"},
        {base::Errorf("server connection closed: %w", closeErr), "server_closed"},
        {base::Errorf("server connection closed: %w", timeout), "read_timeout"},
        {base::Errorf("server connection closed: %w", net::errEOF()), "connection_error"},
        {base::Error::New("anything"), "connection_error"},
    };
    for (const auto& [err, want] : cases) EXPECT_EQ(disconnectCategory(err), want) << err.message();
}

TEST(Reconnect, BackoffArithmetic) {
    auto b = backoff::fromOptions(1s, 30s);
    std::vector<base::Duration> delays;
    for (int i = 0; i < 8; ++i) {
        delays.push_back(b.delay);
        b.grow();
    }
    const std::vector<base::Duration> want{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
    EXPECT_EQ(delays, want);

    b = backoff::fromOptions(1s, 30s);
    EXPECT_EQ(b.jittered(0.0), 800ms);
    EXPECT_EQ(b.jittered(0.5), 1s);
    EXPECT_EQ(b.jittered(1.0), 1200ms);
    EXPECT_EQ(b.jittered(7.0), 1200ms);  // clamped
    EXPECT_EQ(b.jittered(-1.0), 800ms);

    // A maximum near the largest duration: the jitter saturates instead of overflowing.
    b = backoff::fromOptions(1s, base::Duration::max());
    b.delay = base::Duration::max();
    EXPECT_EQ(b.jittered(1.0), base::Duration::max());
    EXPECT_EQ(b.jittered(0.0), base::Duration(static_cast<std::int64_t>(base::Duration::max().count() * 0.8L)));
    b.grow();
    EXPECT_EQ(b.delay, base::Duration::max());

    auto zero = backoff::fromOptions(0s, 0s);
    EXPECT_EQ(zero.initial, 1s);
    EXPECT_EQ(zero.maximum, 1s);
    zero.grow();
    EXPECT_EQ(zero.delay, 1s);

    auto negative = backoff::fromOptions(-5s, 30s);
    EXPECT_EQ(negative.initial, 1s);

    auto inverted = backoff::fromOptions(10s, 2s);  // the maximum never falls below the start
    EXPECT_EQ(inverted.maximum, 10s);
    inverted.grow();
    EXPECT_EQ(inverted.delay, 10s);
}

// Collects the process log while a test runs.
class CaptureLog : public base::LogSink {
public:
    std::vector<std::string> lines;
    base::Error writeLine(std::string_view line) override {
        lines.emplace_back(line.substr(20));  // without the time stamp
        return {};
    }
};

TEST(Reconnect, LoopKeepsReasonAcrossPreRegistrationFailuresAndResetsDelay) {
    auto log = std::make_shared<CaptureLog>();
    base::setLogSink(log);
    const base::Error closed = base::Errorf("server connection closed: %w",
                                            base::Error::TaggedNew(net::kCloseTag, "websocket: close 4000: bye", 4000));
    const base::Error refused = base::Error::Tagged(kPreRegistrationTag, base::Error::New("connect server: refused"));
    const base::Error timedOut = base::Errorf(
        "server connection closed: %w", base::Error::TaggedNew(net::kTimeoutTag, "read tcp a->b: i/o timeout"));
    const base::Error slept = base::Errorf("%w: %v", errSleep(), timedOut);

    struct Step {
        base::Error result;
        std::chrono::seconds lasted;
    };
    const std::vector<Step> steps{{refused, 0s}, {closed, 1s},   {refused, 0s},   {refused, 0s},
                                  {timedOut, 600s}, {slept, 1s}, {base::Error(), 0s}};
    std::vector<std::string> reasons;
    std::vector<base::Duration> waits;
    auto clock = std::chrono::steady_clock::time_point{};
    std::size_t next = 0;
    clientOptions opts;
    opts.reconnectDelay = 1s;
    opts.maxReconnectDelay = 30s;
    runForeverWith(opts, reconnectHooks{
                             [&](const clientOptions& o) {
                                 reasons.push_back(o.reconnectReason);
                                 clock += steps[next].lasted;
                                 return steps[next++].result;
                             },
                             [] { return 0.5; },
                             [&](base::Duration d) { waits.push_back(d); },
                             [&] { return clock; },
                         });
    base::setLogSink(base::stderrLogSink());
    EXPECT_EQ(next, steps.size());
    const std::vector<std::string> wantReasons{"", "", "server_closed", "server_closed", "server_closed",
                                               "read_timeout", "sleep_detected"};
    EXPECT_EQ(reasons, wantReasons);
    // 1, 2, 4, 8 s; then a long session and a detected sleep start again at 1 s.
    const std::vector<base::Duration> wantWaits{1s, 2s, 4s, 8s, 1s, 1s};
    EXPECT_EQ(waits, wantWaits);
    ASSERT_EQ(log->lines.size(), 6u);
    EXPECT_EQ(log->lines[0], "client stopped: connect server: refused; reconnecting in 1s\n");
    EXPECT_EQ(log->lines[1], "client stopped: server connection closed: websocket: close 4000: bye; reconnecting in 2s\n");
}

TEST(Reconnect, LoggedWaitIsRoundedToMilliseconds) {
    auto log = std::make_shared<CaptureLog>();
    base::setLogSink(log);
    int calls = 0;
    clientOptions opts;
    opts.reconnectDelay = 1s;
    opts.maxReconnectDelay = 30s;
    runForeverWith(opts, reconnectHooks{
                             [&](const clientOptions&) { return calls++ == 0 ? base::Error::New("x") : base::Error(); },
                             [] { return 0.1305; },  // 1s × 0.8522 = 852.2ms
                             [](base::Duration) {},
                             [] { return std::chrono::steady_clock::time_point{}; },
                         });
    base::setLogSink(base::stderrLogSink());
    ASSERT_EQ(log->lines.size(), 1u);
    EXPECT_EQ(log->lines[0], "client stopped: x; reconnecting in 852ms\n");
}

TEST(SuspendWatch, GapsAndVerdicts) {
    constexpr std::int64_t s = 1000000000;
    suspendWatch w(100 * s);
    EXPECT_FALSE(w.tick(102 * s).suspended);
    EXPECT_FALSE(w.wasSuspended(147 * s));  // exactly 45 s is not more than 45 s
    EXPECT_TRUE(w.wasSuspended(147 * s + 1));
    const gapVerdict v = w.tick(227 * s);
    EXPECT_TRUE(v.suspended);
    EXPECT_EQ(v.gap, 125s);
    EXPECT_TRUE(w.wasSuspended(228 * s));  // stays set
    EXPECT_FALSE(suspendGap(10 * s, 5 * s).suspended);  // a clock going back is no sleep
}

}  // namespace
}  // namespace vantral::client
