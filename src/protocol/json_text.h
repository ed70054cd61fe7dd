// JSON string literals as the system writes them.
#pragma once

#include <string>
#include <string_view>

namespace vantral::protocol {

// Appends `s` as a double-quoted JSON string. `"` and `\` are escaped with a
// backslash, \n \r \t as such, other control characters as \u00XX; "<", ">",
// "&", U+2028 and U+2029 are escaped too (\u003c ...), so the text is safe
// inside HTML; each byte that is not part of valid UTF-8 becomes \ufffd.
void appendJSONString(std::string& out, std::string_view s);

}  // namespace vantral::protocol
