/*
 * Checks Context, a tree of cancellation scopes. background() is never done, and withCancel,
 * withTimeout and withDeadline derive children that end when cancelled, when their deadline
 * passes, or when their parent ends. Cancellation flows only downward, the first reason recorded
 * is kept, and a child's deadline is never later than its parent's.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/context.h"
#include "test_util.h"

namespace vantral::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough never to pass during a test; used where "done" must not happen.
constexpr Duration kLong = 1h;
// How long a test waits for something that must happen.
using vantral::testing::kPatience;

// background() has no cancel function and no deadline, so none of its three queries report
// anything.
TEST(Context, BackgroundIsNeverDone) {
    const Context bg = Context::background();
    EXPECT_FALSE(bg.done());
    EXPECT_FALSE(bg.err());
    EXPECT_FALSE(bg.deadline());
}

TEST(Context, CancelMakesItDoneWithContextCanceled) {
    auto [ctx, cancel] = withCancel(Context::background());
    EXPECT_FALSE(ctx.done());
    EXPECT_FALSE(ctx.err());
    EXPECT_FALSE(ctx.deadline());

    cancel();
    EXPECT_TRUE(ctx.done());
    EXPECT_TRUE(ctx.doneSignal().raised());
    EXPECT_EQ(ctx.err().message(), "context canceled");
    EXPECT_TRUE(ctx.err().is(errCanceled()));

    cancel();  // a second cancel changes nothing
    EXPECT_TRUE(ctx.err() == errCanceled());
    EXPECT_FALSE(Context::background().done());
}

TEST(Context, TimeoutEndsWithDeadlineExceeded) {
    const auto start = Clock::now();
    auto [ctx, cancel] = withTimeout(Context::background(), 30ms);
    ASSERT_TRUE(ctx.deadline());
    // The deadline is measured from the call, and start was taken before it, so the deadline is at
    // least start plus 30 ms.
    EXPECT_GE(*ctx.deadline(), start + 30ms);

    // The wait is bounded by kPatience, so a timer that never fires fails the test instead of
    // hanging it.
    ASSERT_TRUE(ctx.doneSignal().waitFor(kPatience));
    // The elapsed-time check shows the signal is not raised early.
    EXPECT_GE(Clock::now() - start, 30ms);
    EXPECT_EQ(ctx.err().message(), "context deadline exceeded");
    EXPECT_TRUE(ctx.err().is(errDeadlineExceeded()));

    cancel();  // cancelling afterwards keeps the first reason
    EXPECT_TRUE(ctx.err() == errDeadlineExceeded());
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
    // Zero and negative timeouts give a deadline already in the past, so the context must be done
    // as soon as withTimeout returns, with no waiting.
    for (Duration timeout : {Duration(0), Duration(-5s)}) {
        auto [ctx, cancel] = withTimeout(Context::background(), timeout);
        EXPECT_TRUE(ctx.done());
        EXPECT_TRUE(ctx.err() == errDeadlineExceeded());
    }
}

// The parent's cancel reaches the grandchild through the child, and the reason is canceled even
// though the grandchild has an hour-long timeout of its own.
TEST(Context, CancelReachesEveryDescendant) {
    auto [parent, cancelParent] = withCancel(Context::background());
    auto [child, cancelChild] = withCancel(parent);
    auto [grandchild, cancelGrandchild] = withTimeout(child, kLong);

    cancelParent();
    EXPECT_TRUE(child.done());
    EXPECT_TRUE(grandchild.done());
    EXPECT_TRUE(child.err() == errCanceled());
    EXPECT_TRUE(grandchild.err() == errCanceled());
}

TEST(Context, ChildCancelLeavesParentAndSiblingAlone) {
    auto [parent, cancelParent] = withCancel(Context::background());
    auto [child, cancelChild] = withCancel(parent);
    auto [sibling, cancelSibling] = withTimeout(parent, kLong);

    cancelChild();
    EXPECT_TRUE(child.done());
    EXPECT_FALSE(parent.done());
    EXPECT_FALSE(parent.err());
    EXPECT_FALSE(sibling.done());
}

// The child has no timeout of its own; it ends only because the parent's 20 ms deadline passes,
// and it takes the parent's reason.
TEST(Context, ParentDeadlineReachesTheChild) {
    auto [parent, cancelParent] = withTimeout(Context::background(), 20ms);
    auto [child, cancelChild] = withCancel(parent);
    ASSERT_TRUE(child.doneSignal().waitFor(kPatience));
    EXPECT_TRUE(child.err() == errDeadlineExceeded());
    EXPECT_TRUE(parent.done());
}

// A child derived from an already cancelled parent is done immediately with the parent's reason,
// despite its hour-long timeout.
TEST(Context, ChildOfADoneParentIsDoneAtOnce) {
    auto [parent, cancelParent] = withCancel(Context::background());
    cancelParent();
    auto [child, cancelChild] = withTimeout(parent, kLong);
    EXPECT_TRUE(child.done());
    EXPECT_TRUE(child.err() == errCanceled());
}

// A child gets the earlier of the parent's deadline and the one requested: asking for two hours
// gives the parent's one-hour deadline, and withCancel inherits that deadline unchanged.
TEST(Context, ChildDeadlineIsNeverLaterThanTheParents) {
    auto [parent, cancelParent] = withTimeout(Context::background(), kLong);
    ASSERT_TRUE(parent.deadline());
    const auto parentDeadline = *parent.deadline();

    auto [later, cancelLater] = withTimeout(parent, 2 * kLong);
    ASSERT_TRUE(later.deadline());
    EXPECT_EQ(*later.deadline(), parentDeadline);

    auto [plain, cancelPlain] = withCancel(parent);
    ASSERT_TRUE(plain.deadline());
    EXPECT_EQ(*plain.deadline(), parentDeadline);

    // withDeadline takes an absolute time point, and ten minutes is sooner than the parent's hour,
    // so exact equality is expected.
    const auto sooner = Clock::now() + 10min;
    auto [earlier, cancelEarlier] = withDeadline(parent, sooner);
    ASSERT_TRUE(earlier.deadline());
    EXPECT_EQ(*earlier.deadline(), sooner);

    // A child of a parent with a later deadline that expires first does not
    // end the parent.
    auto [quick, cancelQuick] = withTimeout(parent, 10ms);
    ASSERT_TRUE(quick.doneSignal().waitFor(kPatience));
    EXPECT_TRUE(quick.err() == errDeadlineExceeded());
    EXPECT_FALSE(parent.done());
}

}  // namespace
}  // namespace vantral::base
