/*
 * Checks the standard base64 codec in both directions: appendBase64 must add padded text after
 * whatever the string already holds, and decodeBase64 must return the original bytes. It must also
 * refuse malformed text with a message naming the offending input byte.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace vantral::base {
namespace {

TEST(Base64, EncodesAndDecodesWithPadding) {
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\x00\xfb\xff", 3), "APv/"},
        {"\xfb\xef\xbe\xff\xff\xff", "++++////"},
        {"hello world!", "aGVsbG8gd29ybGQh"},              // outgrows a short string's buffer
        {"0123456789abcdefghij", "MDEyMzQ1Njc4OWFiY2RlZmdoaWo="},
    };
    for (const auto& c : cases) {
        // Labels any failure with the encoded text of the failing case.
        SCOPED_TRACE(c.text);
        // Starting from "prefix:" shows that appendBase64 appends to the string rather than
        // replacing it.
        std::string out = "prefix:";
        appendBase64(out, c.bytes);
        EXPECT_EQ(out, "prefix:" + c.text);
        const auto decoded = decodeBase64(c.text);
        // ASSERT ends the test before *decoded is read from a failed result.
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
        EXPECT_EQ(*decoded, c.bytes);
    }
}

// The expected offsets show a wrong total length is reported at byte 0 before any character is
// examined, while other faults give the first bad position, e.g. the '-' at index 2 of "Zm-v".
TEST(Base64, RejectsBadText) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"Zg=", "illegal base64 data at input byte 0"},        // length not a multiple of four
        {"Zm9vY", "illegal base64 data at input byte 4"},      // incomplete last group
        {"Zm-v", "illegal base64 data at input byte 2"},       // URL alphabet
        {"Zm9vYm\nF", "illegal base64 data at input byte 6"},  // line breaks are not skipped
        {"Z===", "illegal base64 data at input byte 1"},       // too much padding
        {"====", "illegal base64 data at input byte 0"},
        {"Zm=v", "illegal base64 data at input byte 2"},       // padding inside a group
        {"Zg==Zm9v", "illegal base64 data at input byte 2"},   // padding before the end
        {"Zm9vYg\xc3\xa9", "illegal base64 data at input byte 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto decoded = decodeBase64(c.text);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().message(), c.error);
    }
}

}  // namespace
}  // namespace vantral::base
