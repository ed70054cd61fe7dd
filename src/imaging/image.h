// The image the screen work passes around: 8-bit RGBA, rows top to bottom.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace vantral::imaging {

// 8-bit RGBA, rows top to bottom, no padding: pixels.size() == width*height*4.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
    bool empty() const { return width <= 0 || height <= 0; }
};

namespace detail {

// The error for an image the encoders cannot take (empty, or a buffer that is not
// width*height*4 bytes, counted in 64 bits so that nothing wraps on a 32-bit build);
// an empty Error when the image is well formed.
inline base::Error checkImage(const Image& img) {
    if (img.empty()) return base::Errorf("imaging: empty image (%dx%d)", img.width, img.height);
    const std::uint64_t want = std::uint64_t(img.width) * std::uint64_t(img.height) * 4u;
    if (want != std::uint64_t(img.pixels.size()))
        return base::Errorf("imaging: pixel buffer holds %d bytes, a %dx%d RGBA image needs %d",
                            std::uint64_t(img.pixels.size()), img.width, img.height, want);
    return {};
}

}  // namespace detail
}  // namespace vantral::imaging
