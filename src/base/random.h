// The operating system's cryptographic random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace vantral::base {

Error cryptoRandom(std::span<std::uint8_t> out);

// Lower-case hexadecimal digits of the bytes, high nibble first.
std::string hexLower(std::span<const std::uint8_t> bytes);

}  // namespace vantral::base
