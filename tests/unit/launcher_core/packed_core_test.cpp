#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "launcher/core/packed_core.h"

namespace vantral::launcher::core {
namespace {

// Bytes like a program's: runs of repeats between stretches of noise.
std::string programLike(std::size_t n) {
    std::string out;
    std::uint32_t x = 2463534242u;
    while (out.size() < n) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        if (x % 3 == 0) {
            out.append(x % 200, static_cast<char>(x >> 8));
        } else {
            out.push_back(static_cast<char>(x >> 24));
        }
    }
    out.resize(n);
    return out;
}

void setLength(std::string& packed, std::uint64_t length) {
    for (int i = 0; i < 8; ++i) packed[4 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
}

TEST(PackedCore, RoundTripKeepsEveryByte) {
    for (std::size_t n : {std::size_t{1}, std::size_t{4096}, std::size_t{3} << 20}) {
        const std::string data = programLike(n);
        base::Result<std::string> packed = packCore(data);
        ASSERT_TRUE(packed) << packed.error().message();
        ASSERT_EQ(packed->substr(0, 4), kPackedCoreMagic);
        base::Result<std::string> back = unpackCore(*packed);
        ASSERT_TRUE(back) << n << ": " << back.error().message();
        EXPECT_TRUE(*back == data) << n;
    }
}

TEST(PackedCore, DamageIsRefusedWithItsReason) {
    const std::string data = programLike(200000);
    base::Result<std::string> good = packCore(data);
    ASSERT_TRUE(good);
    struct {
        const char* name;
        std::function<void(std::string&)> damage;
        const char* reason;
    } cases[] = {
        {"header cut", [](std::string& p) { p.resize(kPackedCoreHeader - 1); }, "no packed client header"},
        {"other magic", [](std::string& p) { p[0] = 'X'; }, "no packed client header"},
        {"length zero", [](std::string& p) { setLength(p, 0); }, "recorded length 0"},
        {"absurd length", [](std::string& p) { setLength(p, std::uint64_t{1} << 40); }, "recorded length"},
        {"one byte more recorded", [&](std::string& p) { setLength(p, data.size() + 1); },
         "shorter than its recorded length"},
        {"one byte less recorded", [&](std::string& p) { setLength(p, data.size() - 1); },
         "longer than its recorded length"},
        {"stream cut", [](std::string& p) { p.resize(p.size() - 100); }, "zlib stream cut short"},
        {"byte after the stream", [](std::string& p) { p.push_back('\0'); }, "bytes after the zlib stream"},
        {"stream byte flipped", [](std::string& p) { p[p.size() / 2] ^= 0x40; }, "内置的核心程序已损坏："},
        {"digest differs", [](std::string& p) { p[12] ^= 1; }, "SHA-256 digest differs"},
    };
    for (const auto& c : cases) {
        std::string packed = *good;
        c.damage(packed);
        base::Result<std::string> r = unpackCore(packed);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().message().starts_with("内置的核心程序已损坏：")) << c.name << ": " << r.error().message();
        EXPECT_NE(r.error().message().find(c.reason), std::string::npos) << c.name << ": " << r.error().message();
    }
}

}  // namespace
}  // namespace vantral::launcher::core
