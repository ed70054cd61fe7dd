// A process-wide timer thread: runs short callbacks at given times.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace vantral::base {

class TimerQueue {
public:
    using Clock = std::chrono::steady_clock;
    using Id = std::uint64_t;

    static TimerQueue& global();

    // Runs `fn` on the timer thread at `when`. Callbacks must be short.
    Id schedule(Clock::time_point when, std::function<void()> fn);
    // Removes a timer that has not fired; true when it was removed. When the
    // callback is running on another thread, waits until it has finished.
    bool cancel(Id id);

    TimerQueue();
    ~TimerQueue();
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace vantral::base
