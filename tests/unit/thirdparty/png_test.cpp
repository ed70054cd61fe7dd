// libpng as linked into every build (libpng-dev on Linux, the static
// cross-built libpng with zlib on Windows): a lossless round trip in memory.
#include <png.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

struct Case {
    const char* name;
    png_uint_32 width, height;
    png_uint_32 format;
    int channels;
};

// Pixels that do not compress to nothing: a small linear congruential noise
// over a gradient, so zlib and the row filters both have work to do.
std::vector<png_byte> pixels(const Case& c) {
    std::vector<png_byte> px(size_t(c.width) * c.height * c.channels);
    std::uint32_t state = 12345;
    for (size_t i = 0; i < px.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        px[i] = static_cast<png_byte>((i / c.channels) % 251 + (state >> 28));
    }
    return px;
}

TEST(LibPng, RoundTripsExactlyThroughMemory) {
    const Case cases[] = {
        {"rgba 64x48", 64, 48, PNG_FORMAT_RGBA, 4},
        {"rgb 33x7", 33, 7, PNG_FORMAT_RGB, 3},
        {"gray 1x1", 1, 1, PNG_FORMAT_GRAY, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<png_byte> px = pixels(c);

        png_image img{};
        img.version = PNG_IMAGE_VERSION;
        img.width = c.width;
        img.height = c.height;
        img.format = c.format;
        png_alloc_size_t size = 0;
        ASSERT_TRUE(png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr)) << img.message;
        ASSERT_GT(size, 8u);
        std::vector<png_byte> encoded(size);
        ASSERT_TRUE(png_image_write_to_memory(&img, encoded.data(), &size, 0, px.data(), 0, nullptr))
            << img.message;
        encoded.resize(size);
        EXPECT_EQ(png_sig_cmp(encoded.data(), 0, 8), 0);

        png_image back{};
        back.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_memory(&back, encoded.data(), encoded.size())) << back.message;
        EXPECT_EQ(back.width, c.width);
        EXPECT_EQ(back.height, c.height);
        back.format = c.format;
        std::vector<png_byte> decoded(PNG_IMAGE_SIZE(back));
        ASSERT_TRUE(png_image_finish_read(&back, nullptr, decoded.data(), 0, nullptr)) << back.message;
        EXPECT_EQ(decoded, px);
    }
}

}  // namespace
