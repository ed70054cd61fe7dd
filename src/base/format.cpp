/*
 * Implements the printf-style verbs. render walks the format text once: for each '%' it reads
 * flags, a width and a verb, takes the next argument, turns it into a body text, and pad aligns
 * that body by rune count. vformat calls render without tracking %w. verrorf passes a slot that
 * render fills with the first error given to %w, then wraps that error as the cause when it is
 * non-empty. quote builds Go-style escaped text and uses isPrintableRune to decide which decoded
 * runes stay literal. A verb that does not match its arguments is reported inline as a "%!" marker
 * instead of failing.
 */
#include "base/format.h"

#include <fmt/format.h>

#include "base/duration.h"
#include "base/utf.h"

namespace vantral::base {
namespace {

bool isPrintableRune(char32_t r) {
    if (r < 0x20 || r == 0x7f) return false;
    if (r < 0x7f) return true;
    if (r >= 0x80 && r <= 0xa0) return false;  // C1 controls and no-break space
    if (r == 0xad) return false;               // soft hyphen (format character)
    if (r == 0x1680 || (r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f) ||
        (r >= 0x205f && r <= 0x206f) || r == 0x3000)
        return false;                                      // spaces, separators, format characters
    if (r >= 0xd800 && r <= 0xdfff) return false;          // surrogates
    if (r >= 0xe000 && r <= 0xf8ff) return false;          // private use
    if (r == 0xfeff || (r >= 0xfff9 && r <= 0xfffb)) return false;
    // Matches every code point whose low 16 bits are fffe or ffff in any plane, for example
    // 0x1fffe and 0x10ffff.
    if ((r & 0xfffe) == 0xfffe) return false;              // non-characters
    if (r >= 0xfdd0 && r <= 0xfdef) return false;
    if (r >= 0xe0000 && r <= 0xe007f) return false;        // tags
    if (r >= 0xf0000) return false;                        // private use planes
    return r <= 0x10ffff;
}

// Width is compared with the count of UTF-8 runes, not bytes, so "é" counts as one. A body at
// least as wide as width is appended unchanged: widths never truncate.
void pad(std::string& out, std::string_view body, int width, bool left, bool zero) {
    const int len = static_cast<int>(utf8RuneCount(body));
    if (width <= len) {
        out.append(body);
        return;
    }
    const std::size_t fill = static_cast<std::size_t>(width - len);
    if (left) {
        out.append(body);
        out.append(fill, ' ');
    } else if (zero) {
        // With zero fill a leading sign stays in front: body "-42" at width 5 gives fill 2 and
        // becomes "-0042".
        std::size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
        out.append(body.substr(0, sign));
        out.append(fill, '0');
        out.append(body.substr(sign));
    } else {
        out.append(fill, ' ');
        out.append(body);
    }
}

// Signed values print the digits of their magnitude, with the sign put before the prefix, so -255
// with '#' gives "-0xff". Text and error messages print each byte as two digits, with the prefix
// only once at the start.
std::string hexOf(const FmtArg& a, bool upper, bool sharp) {
    std::string s;
    switch (a.kind()) {
    case FmtArg::Kind::sint: {
        std::int64_t v = a.sint();
        // Negation is done in unsigned arithmetic, so INT64_MIN yields 8000000000000000 without
        // signed overflow.
        std::uint64_t mag = v < 0 ? (~static_cast<std::uint64_t>(v) + 1) : static_cast<std::uint64_t>(v);
        s = upper ? fmt::format("{:X}", mag) : fmt::format("{:x}", mag);
        if (sharp) s.insert(0, upper ? "0X" : "0x");
        if (v < 0) s.insert(0, "-");
        return s;
    }
    case FmtArg::Kind::uint:
        s = upper ? fmt::format("{:X}", a.uint()) : fmt::format("{:x}", a.uint());
        if (sharp) s.insert(0, upper ? "0X" : "0x");
        return s;
    case FmtArg::Kind::text:
    case FmtArg::Kind::error: {
        std::string_view t = a.kind() == FmtArg::Kind::text ? a.text() : std::string_view(a.error().message());
        static const char lo[] = "0123456789abcdef";
        static const char up[] = "0123456789ABCDEF";
        const char* digits = upper ? up : lo;
        if (sharp) s = upper ? "0X" : "0x";
        for (unsigned char c : t) {
            s.push_back(digits[c >> 4]);
            s.push_back(digits[c & 15]);
        }
        return s;
    }
    // Booleans, floats and durations have no hexadecimal form and get this marker.
    default:
        return "%!x(bad)";
    }
}

// Gives the default text for %v and %s, and the content inside "%!verb(...)" markers. An empty
// error prints "<nil>", and a duration is read from the signed slot as nanoseconds.
std::string valueText(const FmtArg& a) {
    switch (a.kind()) {
    case FmtArg::Kind::sint:
        return fmt::format("{}", a.sint());
    case FmtArg::Kind::uint:
        return fmt::format("{}", a.uint());
    case FmtArg::Kind::boolean:
        return a.boolean() ? "true" : "false";
    case FmtArg::Kind::floating:
        return fmt::format("{}", a.floating());
    case FmtArg::Kind::text:
        return std::string(a.text());
    case FmtArg::Kind::error:
        return a.error() ? a.error().message() : std::string("<nil>");
    case FmtArg::Kind::duration:
        return durationText(std::chrono::nanoseconds(a.sint()));
    }
    return {};
}

// firstW, when non-null, receives the address of the first %w error argument. It points into args,
// so it is valid only while args lives.
std::string render(const std::string_view fmtText, std::span<const FmtArg> args, const Error** firstW) {
    std::string out;
    out.reserve(fmtText.size() + 16 * args.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < fmtText.size(); ++i) {
        const char c = fmtText[i];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        bool sharp = false, left = false, zero = false, plus = false;
        std::size_t j = i + 1;
        for (; j < fmtText.size(); ++j) {
            const char f = fmtText[j];
            if (f == '#') sharp = true;
            else if (f == '-') left = true;
            else if (f == '0') zero = true;
            else if (f == '+') plus = true;
            else break;
        }
        int width = 0;
        while (j < fmtText.size() && fmtText[j] >= '0' && fmtText[j] <= '9') {
            width = width * 10 + (fmtText[j] - '0');
            // The cap keeps a long run of digits from overflowing int or requesting enormous
            // padding.
            if (width > 1000) width = 1000;
            ++j;
        }
        // A '%' at the end, or followed only by flags and digits, ends the output with
        // "%!(NOVERB)".
        if (j >= fmtText.size()) {
            out.append("%!(NOVERB)");
            break;
        }
        const char verb = fmtText[j];
        i = j;
        // "%%" consumes no argument, even with flags or a width before it.
        if (verb == '%') {
            out.push_back('%');
            continue;
        }
        // A verb past the last argument prints, for example, "%!d(MISSING)" and consumes nothing.
        if (next >= args.size()) {
            out.append("%!");
            out.push_back(verb);
            out.append("(MISSING)");
            continue;
        }
        const FmtArg& a = args[next++];
        std::string body;
        switch (verb) {
        case 'v':
        case 's':
            body = valueText(a);
            break;
        case 'd':
            if (a.kind() == FmtArg::Kind::sint || a.kind() == FmtArg::Kind::uint ||
                a.kind() == FmtArg::Kind::duration) {
                // A duration prints its nanosecond count under %d. '+' is added to every unsigned
                // value and to signed values that are not negative.
                body = a.kind() == FmtArg::Kind::uint ? fmt::format("{}", a.uint()) : fmt::format("{}", a.sint());
                if (plus && body[0] != '-') body.insert(0, "+");
            } else {
                body = "%!d(" + valueText(a) + ")";
            }
            break;
        case 'q':
            body = quote(valueText(a));
            break;
        case 'x':
        case 'X':
            if (zero && !left && width > 0 &&
                (a.kind() == FmtArg::Kind::sint || a.kind() == FmtArg::Kind::uint)) {
                // Zeros go between the prefix and the digits; the width counts sign and digits only.
                const bool negative = a.kind() == FmtArg::Kind::sint && a.sint() < 0;
                // Example: %#08x of -255. hexOf gives "-ff", and the sign is stripped to "ff".
                // want is 7, so it is padded to "00000ff", then becomes "0x00000ff" and finally
                // "-0x00000ff".
                std::string digits = hexOf(a, verb == 'X', false);
                if (negative) digits.erase(0, 1);
                const int want = width - (negative ? 1 : 0);
                if (static_cast<int>(digits.size()) < want) digits.insert(0, static_cast<std::size_t>(want) - digits.size(), '0');
                if (sharp) digits.insert(0, verb == 'X' ? "0X" : "0x");
                if (negative) digits.insert(0, "-");
                out.append(digits);
                // pad is skipped because the width was already applied between the prefix and the
                // digits.
                continue;
            }
            body = hexOf(a, verb == 'X', sharp);
            break;
        case 'w':
            if (a.kind() == FmtArg::Kind::error) {
                // Only the first %w argument is recorded. Later %w errors print their message but
                // never become the cause.
                if (firstW && !*firstW) *firstW = &a.error();
                body = valueText(a);
            } else {
                body = "%!w(" + valueText(a) + ")";
            }
            break;
        default:
            body = std::string("%!") + verb + "(" + valueText(a) + ")";
            break;
        }
        // Zero fill is turned off for left alignment and for %q, %s and %v, so "%05s" pads with
        // spaces.
        pad(out, body, width, left, zero && !left && verb != 'q' && verb != 's' && verb != 'v');
    }
    // Unused arguments are listed after the output: format("a", 1, 2) gives "a%!(EXTRA 1, 2)".
    if (next < args.size()) {
        out.append("%!(EXTRA ");
        for (std::size_t k = next; k < args.size(); ++k) {
            if (k > next) out.append(", ");
            out.append(valueText(args[k]));
        }
        out.append(")");
    }
    return out;
}

}  // namespace

std::string vformat(std::string_view fmtText, std::span<const FmtArg> args) { return render(fmtText, args, nullptr); }

// If the first %w argument is an empty error, no cause is kept, even when a later %w argument
// holds one.
Error verrorf(std::string_view fmtText, std::span<const FmtArg> args) {
    const Error* cause = nullptr;
    std::string text = render(fmtText, args, &cause);
    if (cause && *cause) return Error::Wrap(std::move(text), *cause);
    return Error::New(std::move(text));
}

// Each step decodes one rune. A byte the decoder rejects with width 1 is written as \xNN and
// skipped alone, so decoding resumes at the next byte.
std::string quote(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t width = 0;
        const char32_t r = decodeUtf8Rune(s.substr(i), &width);
        if (r == kInvalidRune && width == 1) {
            const auto b = static_cast<unsigned char>(s[i]);
            out.append("\\x");
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 15]);
            i += 1;
            continue;
        }
        // Quote and backslash are printable but are still escaped.
        if (r == '"' || r == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(r));
        } else if (isPrintableRune(r)) {
            out.append(s.substr(i, width));
        } else {
            switch (r) {
            case '\a': out.append("\\a"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            case '\v': out.append("\\v"); break;
            default:
                if (r < 0x20 || r == 0x7f) {
                    out.append("\\x");
                    out.push_back(hex[(r >> 4) & 15]);
                    out.push_back(hex[r & 15]);
                } else if (r < 0x10000) {
                    out.append("\\u");
                    for (int sh = 12; sh >= 0; sh -= 4) out.push_back(hex[(r >> sh) & 15]);
                } else {
                    out.append("\\U");
                    for (int sh = 28; sh >= 0; sh -= 4) out.push_back(hex[(r >> sh) & 15]);
                }
            }
        }
        i += width;
    }
    out.push_back('"');
    return out;
}

}  // namespace vantral::base
