/*
 * Implements cancellation contexts as shared State objects that finish at most once with an error.
 * A child made by withCancel watches its parent's done signal and finishes with the parent's
 * error, and its cancel function finishes it with errCanceled. withDeadline adds a timer on the
 * global TimerQueue that finishes it with errDeadlineExceeded; the state's destructor cancels that
 * timer.
 */
#include "base/context.h"

#include <mutex>

#include "base/timer.h"

namespace vantral::base {

struct Context::State {
    Signal done;
    std::mutex mu;
    Error err;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    Signal::Subscription parentSub;
    TimerQueue::Id timer = 0;

    // The first caller wins: later calls see err already set and neither overwrite it nor raise
    // done again. err is set before done is raised, so anyone woken by done reads a non-empty err.
    void finish(const Error& why) {
        {
            std::lock_guard lk(mu);
            if (err) return;
            err = why;
        }
        done.raise();
    }
    ~State() {
        if (timer != 0) TimerQueue::global().cancel(timer);
    }
};

const Error& errCanceled() {
    // One Error object per kind, so is(), which compares node identity, matches it across all
    // contexts.
    static const Error e = Error::New("context canceled");
    return e;
}

const Error& errDeadlineExceeded() {
    static const Error e = Error::New("context deadline exceeded");
    return e;
}

Context Context::background() {
    // Every call returns a copy sharing one state, for which no cancel function or timer is ever
    // made.
    static const Context bg(std::make_shared<State>());
    return bg;
}

const Signal& Context::doneSignal() const { return state_->done; }

std::optional<std::chrono::steady_clock::time_point> Context::deadline() const { return state_->deadline; }

Error Context::err() const {
    std::lock_guard lk(state_->mu);
    return state_->err;
}

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
    auto s = std::make_shared<Context::State>();
    s->deadline = parent.deadline();
    // Callbacks hold weak pointers so they never keep the child or parent alive; if either is
    // already gone, they do nothing.
    std::weak_ptr<Context::State> weak = s;
    std::weak_ptr<Context::State> parentWeak = parent.state_;
    s->parentSub = parent.doneSignal().subscribe([weak, parentWeak] {
        auto self = weak.lock();
        auto p = parentWeak.lock();
        if (self && p) self->finish(Context(p).err());
    });
    CancelFunc cancel = [weak] {
        if (auto self = weak.lock()) self->finish(errCanceled());
    };
    return {Context(s), cancel};
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent, std::chrono::steady_clock::time_point deadline) {
    auto [ctx, cancel] = withCancel(parent);
    auto s = ctx.state_;
    // A parent deadline at or before the requested one already governs the child, so no timer is
    // added.
    if (s->deadline && *s->deadline <= deadline) return {ctx, cancel};
    s->deadline = deadline;
    if (deadline <= std::chrono::steady_clock::now()) {
        s->finish(errDeadlineExceeded());
        return {ctx, cancel};
    }
    std::weak_ptr<Context::State> weak = s;
    s->timer = TimerQueue::global().schedule(deadline, [weak] {
        if (auto self = weak.lock()) self->finish(errDeadlineExceeded());
    });
    return {ctx, cancel};
}

std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration timeout) {
    return withDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

}  // namespace vantral::base
