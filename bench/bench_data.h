// Shared data of the benchmarks.
#pragma once

#include <cstdint>
#include <string>

namespace vantral::bench {

// `n` bytes from a xorshift generator: data that does not compress into patterns.
inline std::string randomBytes(std::size_t n, std::uint32_t seed = 2463534242u) {
    std::string s(n, '\0');
    std::uint32_t x = seed;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

}  // namespace vantral::bench
