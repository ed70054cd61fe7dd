// JPEG and PNG encoding: what is encoded decodes back (TurboJPEG, libpng), the JPEG
// quality is the one asked for, and bad input or a codec failure is an error.
#include "imaging/jpeg.h"
#include "imaging/png.h"

#include <png.h>
#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "test_images.h"

namespace vantral::imaging {
namespace {

using testing::at;
using testing::noise;
using testing::solid;

// Smooth content with hard-edged blocks, alpha `alpha`: what a screen holds.
Image screenLike(int w, int h, std::uint8_t alpha = 255) {
    // Every pixel starts with alpha `alpha`, and the loop only sets the colour. E.g. (0,0) gives
    // 0/40 + 0/40 = 0, a block pixel (230, 40, 60); (50,10) gives 1 + 0 = 1, not a multiple of 3,
    // so its red is 50*255/w.
    Image img = solid(w, h, 0, 0, 0, alpha);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = at(img, x, y);
            const bool block = (x / 40 + y / 40) % 3 == 0;
            // With x < w the integer division stays at most 254, so the byte cast never wraps; the
            // same holds for y and for x + y.
            p[0] = std::uint8_t(block ? 230 : x * 255 / w);
            p[1] = std::uint8_t(block ? 40 : y * 255 / h);
            p[2] = std::uint8_t(block ? 60 : (x + y) * 255 / (w + h));
        }
    return img;
}

// Lets unique_ptr free the TurboJPEG handle on every return path, the early failure included.
struct TjDestroy {
    void operator()(void* h) const { tjDestroy(h); }
};

struct Decoded {
    // A failed decode returns these defaults, 0x0 with no pixels, so the callers' size checks fail
    // instead of reading past a buffer.
    int width = 0, height = 0, subsamp = -1;
    std::vector<std::uint8_t> rgba;
};

Decoded decodeJpeg(const std::string& jpeg) {
    Decoded d;
    std::unique_ptr<void, TjDestroy> tj(tjInitDecompress());
    const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
    int colorspace = -1;
    // The header gives the size and subsampling needed to size the buffer before decompressing.
    if (!tj || tjDecompressHeader3(tj.get(), data, jpeg.size(), &d.width, &d.height, &d.subsamp, &colorspace) != 0) {
        ADD_FAILURE() << "not a JPEG: " << tjGetErrorStr2(tj.get());
        return {};
    }
    // 4 bytes per pixel for TJPF_RGBA; the size_t casts keep the product from overflowing int.
    d.rgba.resize(size_t(d.width) * size_t(d.height) * 4);
    // Pitch 0 tells TurboJPEG the rows are packed, width * 4 bytes each.
    if (tjDecompress2(tj.get(), data, jpeg.size(), d.rgba.data(), d.width, 0, d.height, TJPF_RGBA, 0) != 0)
        ADD_FAILURE() << "decode: " << tjGetErrorStr2(tj.get());
    return d;
}

// The markers before the first scan: the frame type (0xC0 baseline, 0xC2
// progressive ...) and the first entry (DC) of quantisation tables 0 and 1.
struct JpegHeader {
    int frame = -1;
    int dc[2] = {-1, -1};
};

// Walks the marker segments from byte 2, just after FF D8. Each is FF, the marker, then a
// big-endian length that counts its own 2 bytes but not FF and the marker, so the next segment
// starts at i + 2 + len. It stops at start of scan, at a byte other than FF, or at the end; byte()
// gives -1 past the end, so no read leaves the string.
JpegHeader parseHeader(const std::string& s) {
    JpegHeader h;
    auto byte = [&](size_t i) { return i < s.size() ? int(std::uint8_t(s[i])) : -1; };
    size_t i = 2;  // after SOI
    while (i + 4 <= s.size() && byte(i) == 0xFF) {
        const int marker = byte(i + 1);
        const size_t len = size_t(byte(i + 2) << 8 | byte(i + 3));
        if (marker == 0xDA) break;  // start of scan
        // C0 to CF are frame markers except C4 (Huffman tables), C8 and CC; the last one seen is
        // kept.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) h.frame = marker;
        // One DQT segment may hold several tables. Each starts with a byte whose high nibble is
        // the precision (0 for 1-byte entries, 1 for 2-byte) and whose low nibble is the table
        // number, followed by 64 entries. E.g. 0x01 means 8-bit table 1: its DC entry is the next
        // byte and the next table begins 65 bytes on.
        if (marker == 0xDB)
            for (size_t t = i + 4; t < i + 2 + len;) {
                const int pq = byte(t) >> 4, tq = byte(t) & 15;
                if (tq < 2) h.dc[tq] = pq ? (byte(t + 1) << 8 | byte(t + 2)) : byte(t + 1);
                t += 1 + 64 * (pq ? 2 : 1);
            }
        i += 2 + len;
    }
    return h;
}

// Averages over colour samples only: every fourth byte is alpha and is skipped, and the divisor is
// 3/4 of the byte count, so two pixels (8 bytes) divide by 6. Callers check that both buffers have
// the same size first.
double meanAbsRgbError(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    long long err = 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (i % 4 != 3) err += std::abs(int(a[i]) - int(b[i]));
    return double(err) / (double(a.size()) * 3 / 4);
}

// Quality 90 must give a baseline frame with 4:2:0 chroma, the input size, and a mean colour error
// under each case's bound.
TEST(EncodeJPEG, DecodesBackClose) {
    struct Case {
        const char* name;
        Image img;
        double maxError;
    } cases[] = {
        {"screen 320x240", screenLike(320, 240), 4},
        {"odd 17x9", screenLike(17, 9), 6},
        {"1x1", solid(1, 1, 200, 100, 50, 255), 3},
        // Alpha is dropped, not applied: transparent pixels keep their colour.
        {"transparent 64x64", screenLike(64, 64, 0), 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const base::Result<std::string> jpeg = EncodeJPEG(c.img, 90);
        ASSERT_TRUE(jpeg) << jpeg.error().message();
        ASSERT_GT(jpeg->size(), 4u);
        EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");
        EXPECT_EQ(parseHeader(*jpeg).frame, 0xC0) << "baseline frame";
        const Decoded d = decodeJpeg(*jpeg);
        EXPECT_EQ(d.width, c.img.width);
        EXPECT_EQ(d.height, c.img.height);
        EXPECT_EQ(d.subsamp, TJSAMP_420);
        ASSERT_EQ(d.rgba.size(), c.img.pixels.size());
        EXPECT_LT(meanAbsRgbError(d.rgba, c.img.pixels), c.maxError);
    }
}

// The quantisation tables are the standard ones scaled for exactly the quality
// asked for (DC entries 16 and 17 before scaling; 82 and 83 differ).
TEST(EncodeJPEG, QualityIsHonouredExactly) {
    // The expected entries follow the libjpeg scaling: quality q under 50 scales by 5000 / q,
    // otherwise by 200 - 2q, and each entry becomes (base * scale + 50) / 100 clamped to 1..255.
    // At 83 the scale is 34: 16 gives 594 / 100 = 5 and 17 gives 628 / 100 = 6. At 82 it is 36 and
    // both give 6. At 100 it is 0, clamped up to 1; at 1 it is 5000, clamped down to 255.
    struct Case {
        int quality, lumaDC, chromaDC;
    } cases[] = {{1, 255, 255}, {60, 13, 14}, {82, 6, 6}, {83, 5, 6}, {95, 2, 2}, {100, 1, 1}};
    const Image img = screenLike(64, 48);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quality);
        const base::Result<std::string> jpeg = EncodeJPEG(img, c.quality);
        ASSERT_TRUE(jpeg) << jpeg.error().message();
        const JpegHeader h = parseHeader(*jpeg);
        EXPECT_EQ(h.dc[0], c.lumaDC);
        EXPECT_EQ(h.dc[1], c.chromaDC);
    }
}

