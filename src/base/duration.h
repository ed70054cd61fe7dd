// Durations and their text form ("1.052s", "850ms", "1m30s", "1h0m0s", "0s").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantral::base {

using Duration = std::chrono::nanoseconds;

// The duration text: hours and minutes in front for long values, seconds with
// the fraction's trailing zeros dropped, values under a second in ms/µs/ns.
std::string durationText(Duration d);

// `d` rounded to a multiple of `m`, halves away from zero (m <= 0: unchanged).
Duration roundDuration(Duration d, Duration m);

// Parses a duration such as "300ms", "-1.5h" or "1h30m45.5s" (units ns, us,
// µs, ms, s, m, h; "0" alone is zero).
Result<Duration> parseDuration(std::string_view text);

}  // namespace vantral::base
