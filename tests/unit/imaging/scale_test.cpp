// Catmull-Rom down-scaling: output size, exact solid colours, no new extremes on a
// gradient, averaging instead of aliasing, thin lines kept.
#include "imaging/scale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "test_images.h"

namespace vantral::imaging {
namespace {

using testing::at;
using testing::noise;
using testing::solid;

// The two passes written plainly in floating point: the same kernel, centres and
// edge renormalisation, each pass rounded and clamped to bytes.
Image referenceScale(const Image& src, int width) {
    auto kernel = [](double x) {
        x = std::fabs(x);
        return x < 1 ? (1.5 * x - 2.5) * x * x + 1 : x < 2 ? ((-0.5 * x + 2.5) * x - 4) * x + 2 : 0.0;
    };
    // out[i] = sum of in(j) * weight, over samples j of one row or column.
    auto pass = [&](int in, int out, auto&& read, auto&& write) {
        const double scale = double(in) / out, widen = std::max(scale, 1.0);
        for (int i = 0; i < out; ++i) {
            const double center = (i + 0.5) * scale;
            double acc[4] = {}, total = 0;
            for (int j = 0; j < in; ++j) {
                const double w = kernel((j + 0.5 - center) / widen);
                if (w == 0) continue;
                total += w;
                for (int c = 0; c < 4; ++c) acc[c] += w * read(j, c);
            }
            for (int c = 0; c < 4; ++c) write(i, c, std::uint8_t(std::clamp(std::lround(acc[c] / total), 0L, 255L)));
        }
    };
    const int height = std::max(1, int(std::int64_t(src.height) * width / src.width));
    Image mid = solid(width, src.height, 0, 0, 0, 0);
    for (int y = 0; y < src.height; ++y)
        pass(src.width, width, [&](int j, int c) { return at(src, j, y)[c]; },
             [&](int i, int c, std::uint8_t v) { at(mid, i, y)[c] = v; });
    Image out = solid(width, height, 0, 0, 0, 0);
    for (int x = 0; x < width; ++x)
        pass(src.height, height, [&](int j, int c) { return at(mid, x, j)[c]; },
             [&](int i, int c, std::uint8_t v) { at(out, x, i)[c] = v; });
    return out;
}

// Against the plain floating-point passes on noise (every channel, alpha too), at
// sizes where the windows are grouped for the vector code and where they are not.
TEST(ScaleToWidth, MatchesPlainFloatingPointPasses) {
    struct Case {
        int w, h, to;
    } cases[] = {{383, 211, 128}, {256, 144, 192}, {97, 61, 13}, {9, 7, 8}, {12, 3, 2}, {5, 40, 1}, {600, 2, 599}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " -> " + std::to_string(c.to));
        const Image src = noise(c.w, c.h, true, std::uint32_t(c.w * 7919 + c.h));
        const Image out = scaleToWidth(src, c.to);
        const Image want = referenceScale(src, c.to);
        ASSERT_EQ(out.width, want.width);
        ASSERT_EQ(out.height, want.height);
        int worst = 0;
        for (size_t i = 0; i < out.pixels.size(); ++i) worst = std::max(worst, std::abs(out.pixels[i] - want.pixels[i]));
        EXPECT_LE(worst, 1);
    }
}

TEST(ScaleToWidth, OutputSize) {
    struct Case {
        int w, h, to;
        int wantW, wantH;
    } cases[] = {
        {1920, 1080, 1280, 1280, 720},
        {2560, 1440, 1920, 1920, 1080},
        {3001, 1, 320, 320, 1},
        {1000, 3, 999, 999, 2},  // 2.997 rows: rounded down
        {1000, 1, 1, 1, 1},
        {500, 1999, 7, 7, 27},  // taller than wide
        {7, 300, 6, 6, 257},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " -> " + std::to_string(c.to));
        const Image src = noise(c.w, c.h);
        const Image out = scaleToWidth(src, c.to);
        EXPECT_EQ(out.width, c.wantW);
        EXPECT_EQ(out.height, c.wantH);
        EXPECT_EQ(out.pixels.size(), size_t(c.wantW) * size_t(c.wantH) * 4);
    }
}

TEST(ScaleToWidth, NeverEnlargesAndRefusesMalformedInput) {
    const Image src = noise(1000, 40);
    for (int to : {1000, 1280}) {
        const Image out = scaleToWidth(src, to);
        EXPECT_EQ(out.width, 1000) << to;
        EXPECT_EQ(out.height, 40) << to;
        EXPECT_EQ(out.pixels, src.pixels) << to;
    }
    EXPECT_TRUE(scaleToWidth(src, 0).empty());
    EXPECT_TRUE(scaleToWidth(src, -5).empty());
    Image shortBuffer = noise(100, 10);
    shortBuffer.pixels.pop_back();
    EXPECT_TRUE(scaleToWidth(shortBuffer, 50).empty());
    EXPECT_TRUE(scaleToWidth(Image{}, 50).empty());
}