TEST(EncodeJPEG, HigherQualityGivesLargerFileForNoise) {
    // Noise leaves little to compress, so each higher quality must yield a strictly larger file.
    const Image img = noise(256, 256);
    size_t last = 0;
    for (int quality : {60, 82, 95}) {
        const base::Result<std::string> jpeg = EncodeJPEG(img, quality);
        ASSERT_TRUE(jpeg) << jpeg.error().message();
        EXPECT_GT(jpeg->size(), last) << "quality " << quality;
        last = jpeg->size();
    }
}

TEST(EncodePNG, RoundTripsExactly) {
    struct Case {
        const char* name;
        Image img;
    } cases[] = {
        {"noise with alpha 64x48", noise(64, 48, true)},
        {"1x1", solid(1, 1, 1, 2, 3, 4)},
        {"screen 300x7", screenLike(300, 7, 128)},
        {"solid 500x400", solid(500, 400, 10, 20, 30, 255)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const base::Result<std::string> png = EncodePNG(c.img);
        ASSERT_TRUE(png) << png.error().message();
        // More than 33 bytes: the 8-byte signature plus the 25-byte IHDR chunk (length, type, 13
        // data bytes, CRC), so the byte reads below stay in range.
        ASSERT_GT(png->size(), 33u);
        EXPECT_EQ(png_sig_cmp(reinterpret_cast<png_const_bytep>(png->data()), 0, 8), 0);
        // The first chunk's type follows the signature and its 4-byte length, at offset 12.
        EXPECT_EQ(png->substr(12, 4), "IHDR");
        // IHDR data starts at 16 with a 4-byte width and a 4-byte height, so the bit depth is at
        // 24 and the colour type at 25.
        EXPECT_EQ(int((*png)[24]), 8) << "bit depth";
        EXPECT_EQ(int((*png)[25]), PNG_COLOR_TYPE_RGBA) << "colour type";

        png_image back{};
        // The libpng simplified API needs the struct zeroed and its version set before reading.
        back.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_memory(&back, png->data(), png->size())) << back.message;
        EXPECT_EQ(int(back.width), c.img.width);
        EXPECT_EQ(int(back.height), c.img.height);
        // Asking for RGBA makes the decoded bytes directly comparable with the source pixels;
        // PNG_IMAGE_SIZE sizes the buffer from width, height and this format.
        back.format = PNG_FORMAT_RGBA;
        std::vector<std::uint8_t> decoded(PNG_IMAGE_SIZE(back));
        // A null background, a row stride of 0 for packed rows, and no colour map.
        ASSERT_TRUE(png_image_finish_read(&back, nullptr, decoded.data(), 0, nullptr)) << back.message;
        EXPECT_EQ(decoded, c.img.pixels);
    }
    // Compressed: a solid 500x400 image (800,000 bytes of pixels) is a few hundred bytes.
    const base::Result<std::string> png = EncodePNG(solid(500, 400, 10, 20, 30, 255));
    ASSERT_TRUE(png);
    // Under 4000 bytes, against 800,000 bytes of raw pixels.
    EXPECT_LT(png->size(), 4000u);
}

