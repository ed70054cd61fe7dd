/*
 * Starts threads, keeps them in a list and joins them later. A shared record holds a counter and a
 * condition variable, and each thread keeps that record alive. This lets waitFor sleep until the
 * count reaches zero, while per-thread done flags let joinEnded join only threads that have
 * finished their body.
 */
#include "base/thread_set.h"

#include <utility>

namespace vantral::base {

ThreadSet::ThreadSet() : s_(std::make_shared<shared>()) {}

ThreadSet::~ThreadSet() {
    std::lock_guard lk(mu_);
    for (member& m : members_) {
        if (m.thread.joinable()) m.thread.join();
    }
}

void ThreadSet::joinEnded() {
    for (auto it = members_.begin(); it != members_.end();) {
        bool done;
        {
            std::lock_guard lk(s_->mu);
            done = *it->done;
        }
        if (!done) {
            ++it;
            continue;
        }
        it->thread.join();  // past its last step: returns at once
        it = members_.erase(it);
    }
}

void ThreadSet::start(std::function<void()> body) {
    std::lock_guard lk(mu_);
    joinEnded();
    auto done = std::make_shared<bool>(false);
    {
        std::lock_guard slk(s_->mu);
        // The count goes up before the thread exists, so waitFor cannot see zero while a started
        // body is still pending.
        s_->running++;
    }
    // The thread keeps the shared record alive: a thread let go by waitFor
    // still finds it after the set is gone.
    std::thread t([s = s_, done, body = std::move(body)] {
        body();
        {
            std::lock_guard slk(s->mu);
            *done = true;
            s->running--;
        }
        s->ended.notify_all();
    });
    members_.push_back(member{std::move(t), std::move(done)});
}

std::size_t ThreadSet::waitFor(std::chrono::steady_clock::duration limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::lock_guard lk(mu_);
    {
        std::unique_lock slk(s_->mu);
        s_->ended.wait_until(slk, until, [&] { return s_->running == 0; });
    }
    joinEnded();
    const std::size_t left = members_.size();
    // Detached threads leave the list, so later calls and the destructor no longer wait for them.
    for (member& m : members_) m.thread.detach();
    members_.clear();
    return left;
}

std::size_t ThreadSet::running() const {
    std::lock_guard slk(s_->mu);
    return s_->running;
}

}  // namespace vantral::base
