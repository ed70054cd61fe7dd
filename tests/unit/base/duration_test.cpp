/*
 * Checks the nanosecond Duration helpers against fixed tables. durationText renders a value in the
 * log form. roundDuration snaps a value to the nearest multiple. parseDuration reads text back, or
 * returns an Error whose message names the fault. Each table test loops over its cases and prints
 * the raw nanosecond count on failure, and the last test feeds durationText output into
 * parseDuration to tie both directions together at both limits.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>

#include "base/duration.h"

namespace vantral::base {
namespace {

using namespace std::chrono_literals;

// The parse table ties kMax to 9223372036854775807ns, and kMin is one below its negation.
// 2562047h47m16.854775807s is the same value: 2562047h is 9223369200s, and 47m16.854775807s adds
// 2836.854775807s.
constexpr Duration kMax = Duration::max();
constexpr Duration kMin = Duration::min();

// Zero prints as 0s. Below one second, the largest fitting unit among ns, µs and ms is used with a
// trimmed fraction. From one minute on, the form is hours, minutes, then fractional seconds, and
// smaller fields are kept as zero once a larger unit appears, so 1h gives 1h0m0s.
TEST(DurationText, MatchesTheLogForm) {
    const struct {
        Duration d;
        const char* want;
    } cases[] = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {999ns, "999ns"},
        {1us, "1µs"},
        {1500ns, "1.5µs"},
        {1ms, "1ms"},
        {850ms, "850ms"},
        {999999999ns, "999.999999ms"},
        {1052ms, "1.052s"},
        {2s, "2s"},
        {16400ms, "16.4s"},
        {59s, "59s"},
        {90s, "1m30s"},
        {1h, "1h0m0s"},
        {61min, "1h1m0s"},
        {1h + 2min + 3004ms, "1h2m3.004s"},
        {-1500ms, "-1.5s"},
        {-850ms, "-850ms"},
        {-1ns, "-1ns"},
        {-90s, "-1m30s"},
        {kMax, "2562047h47m16.854775807s"},
        {kMin, "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(durationText(c.d), c.want) << c.d.count() << "ns";
    }
}

// Halves go away from zero. Against 1ms, 1000500000ns leaves 500000ns over, which is exactly half,
// so it becomes 1001ms and its negation becomes -1001ms. A zero or negative multiple returns the
// input unchanged.
TEST(RoundDuration, NearestMultipleWithHalvesAwayFromZero) {
    const struct {
        Duration d, m, want;
    } cases[] = {
        {1000500000ns, 1ms, 1001ms},    // 1.0005s: half, up
        {-1000500000ns, 1ms, -1001ms},  // -1.0005s: half, away from zero
        {1000499999ns, 1ms, 1000ms},
        {-1000499999ns, 1ms, -1000ms},
        {1052400000ns, 1ms, 1052ms},
        {1052600000ns, 1ms, 1053ms},
        {849999999ns, 1ms, 850ms},
        {0ns, 1ms, 0ns},
        {1500ms, 1s, 2s},
        {-1500ms, 1s, -2s},
        {1499ms, 1s, 1s},
        {7ns, 0ns, 7ns},  // no multiple: unchanged
        {7ns, -1ns, 7ns},
        {1052ms, 1ms, 1052ms},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(roundDuration(c.d, c.m), c.want) << c.d.count() << "ns to " << c.m.count() << "ns";
    }
    EXPECT_EQ(durationText(roundDuration(1052400000ns, 1ms)), "1.052s");
}

// Rounding past the largest (smallest) duration gives the largest (smallest)
// duration, and halfway tests must not overflow for large multiples.
TEST(RoundDuration, SaturatesNearTheLimits) {
    // kMax is not a whole number of seconds, and the next multiple up, 9223372037s, does not fit,
    // so the result clamps to kMax.
    EXPECT_EQ(roundDuration(kMax, 1s), kMax);
    EXPECT_EQ(roundDuration(kMin, 1s), kMin);
    EXPECT_EQ(roundDuration(kMax - 1ns, kMax), kMax);
    // The multiples of kMax in range are -kMax, 0 and kMax. kMin + 2ns equals -kMax + 1ns, which
    // is one nanosecond from -kMax, and -kMax is kMin + 1ns.
    EXPECT_EQ(roundDuration(kMin + 2ns, kMax), kMin + 1ns);
}

// The micro sign and Greek mu both spell microseconds. A number may start or end with its dot, and
// either sign on zero gives zero.
TEST(ParseDuration, AcceptsUnitsFractionsAndSigns) {
    const struct {
        const char* text;
        Duration want;
    } cases[] = {
        {"0", 0ns},
        {"-0", 0ns},
        {"0s", 0ns},
        {"5s", 5s},
        {"+5s", 5s},
        {"-5s", -5s},
        {"500ms", 500ms},
        {"1m30s", 90s},
        {"1.5h", 90min},
        {"-1.5h", -90min},
        {"1h30m45.5s", 1h + 30min + 45500ms},
        {"1.s", 1s},
        {".5s", 500ms},
        {"10ns", 10ns},
        {"300us", 300us},
        {"300\xc2\xb5s", 300us},  // micro sign
        {"300\xce\xbcs", 300us},  // Greek mu
        {"0.000000001s", 1ns},
        {"2m3ms", 2min + 3ms},
        {"9223372036854775807ns", kMax},
        {"-9223372036854775808ns", kMin},
        {"2562047h47m16.854775807s", kMax},
    };
    for (const auto& c : cases) {
        auto r = parseDuration(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().message();
        EXPECT_EQ(*r, c.want) << c.text;
    }
}

// Each message quotes the whole input. A number without a unit is a missing unit, even after a
// complete term as in 1s2. Units are case sensitive. A value past the range, such as one past kMax
// in ns or 2562048h, is an invalid duration rather than a clamped one.
TEST(ParseDuration, RejectsMalformedText) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"", R"(time: invalid duration "")"},
        {"-", R"(time: invalid duration "-")"},
        {"+", R"(time: invalid duration "+")"},
        {".", R"(time: invalid duration ".")"},
        {".s", R"(time: invalid duration ".s")"},
        {"s", R"(time: invalid duration "s")"},
        {" 1s", R"(time: invalid duration " 1s")"},
        {"1", R"(time: missing unit in duration "1")"},
        {"1s2", R"(time: missing unit in duration "1s2")"},
        {"1x", R"(time: unknown unit "x" in duration "1x")"},
        {"1S", R"(time: unknown unit "S" in duration "1S")"},
        {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
        {"2562048h", R"(time: invalid duration "2562048h")"},
    };
    for (const auto& c : cases) {
        auto r = parseDuration(c.text);
        ASSERT_FALSE(r) << c.text << " parsed as " << r->count() << "ns";
        EXPECT_EQ(r.error().message(), c.message);
    }
}

// The list covers a fraction under a second, a negative value and both limits, so each formatting
// branch must read back to the exact nanosecond.
TEST(ParseDuration, ReadsBackItsOwnText) {
    for (Duration d : std::initializer_list<Duration>{1ns, 1500ns, 850ms, 1052ms, 90s, 1h, -16400ms,
                                                     1h + 2min + 3004ms, kMax, kMin}) {
        auto r = parseDuration(durationText(d));
        ASSERT_TRUE(r) << durationText(d);
        EXPECT_EQ(*r, d) << durationText(d);
    }
}

}  // namespace
}  // namespace vantral::base