TEST(Encode, BadInputIsAnError) {
    // One byte short and one byte long of 10 * 10 * 4 = 400, so only the buffer length is wrong.
    Image shortBuffer = noise(10, 10);
    shortBuffer.pixels.pop_back();
    Image longBuffer = noise(10, 10);
    longBuffer.pixels.push_back(0);
    // The 65536 x 65536 case has an empty buffer: 65536 * 65536 = 2^32, which wraps to 0 in 32-bit
    // arithmetic and would then equal the empty buffer's size. It is rejected only when the size
    // is computed without that wrap-around.
    struct Case {
        const char* name;
        Image img;
        int quality;  // JPEG only
    } cases[] = {
        {"zero size", Image{}, 82},
        {"zero height", Image{10, 0, {}}, 82},
        {"negative width", Image{-4, 4, std::vector<std::uint8_t>(64)}, 82},
        {"buffer too short", shortBuffer, 82},
        {"buffer too long", longBuffer, 82},
        {"size product past 32 bits", Image{65536, 65536, {}}, 82},
        {"quality 0", noise(8, 8), 0},
        {"quality 101", noise(8, 8), 101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const base::Result<std::string> jpeg = EncodeJPEG(c.img, c.quality);
        ASSERT_FALSE(jpeg);
        // rfind(prefix, 0) == 0 means the message starts with the prefix.
        EXPECT_EQ(jpeg.error().message().rfind("imaging: ", 0), 0u) << jpeg.error().message();
        // The quality cases hold valid images, and EncodePNG takes no quality.
        if (c.quality != 82) continue;  // a fine image for PNG
        const base::Result<std::string> png = EncodePNG(c.img);
        ASSERT_FALSE(png);
        EXPECT_EQ(png.error().message().rfind("imaging: ", 0), 0u) << png.error().message();
    }
}

// Images the codecs themselves refuse: the error carries the codec's message.
TEST(Encode, CodecFailureIsAnErrorWithItsMessage) {
    // Width and buffer agree, so the input-size checks pass and the refusal comes from TurboJPEG.
    // More than 5 characters after the prefix means the codec's own text was kept.
    const Image tooWideForJpeg = solid(70000, 1, 1, 2, 3, 255);  // JPEG allows 65500
    const base::Result<std::string> jpeg = EncodeJPEG(tooWideForJpeg, 82);
    ASSERT_FALSE(jpeg);
    const std::string jpegPrefix = "imaging: encode JPEG: ";
    EXPECT_EQ(jpeg.error().message().rfind(jpegPrefix, 0), 0u) << jpeg.error().message();
    EXPECT_GT(jpeg.error().message().size(), jpegPrefix.size() + 5) << jpeg.error().message();

    // Likewise well formed: it is libpng that refuses the width, and its message must follow the
    // prefix.
    const Image tooWideForPng = solid(1000001, 1, 1, 2, 3, 255);  // libpng's default limit is 1,000,000
    const base::Result<std::string> png = EncodePNG(tooWideForPng);
    ASSERT_FALSE(png);
    const std::string pngPrefix = "imaging: encode PNG: ";
    EXPECT_EQ(png.error().message().rfind(pngPrefix, 0), 0u) << png.error().message();
    EXPECT_GT(png.error().message().size(), pngPrefix.size() + 5) << png.error().message();
    // The encoder is usable again afterwards.
    EXPECT_TRUE(EncodePNG(solid(3, 3, 0, 0, 0, 255)));
}

}  // namespace
}  // namespace vantral::imaging
