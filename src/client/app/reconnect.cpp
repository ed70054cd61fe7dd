/*
 * Runs client sessions in a loop, sleeping a jittered, growing back-off between them and passing
 * each session the category of the last disconnect. runForeverWith takes its session runner,
 * random source, sleep and clock as hooks; runForever fills them with the real ones.
 */
#include "client/app/reconnect.h"

#include <random>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "client/session/session.h"
#include "client/session/suspend_watch.h"
#include "net/conn.h"
#include "net/websocket.h"

namespace vantral::client {

std::string disconnectCategory(const base::Error& err) {
    // The checks run in this order, so an error that is both a sleep and a timeout reports
    // sleep_detected.
    if (err.is(errSleep())) return "sleep_detected";
    if (err.is(errInternalRecovered())) return "client_panic";
    if (err.hasTag(net::kCloseTag)) return "server_closed";
    if (net::isTimeout(err)) return "read_timeout";
    return "connection_error";
}

backoff backoff::fromOptions(base::Duration reconnectDelay, base::Duration maxReconnectDelay) {
    backoff b;
    // A zero or negative delay becomes one second, and the maximum is raised to at least the
    // initial delay. For example, a delay of 0 with a maximum of 500ms gives 1s and 1s.
    b.initial = reconnectDelay > base::Duration::zero() ? reconnectDelay : std::chrono::seconds(1);
    b.maximum = std::max(maxReconnectDelay, b.initial);
    b.delay = b.initial;
    return b;
}

base::Duration backoff::jittered(double r) const {
    if (delay <= base::Duration::zero()) return base::Duration::zero();
    // Also catches NaN, which fails every comparison.
    if (!(r >= 0)) r = 0;
    if (r > 1) r = 1;
    // Up to 1.2 × the delay: past the largest duration it stays at the largest.
    const long double scaled = static_cast<long double>(delay.count()) * (0.8L + 0.4L * r);
    if (scaled >= static_cast<long double>(base::Duration::max().count())) return base::Duration::max();
    return base::Duration(static_cast<std::int64_t>(scaled));
}

void backoff::grow() {
    if (delay > maximum) return;
    // Comparing against half the maximum keeps delay*2 from overflowing. With 1s and 30s, the
    // delays run 1, 2, 4, 8 and 16 seconds, then 30.
    delay = delay > maximum / 2 ? maximum : delay * 2;
}

void runForeverWith(clientOptions opts, const reconnectHooks& hooks) {
    backoff b = backoff::fromOptions(opts.reconnectDelay, opts.maxReconnectDelay);
    std::string reason;
    for (;;) {
        opts.reconnectReason = reason;
        const auto started = hooks.now();
        base::Error err = hooks.runSession(opts);
        if (!err) return;
        // Errors tagged as before registration keep the previous reason, so the next registration
        // still reports the last real disconnect.
        if (!err.hasTag(kPreRegistrationTag)) reason = disconnectCategory(err);
        // A session lasting 30 seconds or more, or one ended by sleep, restarts the back-off at
        // the initial delay.
        if (hooks.now() - started >= std::chrono::seconds(30) || err.is(errSleep())) b.delay = b.initial;
        const base::Duration wait = b.jittered(hooks.random());
        base::logPrintf("client stopped: %v; reconnecting in %s", err,
                        base::durationText(base::roundDuration(wait, std::chrono::milliseconds(1))));
        hooks.sleep(wait);
        b.grow();
    }
}

void runForever(clientOptions opts) {
    std::mt19937_64 gen(std::random_device{}());
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    runForeverWith(std::move(opts), reconnectHooks{
                                        runClient,
                                        [&] { return uniform(gen); },
                                        [](base::Duration d) { std::this_thread::sleep_for(d); },
                                        [] { return std::chrono::steady_clock::now(); },
                                    });
}

}  // namespace vantral::client
