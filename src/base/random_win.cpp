/*
 * Fills the span from the system-preferred BCrypt generator in pieces of at most 1 GiB to fit its
 * ULONG length. A negative NTSTATUS is failure and is reported in hex.
 */
#include <windows.h>
#include <bcrypt.h>

#include "base/format.h"
#include "base/random.h"

namespace vantral::base {

Error cryptoRandom(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        const ULONG n = out.size() > 0x40000000u ? 0x40000000u : static_cast<ULONG>(out.size());
        const NTSTATUS st = BCryptGenRandom(nullptr, out.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (st < 0) return Errorf("crypto/rand: BCryptGenRandom failed with status %#x", static_cast<std::uint32_t>(st));
        out = out.subspan(n);
    }
    return {};
}

}  // namespace vantral::base
