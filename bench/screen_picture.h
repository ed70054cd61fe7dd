// The test picture of the screen benchmarks: a desktop-like image (a black
// or flat screen would make JPEG and scaling look far faster than they are).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/image.h"

namespace vantral::imaging {

// A desktop: gradient wallpaper, a task bar, windows of "text" (dark strokes
// on white) and one photo-like window with noise. RGBA.
inline Image screenLike(int w, int h) {
    Image img{w, h, std::vector<std::uint8_t>(std::size_t(w) * std::size_t(h) * 4)};
    auto put = [&](int x, int y, int r, int g, int b) {
        std::uint8_t* p = &img.pixels[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4];
        p[0] = std::uint8_t(r);
        p[1] = std::uint8_t(g);
        p[2] = std::uint8_t(b);
        p[3] = 255;
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) put(x, y, 20 + y * 60 / h, 60 + x * 80 / w, 120 + y * 100 / h);
    for (int y = h - h / 27; y < h; ++y)
        for (int x = 0; x < w; ++x) put(x, y, 32, 32, 40);
    std::uint32_t rng = 1;
    auto next = [&] { return rng = rng * 1103515245u + 12345u, (rng >> 16) & 0x7fff; };
    struct win {
        int x, y, w, h;
        bool photo;
    } wins[] = {{w / 24, h / 18, w / 2, h * 2 / 3, false},
                {w * 3 / 8, h / 5, w / 2, h / 2, false},
                {w * 5 / 8, h / 13, w * 5 / 16, h * 2 / 5, true}};
    for (const win& wn : wins) {
        for (int y = wn.y; y < wn.y + wn.h; ++y)
            for (int x = wn.x; x < wn.x + wn.w; ++x) {
                if (y < wn.y + 30) {
                    put(x, y, 45, 90, 170);
                } else if (wn.photo) {
                    const int n = int(next() % 24);
                    put(x, y, 90 + (x - wn.x) * 120 / wn.w + n, 110 + (y - wn.y) * 90 / wn.h + n, 70 + n);
                } else {
                    put(x, y, 250, 250, 250);
                }
            }
        if (wn.photo) continue;
        for (int ty = wn.y + 44; ty + 14 < wn.y + wn.h - 10; ty += 20)
            for (int tx = wn.x + 12; tx + 8 < wn.x + wn.w - 12; tx += 9) {
                if (next() % 7 == 0) continue;
                const std::uint32_t glyph = next() | (next() << 15);
                for (int gy = 3; gy < 12; ++gy)
                    for (int gx = 0; gx < 8; ++gx)
                        if ((glyph >> ((gy * 3 + gx) % 30)) & 1) put(tx + gx, ty + gy, 20, 20, 30);
            }
    }
    return img;
}

}  // namespace vantral::imaging
