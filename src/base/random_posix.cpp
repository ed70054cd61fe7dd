/*
 * Fills the span from OpenSSL's RAND_bytes in pieces of at most INT_MAX bytes, the most its int
 * length takes. A failure reports the first queued OpenSSL error code.
 */
#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

#include "base/format.h"
#include "base/random.h"

namespace vantral::base {

Error cryptoRandom(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        const int n = out.size() > INT_MAX ? INT_MAX : static_cast<int>(out.size());
        if (RAND_bytes(out.data(), n) != 1) {
            return Errorf("crypto/rand: RAND_bytes failed (error %#x)", static_cast<std::uint64_t>(ERR_get_error()));
        }
        out = out.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace vantral::base
