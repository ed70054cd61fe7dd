// Recognises that the computer slept, the process was paused or the clock
// jumped: a wall-clock gap of more than 45 seconds between heartbeat ticks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/error.h"

namespace vantral::client {

inline constexpr std::chrono::seconds kSuspendThreshold{45};

// The sleep error, "system sleep or clock jump detected".
const base::Error& errSleep();

struct gapVerdict {
    std::chrono::nanoseconds gap;
    bool suspended;
};

// The wall-clock gap from `earlier` to `later` (Unix nanoseconds) and
// whether it exceeds 45 seconds.
gapVerdict suspendGap(std::int64_t earlierUnixNano, std::int64_t laterUnixNano);

class suspendWatch {
public:
    explicit suspendWatch(std::int64_t startUnixNano) : lastTick_(startUnixNano) {}
    gapVerdict tick(std::int64_t nowUnixNano);
    bool wasSuspended(std::int64_t nowUnixNano) const;

private:
    std::atomic<std::int64_t> lastTick_;
    std::atomic<bool> suspended_{false};
};

}  // namespace vantral::client
