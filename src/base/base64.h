// Base64 with the standard alphabet of RFC 4648, padded to a multiple of four
// characters: byte fields of JSON messages, WebSocket keys, PEM bodies.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantral::base {

// Appends the Base64 text of `bytes`.
void appendBase64(std::string& out, std::string_view bytes);

// The bytes of `text`. Fails ("illegal base64 data at input byte N") on a
// character outside the alphabet, misplaced or missing padding, or a length
// that is not a multiple of four. Unused low bits of the last character are
// not checked.
Result<std::string> decodeBase64(std::string_view text);

}  // namespace vantral::base
