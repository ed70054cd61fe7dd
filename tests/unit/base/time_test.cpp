// Wall-clock time as text: RFC 3339 with the local offset, and calendar fields.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "base/time.h"
#include "test_util.h"

#ifndef _WIN32
#include <cstdlib>
#include <ctime>
#endif

namespace vantral::base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-03-02 08:30:00 UTC.
const WallTime kAt = WallTime{sys_days{2026y / 3 / 2} + 8h + 30min};

#ifndef _WIN32
using vantral::testing::timeZone;

// POSIX TZ strings give the offset with the sign inverted: "<+0530>-5:30" is UTC+05:30, or 19800
// s. The fraction loses trailing zeros, so 500 ms becomes ".5" and 120 ms becomes ".12". Whole
// seconds have no fraction, and a zero offset is written "Z".
TEST(RFC3339, FormatsWithTheLocalOffsetOfTheInstant) {
    const struct {
        const char* tz;
        WallTime t;
        std::string want;
        std::int32_t offset;
    } cases[] = {
        {"UTC0", kAt, "2026-03-02T08:30:00Z", 0},
        {"UTC0", kAt + 500ms, "2026-03-02T08:30:00.5Z", 0},
        {"UTC0", kAt + 1ns, "2026-03-02T08:30:00.000000001Z", 0},
        {"UTC0", kAt + 123456789ns, "2026-03-02T08:30:00.123456789Z", 0},
        {"UTC0", kAt + 120ms, "2026-03-02T08:30:00.12Z", 0},
        {"<+0530>-5:30", kAt, "2026-03-02T14:00:00+05:30", 19800},
        {"<-03>3", kAt + 7ms, "2026-03-02T05:30:00.007-03:00", -10800},
        {"<-03>3", WallTime{sys_days{2026y / 1 / 1}}, "2025-12-31T21:00:00-03:00", -10800},
        {"UTC0", WallTime{sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 750ms}, "1969-12-31T23:59:59.75Z", 0},
        // Central European time: the offset of the instant, not of today.
        {"CET-1CEST,M3.5.0,M10.5.0/3", WallTime{sys_days{2026y / 7 / 1} + 12h}, "2026-07-01T14:00:00+02:00", 7200},
        {"CET-1CEST,M3.5.0,M10.5.0/3", WallTime{sys_days{2026y / 1 / 1} + 12h}, "2026-01-01T13:00:00+01:00", 3600},
    };
    for (const auto& c : cases) {
        // Set per case, so formatting and the offset lookup both see this zone.
        timeZone tz(c.tz);
        EXPECT_EQ(formatRFC3339(c.t), c.want) << c.tz;
        // floor, not truncation: 1969-12-31T23:59:59.75 lies before the epoch, and its offset must
        // be taken at the earlier whole second.
        EXPECT_EQ(localUTCOffsetSeconds(floor<seconds>(c.t).time_since_epoch().count()), c.offset) << c.want;
        // Parsing the formatted text must give back the exact instant, nanoseconds included.
        auto back = parseRFC3339(c.want);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, c.t) << c.want;
    }
}
#endif

// Runs in the process's own zone, on every platform. The fraction is optional and never ends in 0.
// kAt plus 180 days may fall under a different DST offset than kAt.
TEST(RFC3339, ShapeAndRoundTripInTheLocalZone) {
    const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d))");
    for (const WallTime t : {kAt, kAt + 1ns, kAt + 999999999ns, WallTime{}, kAt + 24h * 180, wallNow()}) {
        const std::string text = formatRFC3339(t);
        EXPECT_TRUE(std::regex_match(text, shape)) << text;
        auto back = parseRFC3339(text);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, t) << text;
    }
}

