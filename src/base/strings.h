// Small text helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantral::base {

// An ASCII decimal digit.
constexpr bool isDigitASCII(char c) { return c >= '0' && c <= '9'; }

// True for ASCII white space (space, \t \n \v \f \r).
bool isSpaceByte(unsigned char c);
// True for Unicode white space (ASCII white space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isSpaceRune(char32_t r);
// `s` without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);
// The pieces of `s` between space characters ( only), empty pieces dropped.
std::vector<std::string_view> splitSpaces(std::string_view s);
// ASCII lower case.
std::string toLowerASCII(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);

}  // namespace vantral::base
