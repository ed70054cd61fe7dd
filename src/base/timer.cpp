/*
 * One background thread runs callbacks in time order from a multimap guarded by one mutex.
 * schedule wakes the thread only when the new entry becomes the earliest. cancel removes a waiting
 * entry or, for the callback running now, waits on a second condition variable until it returns.
 */
#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace vantral::base {

struct TimerQueue::Impl {
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable idle;
    std::multimap<Clock::time_point, std::pair<Id, std::function<void()>>> due;
    // Ids start at 1 so that running == 0 means no callback is in progress.
    Id nextId = 1;
    Id running = 0;
    std::thread::id runner;
    bool stopping = false;
    std::thread thread;

    void loop() {
        std::unique_lock lk(mu);
        while (!stopping) {
            if (due.empty()) {
                cv.wait(lk);
                continue;
            }
            auto it = due.begin();
            if (const Clock::time_point when = it->first; Clock::now() < when) {
                // The loop goes back to the top after waking, because an earlier timer or a cancel
                // may have changed the front.
                cv.wait_until(lk, when);  // `it` may be gone when this returns
                continue;
            }
            auto [id, fn] = std::move(it->second);
            due.erase(it);
            running = id;
            // The lock is dropped while the callback runs, so the callback may schedule or cancel
            // timers itself.
            lk.unlock();
            fn();
            lk.lock();
            running = 0;
            idle.notify_all();
        }
    }
};

TimerQueue& TimerQueue::global() {
    static TimerQueue q;
    return q;
}

TimerQueue::TimerQueue() : impl_(new Impl) {
    impl_->thread = std::thread([this] { impl_->loop(); });
    impl_->runner = impl_->thread.get_id();
}

TimerQueue::~TimerQueue() {
    {
        std::lock_guard lk(impl_->mu);
        // Entries still due are dropped without running once the loop sees this.
        impl_->stopping = true;
        impl_->cv.notify_all();
    }
    impl_->thread.join();
    delete impl_;
}

TimerQueue::Id TimerQueue::schedule(Clock::time_point when, std::function<void()> fn) {
    std::lock_guard lk(impl_->mu);
    const Id id = impl_->nextId++;
    const bool first = impl_->due.empty() || when < impl_->due.begin()->first;
    impl_->due.emplace(when, std::make_pair(id, std::move(fn)));
    if (first) impl_->cv.notify_all();
    return id;
}

bool TimerQueue::cancel(Id id) {
    std::unique_lock lk(impl_->mu);
    for (auto it = impl_->due.begin(); it != impl_->due.end(); ++it) {
        if (it->second.first == id) {
            impl_->due.erase(it);
            return true;
        }
    }
    // If the timer thread cancelled its own running callback it would wait forever, so in that
    // case it returns at once.
    if (impl_->running == id && std::this_thread::get_id() != impl_->runner) {
        impl_->idle.wait(lk, [&] { return impl_->running != id; });
    }
    return false;
}

}  // namespace vantral::base