// Ten fraction digits are accepted and cut to nanoseconds. The offset needs a colon and an hour
// below 24. The day is checked against the calendar: 2026-02-29 fails while 2024-02-29 parses.
// Years that WallTime cannot hold get their own error.
TEST(RFC3339, Parsing) {
    const struct {
        const char* text;
        std::optional<WallTime> want;
        const char* error;  // the error's text after "parsing time \"<text>\": "
    } cases[] = {
        {"2026-03-02T08:30:00Z", kAt, ""},
        {"2026-03-02T14:00:00+05:30", kAt, ""},
        {"2026-03-02T05:30:00-03:00", kAt, ""},
        {"2026-03-02T08:30:00.5Z", kAt + 500ms, ""},
        {"2026-03-02T08:30:00.123456789Z", kAt + 123456789ns, ""},
        {"2026-03-02T08:30:00.1234567891Z", kAt + 123456789ns, ""},
        {"2024-02-29T00:00:00Z", WallTime{sys_days{2024y / 2 / 29}}, ""},
        {"1970-01-01T00:00:00+01:00", WallTime{} - 1h, ""},
        {"2026-03-02T08:30:00", std::nullopt, "not an RFC 3339 date-time"},
        {"2026-03-02 08:30:00Z", std::nullopt, "not an RFC 3339 date-time"},
        {"2026-03-02T08:30:00.Z", std::nullopt, "not an RFC 3339 date-time"},
        {"2026-03-02T08:30:00Zx", std::nullopt, "not an RFC 3339 date-time"},
        {"2026-03-02T08:30:00+0530", std::nullopt, "not an RFC 3339 date-time"},
        {"2026-03-02T08:30:00+24:00", std::nullopt, "not an RFC 3339 date-time"},
        {"26-03-02T08:30:00Z", std::nullopt, "not an RFC 3339 date-time"},
        {"", std::nullopt, "not an RFC 3339 date-time"},
        {"2026-13-02T08:30:00Z", std::nullopt, "a field is out of range"},
        {"2026-02-29T08:30:00Z", std::nullopt, "a field is out of range"},
        {"2026-03-02T24:00:00Z", std::nullopt, "a field is out of range"},
        {"2026-03-02T08:60:00Z", std::nullopt, "a field is out of range"},
        {"2026-03-02T08:30:60Z", std::nullopt, "a field is out of range"},
        {"9999-01-01T00:00:00Z", std::nullopt, "year out of range"},  // beyond what WallTime holds
        {"1600-01-01T00:00:00Z", std::nullopt, "year out of range"},
    };
    for (const auto& c : cases) {
        auto got = parseRFC3339(c.text);
        // Success must match whether the case expects a value.
        EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got && c.want) {
            EXPECT_EQ(*got, *c.want) << c.text;
        }
        if (!got) {
            // Every error message starts with the quoted input, followed by the case's reason.
            EXPECT_EQ(got.error().message(), "parsing time \"" + std::string(c.text) + "\": " + c.error);
        }
    }
}

// Fields are those of the instant shifted by the offset in seconds. 60 s past 2024-02-29 23:59
// crosses the leap day into 2024-03-01. One nanosecond before the epoch gives 23:59:59.999999999,
// so negative instants floor.
TEST(CivilTime, FieldsAtAnOffset) {
    const struct {
        WallTime t;
        std::int32_t offset;
        CivilTime want;
    } cases[] = {
        {kAt + 250ms, 0, {2026, 3, 2, 8, 30, 0, 250000000}},
        {kAt, 19800, {2026, 3, 2, 14, 0, 0, 0}},
        {WallTime{sys_days{2026y / 1 / 1}}, -10800, {2025, 12, 31, 21, 0, 0, 0}},
        {WallTime{} - 1ns, 0, {1969, 12, 31, 23, 59, 59, 999999999}},
        {WallTime{sys_days{2024y / 2 / 29} + 23h + 59min}, 60, {2024, 3, 1, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const CivilTime got = civilTime(c.t, c.offset);
        EXPECT_EQ(got, c.want) << got.year << "-" << got.month << "-" << got.day << " " << got.hour << ":"
                               << got.minute << ":" << got.second << "." << got.nanosecond;
    }
}

}  // namespace
}  // namespace vantral::base
