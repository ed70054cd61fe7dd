// Wall-clock time as text: RFC 3339 with the local offset from UTC, and the
// calendar fields of an instant.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantral::base {

// A wall-clock instant to the nanosecond (about the years 1678 to 2261).
using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Now, by the wall clock.
WallTime wallNow();

// The calendar fields of an instant in some offset from UTC.
struct CivilTime {
    int year = 1970;
    unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
    std::uint32_t nanosecond = 0;

    bool operator==(const CivilTime&) const = default;
};

// The fields of `t` at `offsetSeconds` east of UTC (0: UTC itself).
CivilTime civilTime(WallTime t, std::int32_t offsetSeconds = 0);

// The local offset from UTC, in seconds east, at the given instant (the
// offset of that instant, daylight saving included, not of today). 0 when
// the system cannot tell.
std::int32_t localUTCOffsetSeconds(std::int64_t unixSeconds);

// RFC 3339 with up to nine fraction digits (trailing zeros dropped, no
// fraction when it is zero) and the local offset from UTC ("Z" when it is 0):
// "2026-03-02T14:00:00.5+05:30".
std::string formatRFC3339(WallTime t);

// Reads what formatRFC3339 writes, with any offset and any number of fraction
// digits (those after the ninth are dropped). Errors:
// "parsing time \"<text>\": not an RFC 3339 date-time", "...: a field is out
// of range", "...: year out of range" (outside what WallTime holds).
Result<WallTime> parseRFC3339(std::string_view text);

}  // namespace vantral::base
