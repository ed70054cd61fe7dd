/*
 * Reads the local offset from UTC for an instant from localtime_r's tm_gmtoff, falling back to 0.
 */
#include <ctime>

#include "base/time.h"

namespace vantral::base {

std::int32_t localUTCOffsetSeconds(std::int64_t unixSeconds) {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return 0;
    return static_cast<std::int32_t>(tm.tm_gmtoff);
}

}  // namespace vantral::base
