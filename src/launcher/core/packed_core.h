// The packed form in which the launcher carries each client build: the
// client's length and SHA-256 digest, then its bytes deflated (zlib). Made
// at build time by launcher/app/pack_client.py:
//
//   "VZC1" | length (8 bytes, little-endian) | SHA-256 (32 bytes) | zlib stream
//
// Only the build chosen for the machine is inflated, once at start-up; what
// lands on disk is then checked against these bytes as before (ensure, lock).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantral::launcher::core {

inline constexpr std::string_view kPackedCoreMagic = "VZC1";
inline constexpr std::size_t kPackedCoreHeader = 4 + 8 + 32;

// The client bytes of `packed`: inflated in one pass into a buffer of the
// recorded length, then held to that length, the end of the zlib stream
// (nothing may follow it) and the recorded SHA-256 digest. Every fault is
// "内置的核心程序已损坏：<detail>".
base::Result<std::string> unpackCore(std::string_view packed);

// The packed form of `data` at zlib level `level` (tests and tools).
base::Result<std::string> packCore(std::string_view data, int level = 9);

}  // namespace vantral::launcher::core
