// The TurboJPEG API as linked into every build (libturbojpeg0-dev on Linux,
// the static cross-built libjpeg-turbo on Windows): encode and decode.
#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;

// A smooth gradient with a few hard-edged blocks: RGBA, alpha opaque.
std::vector<unsigned char> syntheticRgba() {
    std::vector<unsigned char> px(static_cast<size_t>(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            unsigned char* p = &px[(static_cast<size_t>(y) * kWidth + x) * 4];
            bool block = (x / 40 + y / 40) % 3 == 0;
            p[0] = static_cast<unsigned char>(block ? 230 : x * 255 / kWidth);
            p[1] = static_cast<unsigned char>(block ? 40 : y * 255 / kHeight);
            p[2] = static_cast<unsigned char>(block ? 60 : (x + y) * 255 / (kWidth + kHeight));
            p[3] = 255;
        }
    }
    return px;
}

struct TjDeleter {
    void operator()(void* h) const { tjDestroy(h); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

std::vector<unsigned char> encode(const std::vector<unsigned char>& rgba, int quality) {
    TjHandle tj(tjInitCompress());
    if (!tj) return {};
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // The pitch of kWidth * 4 bytes is one tightly packed RGBA row. Chroma is subsampled 4:2:0,
    // and the decode side checks for that same value. Because out starts as nullptr, TurboJPEG
    // allocates the output buffer itself.
    int rc = tjCompress2(tj.get(), rgba.data(), kWidth, kWidth * 4, kHeight, TJPF_RGBA, &out, &size,
                         TJSAMP_420, quality, 0);
    std::vector<unsigned char> jpeg;
    // The JPEG is copied into the vector, so the library buffer can be released on the next line.
    // If compression fails, an empty vector is returned, and the test's size assertion then fails.
    if (rc == 0) jpeg.assign(out, out + size);
    tjFree(out);
    return jpeg;
}

TEST(TurboJpeg, EncodesAtTwoQualitiesAndDecodesBack) {
    const std::vector<unsigned char> rgba = syntheticRgba();
    const int qualities[] = {60, 95};
    std::vector<size_t> sizes;
    for (int quality : qualities) {
        SCOPED_TRACE(quality);
        std::vector<unsigned char> jpeg = encode(rgba, quality);
        // A size above 2 makes the two marker reads safe. It also catches the empty result that
        // encode returns on failure.
        ASSERT_GT(jpeg.size(), 2u);
        EXPECT_EQ(jpeg[0], 0xFF);  // SOI marker
        EXPECT_EQ(jpeg[1], 0xD8);
        sizes.push_back(jpeg.size());

        TjHandle tj(tjInitDecompress());
        ASSERT_TRUE(tj);
        int w = 0, h = 0, subsamp = -1, colorspace = -1;
        ASSERT_EQ(tjDecompressHeader3(tj.get(), jpeg.data(), jpeg.size(), &w, &h, &subsamp, &colorspace), 0)
            << tjGetErrorStr2(tj.get());
        EXPECT_EQ(w, kWidth);
        EXPECT_EQ(h, kHeight);
        EXPECT_EQ(subsamp, TJSAMP_420);

        // The output buffer is sized from the dimensions in the header, at 4 bytes per RGBA pixel,
        // so it matches the pitch passed to tjDecompress2.
        std::vector<unsigned char> back(static_cast<size_t>(w) * h * 4);
        ASSERT_EQ(tjDecompress2(tj.get(), jpeg.data(), jpeg.size(), back.data(), w, w * 4, h, TJPF_RGBA, 0), 0)
            << tjGetErrorStr2(tj.get());
        // Lossy, but close: the mean error per channel stays small.
        long long err = 0;
        // The error is summed over all four channels, alpha included, so the mean is taken over
        // 320 * 240 * 4 = 307200 values.
        for (size_t i = 0; i < back.size(); ++i) err += std::abs(int(back[i]) - int(rgba[i]));
        EXPECT_LT(double(err) / double(back.size()), 6.0);
    }
    ASSERT_EQ(sizes.size(), 2u);
    // sizes[0] and sizes[1] follow the order of qualities, so they hold quality 60 and then
    // quality 95.
    EXPECT_LT(sizes[0], sizes[1]) << "quality 60 should give a smaller file than quality 95";
}

}  // namespace
