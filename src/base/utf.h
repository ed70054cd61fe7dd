// UTF-8 and UTF-16 conversion. Invalid input becomes U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantral::base {

inline constexpr char32_t kInvalidRune = 0xfffd;

// Decodes the first character of `s`; `width` receives the bytes used (1 for
// an invalid byte, which yields kInvalidRune; 0 for empty input).
char32_t decodeUtf8Rune(std::string_view s, std::size_t* width);
void appendUtf8(std::string& out, char32_t r);
std::size_t utf8RuneCount(std::string_view s);
bool validUtf8(std::string_view s);

std::u16string utf8ToUtf16(std::string_view s);
std::string utf16ToUtf8(std::u16string_view s);

// Length of the longest prefix of `s` that does not end inside a character
// (used to carry an incomplete sequence over to the next chunk).
std::size_t completeUtf8Prefix(std::string_view s);

#ifdef _WIN32
std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view s);
#endif

}  // namespace vantral::base
