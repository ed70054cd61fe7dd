#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "base/thread_set.h"
#include "base/timer.h"
#include "test_util.h"

namespace vantral::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using vantral::testing::kPatience;
// A short pause giving another thread the chance to do what it must not do.
constexpr auto kSettle = 50ms;

TEST(Signal, RaisesOnlyOnce) {
    const Signal s;
    EXPECT_FALSE(s.raised());
    EXPECT_TRUE(s.raise());
    EXPECT_TRUE(s.raised());
    EXPECT_FALSE(s.raise());
    s.wait();  // returns at once
    EXPECT_TRUE(s.waitFor(0ms));

    const Signal copy = s;  // copies share the signal
    EXPECT_TRUE(copy.raised());
    EXPECT_FALSE(copy.raise());
}

TEST(Signal, ConcurrentRaisesHaveOneWinner) {
    const Signal s;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (s.raise()) ++winners;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
}

TEST(Signal, WaitForWithoutRaiseTimesOut) {
    const Signal s;
    const auto start = Clock::now();
    EXPECT_FALSE(s.waitFor(20ms));
    EXPECT_GE(Clock::now() - start, 20ms);
}

TEST(Signal, WaitWakesWhenAnotherThreadRaises) {
    const Signal s;
    std::thread raiser([s] { s.raise(); });
    s.wait();
    EXPECT_TRUE(s.raised());
    raiser.join();
}

TEST(Signal, SubscribersRunOnceAndRemovedOnesNever) {
    const Signal s;
    int a = 0, b = 0, removed = 0, reset = 0;
    auto subA = s.subscribe([&] { ++a; });
    auto subB = s.subscribe([&] { ++b; });
    {
        auto gone = s.subscribe([&] { ++removed; });
    }
    auto subReset = s.subscribe([&] { ++reset; });
    subReset.reset();

    EXPECT_EQ(a + b, 0);  // nothing runs before the raise
    s.raise();
    s.raise();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(reset, 0);

    int late = 0;
    auto subLate = s.subscribe([&] { ++late; });  // after the raise: runs at once
    EXPECT_EQ(late, 1);
}

TEST(Signal, SubscriptionMayBeDroppedInsideItsCallback) {
    const Signal s;
    int calls = 0;
    std::optional<Signal::Subscription> sub;
    sub.emplace(s.subscribe([&] {
        ++calls;
        sub.reset();
    }));
    s.raise();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(sub.has_value());
}

TEST(OnceGuard, OnlyTheFirstCallWins) {
    OnceGuard g;
    EXPECT_FALSE(g.done());
    EXPECT_TRUE(g.first());
    EXPECT_TRUE(g.done());
    EXPECT_FALSE(g.first());
}

TEST(BoundedQueue, TryPushRespectsTheCapacityAndOrder) {
    BoundedQueue<int> q(2);
    EXPECT_TRUE(q.tryPush(1));
    EXPECT_TRUE(q.tryPush(2));
    EXPECT_FALSE(q.tryPush(3));
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(q.pop(), 1);
    EXPECT_TRUE(q.tryPush(4));
    EXPECT_EQ(q.pop(), 2);
    EXPECT_EQ(q.pop(), 4);
    EXPECT_EQ(q.size(), 0u);
}

TEST(BoundedQueue, PushWaitsUntilThereIsRoom) {
    BoundedQueue<int> q(1);
    ASSERT_TRUE(q.push(1));
    std::atomic<bool> pushed{false};
    std::thread producer([&] {
        EXPECT_TRUE(q.push(2));
        pushed = true;
    });
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(pushed.load());  // full: the producer must still be waiting
    EXPECT_EQ(q.pop(), 1);
    producer.join();
    EXPECT_TRUE(pushed.load());
    EXPECT_EQ(q.pop(), 2);
}

TEST(BoundedQueue, CloseWakesAWaitingPopAndKeepsQueuedItems) {
    BoundedQueue<int> q(4);
    std::optional<int> got = 99;
    std::thread consumer([&] { got = q.pop(); });
    std::this_thread::sleep_for(kSettle);
    q.close();
    consumer.join();
    EXPECT_FALSE(got.has_value());
    EXPECT_TRUE(q.closed());
    EXPECT_FALSE(q.push(1));
    EXPECT_FALSE(q.tryPush(1));

    BoundedQueue<int> withItems(4);
    ASSERT_TRUE(withItems.push(7));
    withItems.close();
    EXPECT_EQ(withItems.pop(), 7);  // items queued before the close are still delivered
    EXPECT_FALSE(withItems.pop().has_value());
}

TEST(BoundedQueue, CloseWakesAWaitingPush) {
    BoundedQueue<int> q(1);
    ASSERT_TRUE(q.push(1));
    std::atomic<int> result{-1};
    std::thread producer([&] { result = q.push(2) ? 1 : 0; });
    std::this_thread::sleep_for(kSettle);
    q.close();
    producer.join();
    EXPECT_EQ(result.load(), 0);
}

