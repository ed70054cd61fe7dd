/*
 * Formats, rounds and parses nanosecond durations. durationText builds its text right to left in a
 * fixed buffer, with fmtFrac peeling off fraction digits and fmtInt writing the integer part in
 * front of them. roundDuration rounds halves away from zero and saturates at the int64 limits
 * instead of wrapping. parseDuration reads a signed run of number-and-unit pairs, adding up an
 * unsigned magnitude checked against 2^63 so the most negative value still parses.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

#include "base/format.h"

namespace vantral::base {
namespace {

// Writes v / 10^prec with the fraction's trailing zeros dropped, in front of
// buf[w]; returns the new write position.
int fmtFrac(char* buf, int w, std::uint64_t& v, int prec) {
    // Zeros are skipped until the first non-zero digit from the right, which drops trailing zeros;
    // if all are zero, no point is written either. v is left holding the integer part.
    bool print = false;
    for (int i = 0; i < prec; ++i) {
        const auto digit = static_cast<char>(v % 10);
        print = print || digit != 0;
        if (print) buf[--w] = static_cast<char>('0' + digit);
        v /= 10;
    }
    if (print) buf[--w] = '.';
    return w;
}

int fmtInt(char* buf, int w, std::uint64_t v) {
    if (v == 0) {
        buf[--w] = '0';
        return w;
    }
    while (v > 0) {
        buf[--w] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return w;
}

}  // namespace

std::string durationText(Duration d) {
    char buf[32];
    int w = sizeof buf;
    const std::int64_t n = d.count();
    // Negating in unsigned arithmetic gives 2^63 for the most negative value, which signed
    // negation could not hold.
    std::uint64_t u = n < 0 ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
    const bool neg = n < 0;
    if (u < 1000000000ULL) {
        int prec = 0;
        w--;
        buf[w] = 's';
        w--;
        // Checked after the unit letter was placed, but a literal is returned, so the buffer is
        // simply abandoned.
        if (u == 0) return "0s";
        if (u < 1000ULL) {
            prec = 0;
            buf[w] = 'n';
        } else if (u < 1000000ULL) {
            // Example: 1500000ns takes the ms branch with six fraction digits; fmtFrac drops five
            // zeros and writes ".5", then fmtInt writes 1, giving "1.5ms".
            prec = 3;
            // "µ" is two bytes in UTF-8.
            buf[w] = '\xb5';
            buf[--w] = '\xc2';
        } else {
            prec = 6;
            buf[w] = 'm';
        }
        w = fmtFrac(buf, w, u, prec);
        w = fmtInt(buf, w, u);
    } else {
        // Example: 90s has no fraction, writes 90 % 60 = 30 seconds, then 1 minute: "1m30s". One
        // hour gives "1h0m0s", since minutes are written whenever hours follow.
        buf[--w] = 's';
        w = fmtFrac(buf, w, u, 9);
        w = fmtInt(buf, w, u % 60);
        u /= 60;
        if (u > 0) {
            buf[--w] = 'm';
            w = fmtInt(buf, w, u % 60);
            u /= 60;
            if (u > 0) {
                buf[--w] = 'h';
                w = fmtInt(buf, w, u);
            }
        }
    }
    if (neg) buf[--w] = '-';
    return std::string(buf + w, sizeof buf - static_cast<std::size_t>(w));
}

Duration roundDuration(Duration d, Duration m) {
    const std::int64_t n = d.count();
    const std::int64_t mm = m.count();
    if (mm <= 0) return d;
    // Sums are made in unsigned arithmetic (wrapping) and checked for overflow.
    const auto um = static_cast<std::uint64_t>(mm);
    // x is below um here, so x + x stays under 2^64 and cannot wrap.
    auto lessThanHalf = [um](std::uint64_t x) { return x + x < um; };
    std::int64_t r = n % mm;
    // With m = 5: 7 has r = 2 and rounds to 5; 8 has r = 3 and rounds to 10; -8 has r = -3 and
    // rounds to -10. A remainder of exactly half rounds away from zero.
    if (n < 0) {
        const auto ur = static_cast<std::uint64_t>(-r);
        if (lessThanHalf(ur)) return Duration(n - r);
        const auto d1 = static_cast<std::int64_t>(static_cast<std::uint64_t>(n) - um + ur);
        // If the wrapped sum did not move below n, it overflowed, and the result saturates at the
        // minimum.
        return d1 < n ? Duration(d1) : Duration(std::numeric_limits<std::int64_t>::min());
    }
    const auto ur = static_cast<std::uint64_t>(r);
    if (lessThanHalf(ur)) return Duration(n - r);
    const auto d1 = static_cast<std::int64_t>(static_cast<std::uint64_t>(n) + um - ur);
    return d1 > n ? Duration(d1) : Duration(std::numeric_limits<std::int64_t>::max());
}

Result<Duration> parseDuration(std::string_view text) {
    const std::string orig(text);
    auto bad = [&] { return fail(Errorf("time: invalid duration %q", orig)); };
    std::string_view s = text;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s == "0") return Duration(0);
    if (s.empty()) return bad();
    std::uint64_t total = 0;
    // 2^63 is allowed in the magnitude so "-9223372036854775808ns" parses; positive input is held
    // to 2^63 - 1 at the end.
    constexpr std::uint64_t kLimit = 1ULL << 63;
    while (!s.empty()) {
        if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return bad();
        // Integer part.
        std::uint64_t v = 0;
        std::size_t i = 0;
        bool overflow = false;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            // Overflow is remembered but digits keep being consumed; the error is returned once
            // the digit run ends.
            if (v > (kLimit - 1) / 10) overflow = true;
            v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
            if (v > kLimit) overflow = true;
        }
        if (overflow) return fail(Errorf("time: invalid duration %q", orig));
        const bool pre = i > 0;
        s.remove_prefix(i);
        // Fraction.
        std::uint64_t f = 0;
        double scale = 1;
        bool post = false;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            std::size_t k = 0;
            bool fracOverflow = false;
            for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; ++k) {
                // Fraction digits beyond what fits are ignored, so over-precise input is truncated
                // rather than rejected.
                if (fracOverflow) continue;
                if (f > (kLimit - 1) / 10) {
                    fracOverflow = true;
                    continue;
                }
                f = f * 10 + static_cast<std::uint64_t>(s[k] - '0');
                scale *= 10;
            }
            post = k > 0;
            s.remove_prefix(k);
        }
        // Rejects a lone "." and a unit with no number in front.
        if (!pre && !post) return bad();
        // Unit.
        std::size_t u = 0;
        while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
        // E.g. "10" fails here; only the bare "0" is accepted without a unit.
        if (u == 0) return fail(Errorf("time: missing unit in duration %q", orig));
        const std::string_view unit = s.substr(0, u);
        s.remove_prefix(u);
        std::uint64_t mult = 0;
        if (unit == "ns") mult = 1;
        else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") mult = 1000;
        else if (unit == "ms") mult = 1000000;
        else if (unit == "s") mult = 1000000000ULL;
        else if (unit == "m") mult = 60ULL * 1000000000ULL;
        else if (unit == "h") mult = 3600ULL * 1000000000ULL;
        else return fail(Errorf("time: unknown unit %q in duration %q", std::string(unit), orig));
        if (v > kLimit / mult) return bad();
        v *= mult;
        if (f > 0) {
            // Example: "1.5h" has v = 1, f = 5, scale = 10, so 3600s plus 5 * 360s, 5400s in all;
            // the fraction part is truncated toward zero.
            v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(mult) / scale));
            if (v > kLimit) return bad();
        }
        total += v;
        if (total > kLimit) return bad();
    }
    // Computed as -(total - 1) - 1 so a magnitude of 2^63 gives the minimum without overflowing.
    if (neg) return Duration(-static_cast<std::int64_t>(total - 1) - 1);
    if (total > kLimit - 1) return bad();
    return Duration(static_cast<std::int64_t>(total));
}

}  // namespace vantral::base
