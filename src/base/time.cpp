/*
 * Converts nanosecond wall-clock instants to calendar fields and to and from RFC 3339 text. An
 * instant is first split into floored seconds and nanoseconds. The seconds are then shifted by an
 * offset and turned into a date through std::chrono calendar types. Parsing runs the other way and
 * checks that the result fits the nanosecond range.
 */
#include "base/time.h"

#include <climits>
#include <cstdio>

#include "base/format.h"

namespace vantral::base {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Splits an instant into whole seconds since 1970 (rounded down) and nanoseconds.
void splitTime(WallTime t, std::int64_t& secs, std::int64_t& nanos) {
    const std::int64_t ns = t.time_since_epoch().count();
    secs = ns / kNanosPerSecond;
    nanos = ns % kNanosPerSecond;
    // Floors for instants before 1970: -1.5 s is -1500000000 ns, giving secs -1 and nanos
    // -500000000, which are corrected to secs -2 and nanos 500000000.
    if (nanos < 0) {
        nanos += kNanosPerSecond;
        --secs;
    }
}

CivilTime civilOfSeconds(std::int64_t secs) {
    std::int64_t dayCount = secs / 86400;
    std::int64_t rest = secs % 86400;
    // Days are floored the same way: secs -1 gives day -1 and rest 86399, that is, 1969-12-31
    // 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --dayCount;
    }
    const std::chrono::year_month_day ymd{std::chrono::sys_days{days{dayCount}}};
    CivilTime c;
    c.year = static_cast<int>(ymd.year());
    c.month = static_cast<unsigned>(ymd.month());
    c.day = static_cast<unsigned>(ymd.day());
    c.hour = static_cast<unsigned>(rest / 3600);
    c.minute = static_cast<unsigned>(rest % 3600 / 60);
    c.second = static_cast<unsigned>(rest % 60);
    return c;
}

// Reads `n` decimal digits at `pos`.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

}  // namespace

WallTime wallNow() { return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()); }

CivilTime civilTime(WallTime t, std::int32_t offsetSeconds) {
    std::int64_t secs, nanos;
    splitTime(t, secs, nanos);
    CivilTime c = civilOfSeconds(secs + offsetSeconds);
    c.nanosecond = static_cast<std::uint32_t>(nanos);
    return c;
}

std::string formatRFC3339(WallTime t) {
    std::int64_t secs, nanos;
    splitTime(t, secs, nanos);
    // The offset is the one in force at this instant, so summer and winter dates can carry
    // different offsets.
    const std::int32_t offset = localUTCOffsetSeconds(secs);
    const CivilTime c = civilTime(t, offset);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", c.year, c.month, c.day, c.hour, c.minute,
                  c.second);
    std::string out = buf;
    if (c.nanosecond != 0) {
        std::snprintf(buf, sizeof buf, ".%09u", static_cast<unsigned>(c.nanosecond));
        std::string frac = buf;
        while (frac.back() == '0') frac.pop_back();
        out += frac;
    }
    if (offset == 0) {
        out += 'Z';
    } else {
        // Only whole minutes are shown, with the sign applied separately: 19800 seconds is 330
        // minutes, printed "+05:30".
        const std::int32_t minutes = (offset < 0 ? -offset : offset) / 60;
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
        out += buf;
    }
    return out;
}

Result<WallTime> parseRFC3339(std::string_view s) {
    const auto bad = [&] { return fail(Errorf("parsing time %q: not an RFC 3339 date-time", s)); };
    int year, month, day, hour, minute, second;
    // digits checks the bounds itself, so a short string fails before any byte past its end is
    // read.
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
        !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
        return bad();
    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t count = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits past the ninth are consumed but ignored, and fewer digits are padded below:
            // ".5" gives count 1 and nanos 5 times ten to the eighth.
            if (count < 9) nanos = nanos * 10 + (s[pos] - '0');
            ++count;
            ++pos;
        }
        if (count == 0) return bad();
        for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    }
    int offset = 0;
    if (pos < s.size() && s[pos] == 'Z') {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
            oh > 23 || om > 59)
            return bad();
        // The offset is in seconds east of UTC. Subtracting it below turns local time into UTC, so
        // 14:00+05:30 becomes 08:30Z.
        offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return bad();
    }
    if (pos != s.size()) return bad();
    const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                          std::chrono::day{static_cast<unsigned>(day)}};
    // year_month_day::ok rejects days past the month's end, such as February 30.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
        return fail(Errorf("parsing time %q: a field is out of range", s));
    }
    const std::int64_t secs = static_cast<std::int64_t>(std::chrono::sys_days{ymd}.time_since_epoch().count()) * 86400 +
                              hour * 3600 + minute * 60 + second - offset;
    // The range of nanosecond time points: about the years 1678 to 2261.
    constexpr std::int64_t limit = INT64_MAX / kNanosPerSecond - 1;
    // This bound keeps secs times 1e9 plus nanos inside int64 for the multiplication below.
    if (secs > limit || secs < -limit) return fail(Errorf("parsing time %q: year out of range", s));
    return WallTime{nanoseconds{secs * kNanosPerSecond + nanos}};
}

}  // namespace vantral::base