TEST(BoundedQueue, PopReturnsNothingOnceStopIsRaised) {
    BoundedQueue<int> q(4);
    const Signal stop;
    std::optional<int> got = 99;
    std::thread consumer([&] { got = q.pop(&stop); });
    std::this_thread::sleep_for(kSettle);
    stop.raise();
    consumer.join();
    EXPECT_FALSE(got.has_value());

    ASSERT_TRUE(q.push(5));
    EXPECT_FALSE(q.pop(&stop).has_value());  // stop already raised
    EXPECT_EQ(q.pop(), 5);                    // the item was not consumed

    const Signal quiet;
    ASSERT_TRUE(q.push(6));
    EXPECT_EQ(q.pop(&quiet), 6);
}

TEST(TimerQueue, ScheduledCallbackRuns) {
    TimerQueue timers;
    const Signal fired;
    const auto start = Clock::now();
    timers.schedule(start + 20ms, [fired] { fired.raise(); });
    ASSERT_TRUE(fired.waitFor(kPatience));
    EXPECT_GE(Clock::now() - start, 20ms);
}

TEST(TimerQueue, CallbacksRunInTimeOrder) {
    TimerQueue timers;
    std::vector<int> order;
    const Signal last;
    const auto now = Clock::now();
    timers.schedule(now + 30ms, [&, last] {
        order.push_back(3);
        last.raise();
    });
    timers.schedule(now + 10ms, [&] { order.push_back(1); });
    timers.schedule(now + 20ms, [&] { order.push_back(2); });
    ASSERT_TRUE(last.waitFor(kPatience));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(TimerQueue, CancelBeforeFiringPreventsIt) {
    TimerQueue timers;
    // Hold the timer thread so that the timer to cancel cannot fire early.
    const Signal release;
    timers.schedule(Clock::now(), [release] { release.wait(); });

    std::atomic<bool> cancelledRan{false};
    const auto id = timers.schedule(Clock::now(), [&] { cancelledRan = true; });
    const Signal marker;
    timers.schedule(Clock::now(), [marker] { marker.raise(); });

    EXPECT_TRUE(timers.cancel(id));
    EXPECT_FALSE(timers.cancel(id));  // already gone
    release.raise();
    ASSERT_TRUE(marker.waitFor(kPatience));  // runs after the cancelled one would have
    EXPECT_FALSE(cancelledRan.load());
}

// The timer thread sleeps until the earliest timer is due; cancelling that very
// timer meanwhile (as a context with a deadline does when it goes away early)
// must neither touch the removed entry nor stop later timers.
TEST(TimerQueue, CancelOfTheTimerBeingWaitedForIsSafe) {
    TimerQueue timers;
    for (int i = 0; i < 3; ++i) {
        const auto id = timers.schedule(Clock::now() + 1h, [] {});
        std::this_thread::sleep_for(kSettle);  // let the thread start waiting for it
        EXPECT_TRUE(timers.cancel(id));
    }
    const Signal fired;
    timers.schedule(Clock::now() + 10ms, [fired] { fired.raise(); });
    EXPECT_TRUE(fired.waitFor(kPatience));
}

TEST(TimerQueue, CancelWaitsForARunningCallback) {
    TimerQueue timers;
    const Signal started, release;
    std::atomic<bool> finished{false};
    const auto id = timers.schedule(Clock::now(), [&, started, release] {
        started.raise();
        release.wait();
        std::this_thread::sleep_for(kSettle);
        finished = true;
    });
    ASSERT_TRUE(started.waitFor(kPatience));
    release.raise();
    EXPECT_FALSE(timers.cancel(id));  // too late to remove ...
    EXPECT_TRUE(finished.load());     // ... but it has finished when cancel returns
}

}  // namespace
}  // namespace vantral::base

namespace vantral::base {
namespace {

TEST(ThreadSet, StartReturnsAtOnceAndTheOwnerWaits) {
    Signal release;
    std::atomic<int> finished{0};
    {
        ThreadSet set;
        for (int i = 0; i < 3; i++) {
            set.start([&] {
                release.wait();
                finished++;
            });
        }
        EXPECT_EQ(set.running(), 3u);
        EXPECT_EQ(finished.load(), 0);  // start never waited for a body
        release.raise();
    }  // the destructor waits for all three
    EXPECT_EQ(finished.load(), 3);
}

TEST(ThreadSet, EndedThreadsAreJoinedAndWaitForLetsStragglersGo) {
    auto set = std::make_unique<ThreadSet>();
    Signal quick;
    set->start([&] { quick.raise(); });
    ASSERT_TRUE(quick.waitFor(std::chrono::seconds(30)));
    EXPECT_EQ(set->waitFor(std::chrono::seconds(30)), 0u);  // it ended: joined, none left
    EXPECT_EQ(set->running(), 0u);

    // A body that outlasts the limit is let go; it owns what it uses and
    // ends normally after the set is gone.
    Signal release;
    auto ended = std::make_shared<Signal>();
    set->start([release, ended] {
        release.wait();
        ended->raise();
    });
    EXPECT_EQ(set->waitFor(std::chrono::milliseconds(20)), 1u);
    set.reset();
    release.raise();
    EXPECT_TRUE(ended->waitFor(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace vantral::base
