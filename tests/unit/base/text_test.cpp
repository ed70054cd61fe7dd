/*
 * Checks the UTF-8 and UTF-16 helpers and the string helpers against tables of cases, each checked
 * in a loop. The UTF tests cover round trips, the replacement of invalid input with U+FFFD,
 * decoding one character with its byte width, counting characters, appending an encoded character,
 * and finding the longest prefix that ends on a complete sequence. The string tests cover trimming
 * white space, Unicode white space included, and ASCII-only case folding.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"
#include "base/utf.h"

namespace vantral::base {
namespace {

TEST(Utf, RoundTripsThroughUtf16) {
    const std::string texts[] = {"", "plain ascii", "é", "中文字符", "emoji 😀 outside the BMP", "\U0010FFFF"};
    for (const std::string& s : texts) {
        EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(s)), s) << s;
    }
    const std::u16string wide = utf8ToUtf16("a中😀");
    // A character outside the BMP takes two UTF-16 units, a surrogate pair, so three characters
    // give four units here.
    EXPECT_EQ(wide, (std::u16string{u'a', u'\u4e2d', char16_t(0xd83d), char16_t(0xde00)}));
    EXPECT_EQ(utf16ToUtf8(wide), "a中😀");
}

TEST(Utf, InvalidInputBecomesReplacementCharacter) {
    const struct {
        std::string in;
        std::u16string want;
    } utf8Cases[] = {
        {"\xff", u"\ufffd"},
        {"a\x80z", u"a\ufffdz"},
        {"\xc0\x80", u"\ufffd\ufffd"},          // overlong form of NUL
        {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},  // encoded surrogate
        {"\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
        {"\xe4\xb8", u"\ufffd\ufffd"},          // cut short
        {"\xe4\xb8z", u"\ufffd\ufffdz"},
    };
    // In every case here each invalid byte gets its own U+FFFD, not one per broken sequence. The
    // overlong and the cut-short inputs are two bytes and give two replacements.
    for (const auto& c : utf8Cases) {
        // The size is streamed instead of the text, because invalid bytes would garble the failure
        // message.
        EXPECT_EQ(utf8ToUtf16(c.in), c.want) << "input of " << c.in.size() << " bytes";
        EXPECT_FALSE(validUtf8(c.in));
    }

    const struct {
        std::u16string in;
        std::string want;
    } utf16Cases[] = {
        {{char16_t(0xd83d)}, "\xef\xbf\xbd"},               // lone high surrogate
        {{char16_t(0xde00), u'x'}, "\xef\xbf\xbdx"},        // lone low surrogate
        {{char16_t(0xd83d), u'x'}, "\xef\xbf\xbdx"},        // high surrogate without its pair
        {{char16_t(0xd83d), char16_t(0xd83d), char16_t(0xde00)}, "\xef\xbf\xbd😀"},
    };
    // An unpaired surrogate becomes the three-byte UTF-8 form of U+FFFD. In the last case the
    // first high surrogate is unpaired, and the second pairs with the low one.
    for (const auto& c : utf16Cases) {
        EXPECT_EQ(utf16ToUtf8(c.in), c.want);
    }
}

TEST(Utf, DecodesOneCharacterAndCounts) {
    std::size_t width = 99;
    // width receives the number of bytes consumed: 3 for this character, so a caller can step past
    // it.
    EXPECT_EQ(decodeUtf8Rune("中x", &width), U'中');
    EXPECT_EQ(width, 3u);
    // A cut-short sequence reports width 1, so a caller moves on by a single byte. Empty input
    // reports width 0.
    EXPECT_EQ(decodeUtf8Rune("\xe4\xb8", &width), kInvalidRune);
    EXPECT_EQ(width, 1u);
    EXPECT_EQ(decodeUtf8Rune("", &width), kInvalidRune);
    EXPECT_EQ(width, 0u);
    // A real U+FFFD is three bytes wide, unlike an invalid byte.
    EXPECT_EQ(decodeUtf8Rune("\xef\xbf\xbd", &width), kInvalidRune);
    EXPECT_EQ(width, 3u);
    EXPECT_TRUE(validUtf8("\xef\xbf\xbd 中文 😀"));

    // Counts characters, not bytes: the input is 8 bytes but 3 characters. Each invalid byte
    // counts as one.
    EXPECT_EQ(utf8RuneCount("a中😀"), 3u);
    EXPECT_EQ(utf8RuneCount("\xff\xfe"), 2u);

    std::string out;
    appendUtf8(out, U'😀');
    appendUtf8(out, 0xd800);  // a surrogate cannot be encoded
    EXPECT_EQ(out, "😀\xef\xbf\xbd");
}

// The prefix stops before a trailing lead byte whose sequence is still missing bytes. For example
// "a\xe4\xb8" gives 1. A stray continuation byte or an invalid byte could never be completed, so
// it is kept in the prefix.
TEST(Utf, CompletePrefixStopsBeforeAnUnfinishedSequence) {
    const struct {
        std::string s;
        std::size_t want;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"a中", 4},
        {"a\xe4", 1},
        {"a\xe4\xb8", 1},
        {"\xc3", 0},
        {"a\xc3\xa9", 3},
        {"😀", 4},
        {"x\xf0\x9f\x98", 1},
        {"x\xf0\x9f", 1},
        {"x\xf0", 1},
        {"a\x80", 2},  // a stray continuation byte is not held back
        {"a\xff", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(completeUtf8Prefix(c.s), c.want) << "input of " << c.s.size() << " bytes";
    }
}

// Multibyte Unicode spaces are stripped as well as ASCII ones. A lone lead byte is not white
// space, so it stays.
TEST(Strings, TrimSpaceRemovesWhiteSpaceAtBothEnds) {
    const struct {
        std::string in;
        std::string want;
    } cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"id\r\n", "id"},
        {"\t id \t", "id"},
        {"\v\fid\n\n", "id"},
        {"a b\tc", "a b\tc"},  // inner white space stays
        {"\xc2\xa0id\xc2\x85", "id"},  // U+00A0, U+0085
        {"\xe3\x80\x80id\xe3\x80\x80", "id"},  // U+3000
        {"中文\r\n", "中文"},
        {"\xc2", "\xc2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimSpace(c.in), c.want) << "[" << c.in << "]";
    }
}

// Only ASCII letters change case, and multibyte bytes pass through untouched. Strings of different
// lengths never compare equal.
TEST(Strings, AsciiCaseHelpers) {
    EXPECT_EQ(toLowerASCII("Dev_ABC-中文"), "dev_abc-中文");
    EXPECT_TRUE(equalFoldASCII("Content-Type", "content-TYPE"));
    EXPECT_FALSE(equalFoldASCII("abc", "abd"));
    EXPECT_FALSE(equalFoldASCII("abc", "abcd"));
}

}  // namespace
}  // namespace vantral::base