TEST(ScaleToWidth, SolidColourStaysExactlyThatColour) {
    struct Case {
        int w, h, to;
        std::uint8_t r, g, b, a;
    } cases[] = {
        {2560, 1440, 1920, 255, 255, 255, 255}, {1000, 700, 333, 0, 0, 0, 255},    {17, 5, 3, 1, 128, 254, 255},
        {3001, 1, 320, 37, 200, 91, 255},        {640, 480, 320, 255, 0, 0, 0}, {301, 299, 13, 12, 34, 56, 78},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " -> " + std::to_string(c.to));
        const Image out = scaleToWidth(solid(c.w, c.h, c.r, c.g, c.b, c.a), c.to);
        ASSERT_EQ(out.width, c.to);
        const Image want = solid(out.width, out.height, c.r, c.g, c.b, c.a);
        EXPECT_EQ(out.pixels, want.pixels);
    }
}

TEST(ScaleToWidth, OpaqueStaysOpaqueUnderAnyColour) {
    const Image out = scaleToWidth(noise(1283, 411), 500);
    for (size_t i = 3; i < out.pixels.size(); i += 4) ASSERT_EQ(out.pixels[i], 255) << "byte " << i;
}

// Red rises and green falls from left to right; the scaled rows keep that order,
// reach close to both ends, and every row is the same.
TEST(ScaleToWidth, HorizontalGradientStaysMonotone) {
    const int w = 1000, h = 50;
    Image src = solid(w, h, 0, 0, 128, 255);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            at(src, x, y)[0] = std::uint8_t(x * 255 / (w - 1));
            at(src, x, y)[1] = std::uint8_t(255 - x * 255 / (w - 1));
        }
    for (int to : {997, 640, 333, 97, 10}) {
        SCOPED_TRACE(to);
        const Image out = scaleToWidth(src, to);
        ASSERT_EQ(out.width, to);
        for (int y = 0; y < out.height; ++y)
            for (int x = 1; x < out.width; ++x) {
                ASSERT_GE(at(out, x, y)[0], at(out, x - 1, y)[0]) << "x " << x << " y " << y;
                ASSERT_LE(at(out, x, y)[1], at(out, x - 1, y)[1]) << "x " << x << " y " << y;
                ASSERT_EQ(at(out, x, y)[2], 128);
            }
        for (int y = 1; y < out.height; ++y)
            ASSERT_EQ(0, std::memcmp(at(out, 0, y), at(out, 0, 0), size_t(out.width) * 4)) << "row " << y;
        EXPECT_LT(at(out, 0, 0)[0], 30);
        EXPECT_GT(at(out, out.width - 1, 0)[0], 225);
    }
}

// A one-pixel checkerboard of black and white shrunk by 2 or 3 is mid-grey: the
// kernel averages every source pixel. (By 3 every output centre falls on one source
// pixel, so an interpolating kernel that is not widened gives black and white.)
TEST(ScaleToWidth, CheckerboardAveragesToMidGrey) {
    for (int factor : {2, 3}) {
        SCOPED_TRACE(factor);
        const int n = 96;
        Image src = solid(n, n, 0, 0, 0, 255);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                if ((x + y) % 2) std::memset(at(src, x, y), 255, 3);
        const Image out = scaleToWidth(src, n / factor);
        ASSERT_EQ(out.width, n / factor);
        ASSERT_EQ(out.height, n / factor);
        long long sum = 0;
        for (int y = 0; y < out.height; ++y)
            for (int x = 0; x < out.width; ++x) {
                const std::uint8_t* p = at(out, x, y);
                for (int c = 0; c < 3; ++c) sum += p[c];
                // Near the edges the kernel is cut off; inside it is whole.
                if (x < 2 || y < 2 || x >= out.width - 2 || y >= out.height - 2) continue;
                for (int c = 0; c < 3; ++c) ASSERT_NEAR(p[c], 127.5, 4) << "x " << x << " y " << y;
            }
        EXPECT_NEAR(double(sum) / (double(out.width) * out.height * 3), 127.5, 4);
    }
}

// A one-pixel black line on white, at every phase against the output grid,
// vertical (the row pass) and horizontal (the column pass), still darkens its
// output column or row clearly, and the pixels far from it stay white.
TEST(ScaleToWidth, OnePixelLineIsKept) {
    const int w = 1200, h = 800, to = 300;  // shrunk by 4
    for (bool vertical : {true, false})
        for (int pos : {600, 601, 602, 603, 0, vertical ? w - 1 : h - 1}) {
            SCOPED_TRACE(std::string(vertical ? "vertical" : "horizontal") + " line at " + std::to_string(pos));
            Image src = solid(w, h, 255, 255, 255, 255);
            if (vertical)
                for (int y = 0; y < h; ++y) std::memset(at(src, pos, y), 0, 3);
            else
                for (int x = 0; x < w; ++x) std::memset(at(src, x, pos), 0, 3);
            const Image out = scaleToWidth(src, to);
            ASSERT_EQ(out.height, 200);
            const int mid = vertical ? out.height / 2 : out.width / 2;
            int darkest = 255, darkestAt = -1;
            const int len = vertical ? out.width : out.height;
            for (int i = 0; i < len; ++i) {
                const int v = vertical ? at(out, i, mid)[0] : at(out, mid, i)[0];
                if (v < darkest) darkest = v, darkestAt = i;
            }
            EXPECT_LT(darkest, 255 - 40);
            EXPECT_LE(std::abs(darkestAt - pos / 4), 1);
            const int far = pos / 4 < len / 2 ? len - 1 : 0;  // the far edge
            EXPECT_EQ(vertical ? at(out, far, mid)[0] : at(out, mid, far)[0], 255);
        }
}

}  // namespace
}  // namespace vantral::imaging
