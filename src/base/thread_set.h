// Threads whose end is waited for by an owner of their own, not by the code
// that started them: a caller hands work over and returns at once, and the
// owner waits for what is left when it closes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace vantral::base {

class ThreadSet {
public:
    ThreadSet();
    // Waits for every thread still in the set (without a limit).
    ~ThreadSet();
    ThreadSet(const ThreadSet&) = delete;
    ThreadSet& operator=(const ThreadSet&) = delete;

    // Runs `body` on a new thread of the set (the body catches its own
    // faults). Threads of the set that have ended are joined first, so the
    // set holds only running threads and the latest ended ones.
    void start(std::function<void()> body);

    // Waits until every thread of the set has ended or `limit` has passed.
    // Threads still running then are let go (detached: a platform call that
    // never returns cannot be waited for) and their number is returned; the
    // state they use must be owned by the bodies themselves.
    std::size_t waitFor(std::chrono::steady_clock::duration limit);

    // Threads started and not yet ended.
    std::size_t running() const;

private:
    struct shared {
        std::mutex mu;
        std::condition_variable ended;
        std::size_t running = 0;
    };
    struct member {
        std::thread thread;
        std::shared_ptr<bool> done;  // guarded by shared::mu
    };
    void joinEnded();  // with mu_ held

    const std::shared_ptr<shared> s_;
    mutable std::mutex mu_;       // guards members_; taken before s_->mu
    std::list<member> members_;
};

}  // namespace vantral::base
