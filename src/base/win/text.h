// UTF-8 text for Win32 calls. The wide functions take NUL-terminated strings,
// so a NUL inside the text would cut it short without a word (a command line
// would lose its tail): such text is refused instead.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantral::base::win {

// "text contains a NUL character"; found in the chain of every refusal below.
const Error& errNulInText();

// The UTF-16 form of `text` (invalid UTF-8 becomes U+FFFD, as base::widen),
// or errNulInText() when the text contains a NUL byte.
Result<std::wstring> toUtf16(std::string_view text);
// The same, refusing with "<what> contains a NUL character" (for example
// what = "shell command line"), which wraps errNulInText().
Result<std::wstring> toUtf16(std::string_view text, std::string_view what);

}  // namespace vantral::base::win
