// SHA-256 of a byte sequence (BCrypt on Windows, OpenSSL's libcrypto on Linux).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace vantral::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Fails only when the system's hash provider cannot be used (out of memory).
Result<Sha256Digest> sha256(std::string_view data);

}  // namespace vantral::base
