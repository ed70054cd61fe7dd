// Datagram paths for the transport tests: an in-memory pair (each end
// delivers on a thread of its own, as the ICE agent does, with an optional
// filter that drops chosen datagrams); and what a test's observer of either
// end records under, with the wait for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/format.h"
#include "webrtc/datagram.h"

namespace vantral::webrtc::testing {

// What handlers record, under `mu`; note() changes it and wakes waitFor().
struct observed {
    std::mutex mu;
    std::condition_variable cv;

    template <class F>
    void note(F f) {
        {
            std::lock_guard lock(mu);
            f();
        }
        cv.notify_all();
    }
    template <class P>
    bool waitFor(P pred) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(20), pred);
    }
};

class memoryLink {
public:
    // Returns true to drop the datagram; `from` is 0 or 1.
    using filter = std::function<bool(int from, std::string_view datagram)>;

    class end : public datagramTransport {
    public:
        base::Error Send(std::string_view datagram) override { return link_->carry(index_, datagram); }
        void setReceiver(std::function<void(std::string_view)> receiver) override {
            std::lock_guard lock(receiverMu_);
            receiver_ = std::move(receiver);
        }

    private:
        friend class memoryLink;
        memoryLink* link_ = nullptr;
        int index_ = 0;
        std::mutex receiverMu_;
        std::function<void(std::string_view)> receiver_;
        std::mutex mu_;
        std::condition_variable cv_;
        std::deque<std::string> queue_;
        std::thread thread_;
    };

    explicit memoryLink(filter f = nullptr) : filter_(std::move(f)) {
        for (int i = 0; i < 2; ++i) {
            ends_[i].link_ = this;
            ends_[i].index_ = i;
            ends_[i].thread_ = std::thread([this, i] { deliver(ends_[i]); });
        }
    }
    ~memoryLink() { shutDown(); }
    // Ends the delivery threads (both ends then drop everything).
    void shutDown() {
        for (end& e : ends_) {
            {
                std::lock_guard lock(e.mu_);
                stop_ = true;
            }
            e.cv_.notify_all();
        }
        for (end& e : ends_)
            if (e.thread_.joinable()) e.thread_.join();
    }
    end& operator[](int i) { return ends_[i]; }
    std::size_t dropped() const { return dropped_; }
    // Cuts the link: every later datagram is lost.
    void cut() { cut_ = true; }

private:
    base::Error carry(int from, std::string_view datagram) {
        if (cut_ || (filter_ && filter_(from, datagram))) {
            ++dropped_;
            return {};
        }
        end& to = ends_[1 - from];
        {
            std::lock_guard lock(to.mu_);
            if (stop_) return base::Errorf("link closed");
            to.queue_.emplace_back(datagram);
        }
        to.cv_.notify_all();
        return {};
    }
    void deliver(end& e) {
        std::unique_lock lock(e.mu_);
        for (;;) {
            e.cv_.wait(lock, [&] { return stop_ || !e.queue_.empty(); });
            if (stop_) return;
            std::string d = std::move(e.queue_.front());
            e.queue_.pop_front();
            lock.unlock();
            std::function<void(std::string_view)> receiver;
            {
                std::lock_guard r(e.receiverMu_);
                receiver = e.receiver_;
            }
            if (receiver) receiver(d);
            lock.lock();
        }
    }

    filter filter_;
    end ends_[2];
    std::atomic<bool> stop_{false};
    std::atomic<bool> cut_{false};
    std::atomic<std::size_t> dropped_{0};
};

}  // namespace vantral::webrtc::testing
