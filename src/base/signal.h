// One-shot signals, run-once guards and a bounded blocking queue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace vantral::base {

struct SignalState {
    std::atomic<bool> raised{false};
    std::mutex mu;
    std::condition_variable cv;
    std::list<std::shared_ptr<std::function<void()>>> subscribers;
    // Held while the raising thread runs the callbacks, so that a subscriber
    // that goes away waits until its callback has finished.
    std::recursive_mutex dispatch;
};

// A signal that is raised once and never reset. Copies share the signal.
// Waiters wake when it is raised; subscribers are called once, on the raising
// thread (or at once, on the subscribing thread, after the raise).
class Signal {
public:
    Signal() : s_(std::make_shared<SignalState>()) {}

    // Raises the signal; true for the call that raised it.
    bool raise() const;
    bool raised() const { return s_->raised.load(std::memory_order_acquire); }
    void wait() const;
    // Waits up to `d`; true when raised.
    template <class Rep, class Period>
    bool waitFor(std::chrono::duration<Rep, Period> d) const {
        return waitUntil(std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
    }
    bool waitUntil(std::chrono::steady_clock::time_point t) const;

    // The same signal (copies share one).
    friend bool operator==(const Signal& a, const Signal& b) { return a.s_ == b.s_; }

    // Destroying a subscription removes its callback if it has not run.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        Subscription(Subscription&& o) noexcept : state_(std::move(o.state_)), it_(o.it_) {}
        Subscription& operator=(Subscription&& o) noexcept {
            reset();
            state_ = std::move(o.state_);
            it_ = o.it_;
            return *this;
        }
        ~Subscription() { reset(); }
        void reset();

    private:
        friend class Signal;
        std::shared_ptr<SignalState> state_;
        std::list<std::shared_ptr<std::function<void()>>>::iterator it_;
    };
    [[nodiscard]] Subscription subscribe(std::function<void()> fn) const;

private:
    std::shared_ptr<SignalState> s_;
};

// True exactly once: the first call to first() wins.
class OnceGuard {
public:
    bool first() { return !done_.exchange(true, std::memory_order_acq_rel); }
    bool done() const { return done_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> done_{false};
};

// A first-in first-out queue with a fixed capacity that can be closed.
template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

    // Waits while full; false when the queue is closed.
    bool push(T v) {
        std::unique_lock lk(mu_);
        notFull_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_) return false;
        items_.push_back(std::move(v));
        notEmpty_.notify_one();
        return true;
    }
    // Never waits; false when full or closed.
    bool tryPush(T v) {
        std::lock_guard lk(mu_);
        if (closed_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(v));
        notEmpty_.notify_one();
        return true;
    }
    // Waits for an item; nothing once the queue is closed and empty, or when
    // `stop` is raised first.
    std::optional<T> pop(const Signal* stop = nullptr) {
        Signal::Subscription sub;
        if (stop) {
            sub = stop->subscribe([this] {
                std::lock_guard lk(mu_);
                notEmpty_.notify_all();
            });
        }
        std::unique_lock lk(mu_);
        notEmpty_.wait(lk, [&] { return !items_.empty() || closed_ || (stop && stop->raised()); });
        if (stop && stop->raised()) return std::nullopt;
        if (items_.empty()) return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return v;
    }
    void close() {
        std::lock_guard lk(mu_);
        closed_ = true;
        notEmpty_.notify_all();
        notFull_.notify_all();
    }
    bool closed() const {
        std::lock_guard lk(mu_);
        return closed_;
    }
    std::size_t size() const {
        std::lock_guard lk(mu_);
        return items_.size();
    }

private:
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable notEmpty_, notFull_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace vantral::base
