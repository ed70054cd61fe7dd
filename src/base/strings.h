// Small text helpers.
#pragma once

#include <string>
#include <string_view>

namespace vantral::base {

// True for the white space that trimming removes (ASCII space, \t \n \v \f \r,
// and the Unicode spaces U+0085, U+00A0).
bool isSpaceByte(unsigned char c);
// `s` without leading and trailing white space.
std::string_view trimSpace(std::string_view s);
// ASCII lower case.
std::string toLowerASCII(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);

}  // namespace vantral::base
