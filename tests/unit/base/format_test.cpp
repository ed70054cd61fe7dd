/*
 * Pins the output of vformat, format and Errorf for the Go-style verbs %v, %s, %d, %x, %X, %q and
 * %w. It covers the width, '-', '0' and '#' flags, and the %!verb(...) markers written for
 * missing, extra or misused arguments. Table rows go through vformat with a prebuilt FmtArg
 * vector, while format and Errorf take their arguments directly. The Errorf tests check which
 * argument becomes the cause: the first %w that holds a non-empty Error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace vantral::base {
namespace {

using namespace std::chrono_literals;

// One table row: a format string, its already converted arguments, and the exact text expected.
struct FormatCase {
    const char* fmt;
    std::vector<FmtArg> args;
    std::string want;
};

TEST(Format, VerbsFlagsAndQuoting) {
    const Error err = Error::New("connection reset");
    const Error none;
    const std::string value = "value";  // the table keeps views of its texts
    // Zero padding goes after the sign, so %05d of -42 fills five characters as -0042. A value
    // wider than the width, like 123 under %02d, is never cut. %x of a string prints each byte as
    // two hex digits.
    const std::vector<FormatCase> cases = {
        // %v: the default form of each kind of value
        {"%v", {42}, "42"},
        {"%v", {-7}, "-7"},
        {"%v", {std::uint64_t{18446744073709551615ULL}}, "18446744073709551615"},
        {"%v", {true}, "true"},
        {"%v", {false}, "false"},
        {"%v", {1.5}, "1.5"},
        {"%v", {"text"}, "text"},
        {"%v", {err}, "connection reset"},
        {"%v", {none}, "<nil>"},
        {"%v", {1500ms}, "1.5s"},
        {"wait %v", {std::chrono::seconds(90)}, "wait 1m30s"},
        // %s %d
        {"%s=%s", {"key", value}, "key=value"},
        {"%s", {err}, "connection reset"},
        {"%d", {std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
        {"%d|%d", {0, -42}, "0|-42"},
        // width and flags
        {"%5d|", {42}, "   42|"},
        {"%-5d|", {42}, "42   |"},
        {"%05d", {-42}, "-0042"},
        {"%02d", {7}, "07"},
        {"%02d", {123}, "123"},
        {"%6s|", {"ab"}, "    ab|"},
        {"%-4s|", {"ab"}, "ab  |"},
        {"%4s|", {"中文"}, "  中文|"},  // width counts characters, not bytes
        // hexadecimal
        {"%x", {255}, "ff"},
        {"%X", {255}, "FF"},
        {"%x", {-255}, "-ff"},
        {"%#x", {255}, "0xff"},
        {"%#x", {0}, "0x0"},
        {"%#x", {-255}, "-0xff"},
        {"%#x", {std::uint32_t{0xC0000005u}}, "0xc0000005"},
        {"%#X", {std::uint32_t{0xdeadbeefu}}, "0XDEADBEEF"},
        {"%x", {"hi"}, "6869"},
        // %q: Go-style quoting
        {"%q", {"plain"}, R"("plain")"},
        {"%q", {R"(say "hi" \ bye)"}, R"("say \"hi\" \\ bye")"},
        {"%q", {"line\nnext\ttab\r"}, R"("line\nnext\ttab\r")"},
        {"%q", {"\a\b\f\v"}, R"("\a\b\f\v")"},
        {"%q", {"a\x01z"}, R"("a\x01z")"},
        {"%q", {"del\x7f"}, R"("del\x7f")"},
        {"%q", {"bad\xff"}, R"("bad\xff")"},
        {"%q", {"cut\xe4\xb8"}, R"("cut\xe4\xb8")"},       // unfinished sequence: byte by byte
        {"%q", {"soft\u00adhyphen"}, R"("soft\u00adhyphen")"},
        {"%q", {"nb\u00a0sp"}, R"("nb\u00a0sp")"},
        {"%q", {"line\u2028sep"}, R"("line\u2028sep")"},
        {"%q", {"\ue000"}, R"("\ue000")"},                 // private use
        {"%q", {"\U000e0001"}, R"("\U000e0001")"},         // outside the BMP, not printable
        {"%q", {"中文 é 😀"}, "\"中文 é 😀\""},             // printable: unchanged
        {"%q", {""}, R"("")"},
        {"%q", {err}, R"("connection reset")"},
        // %w outside Errorf and %%
        {"op: %w", {err}, "op: connection reset"},
        {"%w", {"text"}, "%!w(text)"},
        {"100%%", {}, "100%"},
        {"%d%%", {5}, "5%"},
        {"%%%s%%", {"x"}, "%x%"},
        // missing arguments and a dangling percent sign
        {"%d and %s", {1}, "1 and %!s(MISSING)"},
        {"%q", {}, "%!q(MISSING)"},
        {"50%", {}, "50%!(NOVERB)"},
    };
    // The format string is printed on failure because the rows carry no names of their own.
    for (const auto& c : cases) {
        EXPECT_EQ(vformat(c.fmt, c.args), c.want) << "format " << c.fmt;
    }
}

TEST(Format, ExtraArgumentsAreReportedAfterTheText) {
    // Only the shape of the extra-argument marker is checked, not how each extra value is written
    // inside it.
    const std::string out = format("%d", 1, 2, "three");
    ASSERT_TRUE(out.starts_with("1%!(EXTRA ")) << out;
    EXPECT_TRUE(out.ends_with(")")) << out;
    EXPECT_NE(out.find('2'), std::string::npos) << out;
    EXPECT_NE(out.find("three"), std::string::npos) << out;
    EXPECT_EQ(format("no verbs"), "no verbs");
}

// With the '0' flag and a width the digits are padded, and the "0x" prefix
// stays in front of them ("%#06x" of 255 reads "0x0000ff").
TEST(Format, ZeroPaddedHexKeepsPrefixInFront) {
    // Without '#', the same width pads to six hex digits with no prefix.
    EXPECT_EQ(format("%#06x", 255), "0x0000ff");
    EXPECT_EQ(format("%06x", 255), "0000ff");
}

// Each %w prints the cause's message in place and also records it as the cause, so is() finds the
// sentinel two levels down by identity.
TEST(Errorf, PercentWKeepsTheCauseThroughSeveralWraps) {
    const Error sentinel = Error::New("not found");
    const Error inner = Errorf("open %q: %w", "a.txt", sentinel);
    const Error outer = Errorf("load config: %w", inner);

    EXPECT_EQ(outer.message(), "load config: open \"a.txt\": not found");
    EXPECT_TRUE(outer.cause() == inner);
    EXPECT_TRUE(inner.cause() == sentinel);
    EXPECT_TRUE(outer.is(sentinel));
    EXPECT_TRUE(outer.is(inner));
    EXPECT_FALSE(outer.is(Error::New("not found")));  // same text, other error
}

TEST(Errorf, OnlyPercentWMakesACause) {
    const Error sentinel = Error::New("not found");
    // %v and %s copy the error's text but leave no link, so is() cannot see the sentinel.
    for (const char* fmt : {"load: %v", "load: %s"}) {
        SCOPED_TRACE(fmt);
        const Error e = Errorf(fmt, sentinel);
        EXPECT_EQ(e.message(), "load: not found");
        EXPECT_FALSE(e.cause());
        EXPECT_FALSE(e.is(sentinel));
    }
    const Error plain = Errorf("plain %d", 3);
    EXPECT_EQ(plain.message(), "plain 3");
    EXPECT_FALSE(plain.cause());
}

TEST(Errorf, TheFirstPercentWBecomesTheCause) {
    const Error a = Error::New("a");
    const Error b = Error::New("b");
    // Later %w verbs still print their error's text, but they do not replace the cause set by the
    // first one.
    const Error e = Errorf("%v then %w then %w", Error::New("x"), a, b);
    EXPECT_EQ(e.message(), "x then a then b");
    EXPECT_TRUE(e.cause() == a);
    EXPECT_TRUE(e.is(a));
}

TEST(Errorf, WrappingNoErrorMakesNoCause) {
    // An empty Error under %w adds no cause, yet the formatted result is still a non-empty error.
    const Error e = Errorf("step: %w", Error());
    EXPECT_TRUE(e);
    EXPECT_FALSE(e.cause());
}

}  // namespace
}  // namespace vantral::base
