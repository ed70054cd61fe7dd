// Images the imaging tests build.
#pragma once

#include <cstdint>

#include "imaging/image.h"

namespace vantral::imaging::testing {

// Builds a w by h RGBA image of one color, four bytes per pixel in r, g, b, a order. The sizes are
// multiplied as size_t so that large dimensions cannot overflow int arithmetic.
inline Image solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    Image img{w, h, {}};
    img.pixels.resize(size_t(w) * size_t(h) * 4);
    for (size_t i = 0; i < img.pixels.size(); i += 4) {
        img.pixels[i] = r;
        img.pixels[i + 1] = g;
        img.pixels[i + 2] = b;
        img.pixels[i + 3] = a;
    }
    return img;
}

// Every channel random (a linear congruential generator), alpha opaque unless
// `randomAlpha`.
inline Image noise(int w, int h, bool randomAlpha = false, std::uint32_t seed = 12345) {
    Image img{w, h, {}};
    img.pixels.resize(size_t(w) * size_t(h) * 4);
    // Each byte takes the top byte of the next generator state, because the low bits of such a
    // generator repeat with short periods. A fixed seed gives the same image on every run, so
    // tests that use it are repeatable.
    for (size_t i = 0; i < img.pixels.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        img.pixels[i] = (i % 4 == 3 && !randomAlpha) ? 255 : std::uint8_t(seed >> 24);
    }
    return img;
}

// Returns the first of the pixel's four bytes, with rows of `width` pixels stored one after
// another. There is no range check, so x and y must lie inside the image.
inline std::uint8_t* at(Image& img, int x, int y) { return &img.pixels[(size_t(y) * size_t(img.width) + size_t(x)) * 4]; }
inline const std::uint8_t* at(const Image& img, int x, int y) {
    return &img.pixels[(size_t(y) * size_t(img.width) + size_t(x)) * 4];
}

}  // namespace vantral::imaging::testing
