/*
 * Implements the one-shot Signal. raise() sets the flag under mu, wakes waiters and takes the
 * subscriber list, then runs the callbacks while holding dispatch. A Subscription reset before the
 * raise erases its entry; one reset after the raise waits on dispatch until the callbacks have
 * finished.
 */
#include "base/signal.h"

namespace vantral::base {

bool Signal::raise() const {
    std::list<std::shared_ptr<std::function<void()>>> subs;
    // dispatch is taken before mu and held across the callbacks. Because it is recursive, a
    // callback can reset a subscription on the raising thread without deadlock.
    std::lock_guard dispatching(s_->dispatch);
    {
        std::lock_guard lk(s_->mu);
        if (s_->raised.load(std::memory_order_relaxed)) return false;
        s_->raised.store(true, std::memory_order_release);
        subs.swap(s_->subscribers);
        s_->cv.notify_all();
    }
    for (auto& fn : subs) (*fn)();
    return true;
}

void Signal::wait() const {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->raised.load(std::memory_order_relaxed); });
}

bool Signal::waitUntil(std::chrono::steady_clock::time_point t) const {
    std::unique_lock lk(s_->mu);
    return s_->cv.wait_until(lk, t, [&] { return s_->raised.load(std::memory_order_relaxed); });
}

Signal::Subscription Signal::subscribe(std::function<void()> fn) const {
    Subscription sub;
    {
        std::lock_guard lk(s_->mu);
        if (!s_->raised.load(std::memory_order_relaxed)) {
            s_->subscribers.push_back(std::make_shared<std::function<void()>>(std::move(fn)));
            sub.state_ = s_;
            sub.it_ = std::prev(s_->subscribers.end());
            return sub;
        }
    }
    // When the signal is already raised, the callback runs now and the returned subscription is
    // empty.
    fn();
    return sub;
}

void Signal::Subscription::reset() {
    if (!state_) return;
    {
        std::lock_guard lk(state_->mu);
        // After a raise the list was swapped out and the entry is gone.
        if (!state_->raised.load(std::memory_order_relaxed)) {
            state_->subscribers.erase(it_);
            state_.reset();
            return;
        }
    }
    std::lock_guard waitDispatch(state_->dispatch);
    state_.reset();
}

}  // namespace vantral::base
