// Link figures of one connection, the heartbeat that probes the server every
// 2 seconds (and drives the suspend watch), and the periodic printer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/signal.h"
#include "client/ports/ports.h"
#include "client/session/suspend_watch.h"
#include "protocol/message.h"

namespace vantral::client {

inline constexpr std::size_t kMaxPendingProbes = 8;

struct metricsSnapshot {
    linkMode mode = linkMode::online;
    std::int64_t serverRTT = 0;
    std::int64_t peerRTT = 0;
    std::uint64_t losses = 0;
    std::uint64_t reconnects = 0;
};

class metricsState : public linkMetrics {
public:
    explicit metricsState(std::string role = "client", linkMode mode = linkMode::online)
        : role_(std::move(role)), mode_(mode) {}

    void setMode(linkMode mode) override;
    linkMode modeSnapshot() const override;
    void setPeerServerRTT(std::int64_t ms);
    void incLosses() override;
    void incReconnects() override;
    // Records a probe; the oldest is dropped when 8 are already pending.
    void addPing(const std::string& id, std::int64_t sentAtUnixNano);
    // Settles a probe with the server's answer and reports the figures.
    void handlePong(messageWriter& writer, const protocol::Message& pong);
    // Same, with the receive time given (Unix nanoseconds).
    void handlePongAt(messageWriter& writer, const protocol::Message& pong, std::int64_t nowUnixNano);
    metricsSnapshot snapshot() const;
    std::size_t pendingCount() const;
    bool isPending(const std::string& id) const;

private:
    mutable std::mutex mu_;
    std::string role_;
    linkMode mode_;
    std::int64_t serverRTT_ = 0;
    std::int64_t peerRTT_ = 0;
    std::uint64_t losses_ = 0;
    std::uint64_t reconnects_ = 0;
    std::map<std::string, std::int64_t> pending_;
};

std::int64_t unixNanoNow();

// Sends a probe every `interval` (2 s when not positive) until `done`, a
// failed send, or a detected suspension.
void startMetricPingerWithInterval(messageWriter& conn, metricsState& metrics, const base::Signal& done,
                                   std::chrono::nanoseconds interval, suspendWatch* watch);

// Prints the figures every 5 seconds until `done`.
void printMetrics(const metricsState& metrics, const base::Signal& done);

}  // namespace vantral::client
