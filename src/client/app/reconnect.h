// With "reconnect": sessions one after another, a jittered exponential
// back-off between them, and the reason of the last real disconnect sent
// at the next registration.
#pragma once

#include <functional>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "client/app/options.h"

namespace vantral::client {

// "sleep_detected", "client_panic", "server_closed", "read_timeout" or "connection_error".
std::string disconnectCategory(const base::Error& err);

// The back-off state: initial and maximum delays and the current one.
struct backoff {
    base::Duration initial;
    base::Duration maximum;
    base::Duration delay;

    static backoff fromOptions(base::Duration reconnectDelay, base::Duration maxReconnectDelay);
    // delay × (0.8 + 0.4 × r), r in [0, 1] (clamped), truncated to whole nanoseconds.
    base::Duration jittered(double r) const;
    // Doubles the delay up to the maximum.
    void grow();
};

struct reconnectHooks {
    std::function<base::Error(const clientOptions&)> runSession;  // runClient
    std::function<double()> random;                               // uniform in [0, 1)
    std::function<void(base::Duration)> sleep;
    std::function<std::chrono::steady_clock::time_point()> now;
};

// Runs sessions until one ends without error (a local stop).
void runForever(clientOptions opts);
void runForeverWith(clientOptions opts, const reconnectHooks& hooks);

}  // namespace vantral::client
