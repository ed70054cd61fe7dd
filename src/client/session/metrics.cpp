/*
 * Keeps one connection's link figures under a single mutex and measures the round trip to the
 * server. The pinger records each probe's id and send time, the pong handler settles the matching
 * probe and sends a report, and the printer shows a snapshot every 5 seconds. Send times are
 * wall-clock Unix nanoseconds because they travel inside the messages, while the loops pace
 * themselves with the steady clock. The pinger also feeds the suspend watch and closes the
 * connection on a suspension or a failed send.
 */
#include "client/session/metrics.h"

#include <algorithm>

#include "base/duration.h"
#include "base/format.h"
#include "base/log.h"
#include "base/stdio.h"
#include "protocol/message_types.h"

namespace vantral::client {

std::int64_t unixNanoNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void metricsState::setMode(linkMode mode) {
    std::lock_guard lk(mu_);
    mode_ = mode;
}

linkMode metricsState::modeSnapshot() const {
    std::lock_guard lk(mu_);
    return mode_;
}

void metricsState::setPeerServerRTT(std::int64_t ms) {
    std::lock_guard lk(mu_);
    peerRTT_ = ms;
}

void metricsState::incLosses() {
    std::lock_guard lk(mu_);
    ++losses_;
}

void metricsState::incReconnects() {
    std::lock_guard lk(mu_);
    ++reconnects_;
}

void metricsState::addPing(const std::string& id, std::int64_t sentAt) {
    std::lock_guard lk(mu_);
    // With 8 probes pending, the one with the smallest send time goes; the map is ordered by id
    // text, not by time, so its values are scanned.
    if (pending_.size() >= kMaxPendingProbes) {
        auto oldest = std::min_element(pending_.begin(), pending_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        pending_.erase(oldest);
    }
    pending_[id] = sentAt;
}

void metricsState::handlePong(messageWriter& writer, const protocol::Message& pong) {
    handlePongAt(writer, pong, unixNanoNow());
}

void metricsState::handlePongAt(messageWriter& writer, const protocol::Message& pong, std::int64_t now) {
    std::int64_t sentAt = 0;
    protocol::Message report = protocol::typed(protocol::kMetricReport);
    {
        std::lock_guard lk(mu_);
        if (auto it = pending_.find(pong.ID); it != pending_.end()) {
            sentAt = it->second;
            pending_.erase(it);
        }
        // An unknown pong id (already evicted or never sent) leaves sentAt at 0 and changes
        // nothing. Otherwise nanoseconds are truncated to milliseconds: sent at 1,000,000,000 and
        // answered at 1,045,600,000 gives 45.
        if (sentAt > 0) serverRTT_ = (now - sentAt) / 1000000;
        report.Role = role_;
        report.Mode = linkModeText(mode_);
        report.ServerRTT = serverRTT_;
        report.Losses = losses_;
        report.Reconnects = reconnects_;
    }
    // The report is written after the lock is released and only for a matched probe, so a slow
    // write never holds the figures.
    if (sentAt > 0) (void)writer.WriteJSON(report);
}

metricsSnapshot metricsState::snapshot() const {
    std::lock_guard lk(mu_);
    return {mode_, serverRTT_, peerRTT_, losses_, reconnects_};
}

std::size_t metricsState::pendingCount() const {
    std::lock_guard lk(mu_);
    return pending_.size();
}

bool metricsState::isPending(const std::string& id) const {
    std::lock_guard lk(mu_);
    return pending_.count(id) > 0;
}

void startMetricPingerWithInterval(messageWriter& conn, metricsState& metrics, const base::Signal& done,
                                   std::chrono::nanoseconds interval, suspendWatch* watch) {
    if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::seconds(2);
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
        if (done.waitUntil(next)) return;
        // Ticks missed while the thread could not run are dropped.
        const auto now = std::chrono::steady_clock::now();
        next += period;
        // Keeps the tick grid. With a 2 s period, next at 10 s and a wake at 15.5 s: next becomes
        // 12, which is past, so it is set to 15.5 + 2 − (3.5 mod 2) = 16.
        if (next <= now) next = now + period - (now - next) % period;
        if (watch) {
            const gapVerdict v = watch->tick(unixNanoNow());
            if (v.suspended) {
                base::logPrintf("检测到电脑休眠或进程暂停（约 %s 未运行），立即重新连接",
                                base::roundDuration(v.gap, std::chrono::seconds(1)));
                (void)conn.Close();
                return;
            }
        }
        protocol::Message ping = protocol::typed(protocol::kMetricPing);
        ping.SentAt = unixNanoNow();
        ping.ID = std::to_string(ping.SentAt);
        ping.Role = "client";
        // Recorded before the send, so a pong arriving at once finds its probe.
        metrics.addPing(ping.ID, ping.SentAt);
        // A non-empty error means the send failed: the connection is closed and the pinger stops.
        if (conn.WriteJSON(ping)) {
            (void)conn.Close();
            return;
        }
    }
}

void printMetrics(const metricsState& metrics, const base::Signal& done) {
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done.waitUntil(next)) {
        next += std::chrono::seconds(5);
        const metricsSnapshot s = metrics.snapshot();
        (void)base::writeStd(base::StdStream::out,
                             base::format("[指标] 模式=%s 客户-服务器=%dms 操作员-服务器=%dms 丢包/重连=%d/%d\n", linkModeText(s.mode),
                                          s.serverRTT, s.peerRTT, s.losses, s.reconnects));
    }
}

}  // namespace vantral::client
