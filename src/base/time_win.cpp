/*
 * Finds the local offset for an instant by converting it to a UTC SYSTEMTIME and letting Windows
 * turn that into local time for the current time zone. The two are then subtracted as
 * 100-nanosecond tick counts.
 */
#include <windows.h>

#include "base/time.h"

namespace vantral::base {
namespace {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochDifference = 116444736000000000;

bool toSystemTime(std::int64_t ticks, SYSTEMTIME& st) {
    // Instants before 1601 give negative ticks and are refused, so the offset falls back to 0.
    if (ticks < 0) return false;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks));
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
    return FileTimeToSystemTime(&ft, &st) != 0;
}

bool toTicks(const SYSTEMTIME& st, std::int64_t& ticks) {
    FILETIME ft;
    if (!SystemTimeToFileTime(&st, &ft)) return false;
    ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    return true;
}

}  // namespace

std::int32_t localUTCOffsetSeconds(std::int64_t unixSeconds) {
    SYSTEMTIME utc, local;
    const std::int64_t ticks = unixSeconds * 10000000 + kEpochDifference;
    if (!toSystemTime(ticks, utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return 0;
    std::int64_t localTicks = 0;
    if (!toTicks(local, localTicks)) return 0;
    // A tick is 100 ns, so dividing by ten million gives seconds east of UTC.
    return static_cast<std::int32_t>((localTicks - ticks) / 10000000);
}

}  // namespace vantral::base
