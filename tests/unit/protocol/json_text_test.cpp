/*
 * Checks that appendJSONString appends one quoted, escaped JSON string to an existing buffer.
 */
#include "protocol/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vantral::protocol {
namespace {

TEST(JSONText, EscapesLikeTheStandardEncoder) {
    const struct {
        std::string in;
        std::string want;
    } cases[] = {
        {"", R"("")"},
        {"plain text 123 /+=~", R"("plain text 123 /+=~")"},
        {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {std::string("\x00\x01\x08\x0c\x1b\x1f", 6), R"("\u0000\u0001\u0008\u000c\u001b\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
        {"协助码 é €", "\"协助码 é €\""},
        {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
        {"a\xff" "b\xc3", R"("a\ufffdb\ufffd")"},
        {"\xe2\x82", R"("\ufffd\ufffd")"},      // truncated sequence: one per byte
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // The prefix shows that the call appends rather than replaces.
        std::string out = "x:";
        appendJSONString(out, c.in);
        EXPECT_EQ(out, "x:" + c.want);
    }
}

}  // namespace
}  // namespace vantral::protocol
