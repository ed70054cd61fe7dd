#include "client/session/suspend_watch.h"

namespace vantral::client {

const base::Error& errSleep() {
    static const base::Error e = base::Error::New("system sleep or clock jump detected");
    return e;
}

gapVerdict suspendGap(std::int64_t earlier, std::int64_t later) {
    const std::chrono::nanoseconds gap(later - earlier);
    return {gap, gap > kSuspendThreshold};
}

gapVerdict suspendWatch::tick(std::int64_t now) {
    const gapVerdict v = suspendGap(lastTick_.exchange(now), now);
    if (v.suspended) suspended_.store(true);
    return v;
}

bool suspendWatch::wasSuspended(std::int64_t now) const {
    return suspended_.load() || suspendGap(lastTick_.load(), now).suspended;
}

}  // namespace vantral::client
