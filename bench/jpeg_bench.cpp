// JPEG encode throughput of a screen-like 1920x1080 frame through the TurboJPEG
// API, as each build links it (Linux: libturbojpeg0-dev; Windows: the static
// cross-built libjpeg-turbo). Standalone so that it builds for Linux and the
// Windows builds alike (target jpeg_bench, defined in
// tests/unit/thirdparty/CMakeLists.txt):
//   build/<linux build>/tests/unit/thirdparty/jpeg_bench [seconds]
//   /usr/lib/wine/wine64 build/<windows-x64 build>/tests/unit/thirdparty/jpeg_bench.exe [seconds]
// Prints, per configuration, frames encoded, ms per frame, Mpx/s and the JPEG size.
#include <turbojpeg.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// A desktop: gradient wallpaper, a task bar, three windows with title bars,
// lines of "text" (dark glyph strokes on white), and one photo-like area.
std::vector<unsigned char> screenLike() {
    std::vector<unsigned char> px(size_t(kWidth) * kHeight * 4);
    auto put = [&](int x, int y, int r, int g, int b) {
        unsigned char* p = &px[(size_t(y) * kWidth + x) * 4];
        p[0] = static_cast<unsigned char>(b);  // BGRX, as GDI and X11 captures are laid out
        p[1] = static_cast<unsigned char>(g);
        p[2] = static_cast<unsigned char>(r);
        p[3] = 255;
    };
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) put(x, y, 20 + y * 60 / kHeight, 60 + x * 80 / kWidth, 120 + y * 100 / kHeight);
    for (int y = kHeight - 40; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) put(x, y, 32, 32, 40);

    std::uint32_t rng = 1;
    auto next = [&] { return rng = rng * 1103515245u + 12345u, (rng >> 16) & 0x7fff; };
    struct Win {
        int x, y, w, h;
        bool photo;
    } wins[] = {{80, 60, 1000, 700, false}, {700, 200, 900, 600, false}, {1200, 80, 600, 420, true}};
    for (const Win& w : wins) {
        for (int y = w.y; y < w.y + w.h; ++y)
            for (int x = w.x; x < w.x + w.w; ++x) {
                if (y < w.y + 30) put(x, y, 45, 90, 170);  // title bar
                else if (w.photo) {
                    int n = int(next() % 24);
                    put(x, y, 90 + (x - w.x) * 120 / w.w + n, 110 + (y - w.y) * 90 / w.h + n, 70 + n);
                } else put(x, y, 250, 250, 250);
            }
        if (w.photo) continue;
        // Text: rows of 8x14 cells, each a random pattern of dark strokes.
        for (int ty = w.y + 44; ty + 14 < w.y + w.h - 10; ty += 20)
            for (int tx = w.x + 12; tx + 8 < w.x + w.w - 12; tx += 9) {
                if (next() % 7 == 0) continue;  // spaces
                std::uint32_t glyph = next() | (next() << 15);
                for (int gy = 0; gy < 14; ++gy)
                    for (int gx = 0; gx < 8; ++gx)
                        if (gy > 2 && gy < 12 && (glyph >> ((gy * 3 + gx) % 30)) & 1) put(tx + gx, ty + gy, 20, 20, 30);
            }
    }
    return px;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const std::vector<unsigned char> frame = screenLike();
    tjhandle tj = tjInitCompress();
    if (!tj) {
        std::fprintf(stderr, "tjInitCompress failed\n");
        return 1;
    }
    struct Config {
        const char* name;
        int quality, subsamp, flags;
    } configs[] = {
        {"q82 4:2:0 (fast DCT)", 82, TJSAMP_420, 0},
        {"q82 4:2:0 accurate DCT", 82, TJSAMP_420, TJFLAG_ACCURATEDCT},
        {"q82 4:4:4 (fast DCT)", 82, TJSAMP_444, 0},
    };
    std::printf("JPEG encode, %dx%d screen-like BGRX frame, %.1f s per configuration\n", kWidth, kHeight, seconds);
    for (const Config& c : configs) {
        using Clock = std::chrono::steady_clock;
        unsigned char* out = nullptr;
        unsigned long size = 0;
        int frames = 0;
        auto start = Clock::now();
        double elapsed = 0;
        while (frames < 5 || elapsed < seconds) {
            if (tjCompress2(tj, frame.data(), kWidth, kWidth * 4, kHeight, TJPF_BGRX, &out, &size, c.subsamp, c.quality,
                            c.flags) != 0) {
                std::fprintf(stderr, "tjCompress2: %s\n", tjGetErrorStr2(tj));
                return 1;
            }
            ++frames;
            elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        }
        std::printf("%-24s %4d frames  %7.2f ms/frame  %7.1f Mpx/s  %7lu bytes\n", c.name, frames,
                    elapsed * 1000 / frames, double(kWidth) * kHeight * frames / elapsed / 1e6, size);
        tjFree(out);
    }
    tjDestroy(tj);
    return 0;
}
