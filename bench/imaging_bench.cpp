// The screenshot path's image work: Catmull-Rom down-scaling of a 1440p and a 2160p
// screen to 1920 wide, then JPEG (quality 82, the default) and PNG of the 1920x1080
// result. Target imaging_bench, defined in tests/unit/imaging/CMakeLists.txt:
//   build/<linux build with VANTRAL_BENCH=ON>/tests/unit/imaging/imaging_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "imaging/jpeg.h"
#include "imaging/png.h"
#include "imaging/scale.h"

namespace vantral::imaging {
namespace {

// A desktop: gradient wallpaper, a task bar, windows of "text" (dark strokes on
// white) and one photo-like window with noise.
Image screenLike(int w, int h) {
    Image img{w, h, std::vector<std::uint8_t>(size_t(w) * size_t(h) * 4)};
    auto put = [&](int x, int y, int r, int g, int b) {
        std::uint8_t* p = &img.pixels[(size_t(y) * size_t(w) + size_t(x)) * 4];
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
    struct Win {
        int x, y, w, h;
        bool photo;
    } wins[] = {{w / 24, h / 18, w / 2, h * 2 / 3, false},
                {w * 3 / 8, h / 5, w / 2, h / 2, false},
                {w * 5 / 8, h / 13, w * 5 / 16, h * 2 / 5, true}};
    for (const Win& win : wins) {
        for (int y = win.y; y < win.y + win.h; ++y)
            for (int x = win.x; x < win.x + win.w; ++x) {
                if (y < win.y + 30) put(x, y, 45, 90, 170);
                else if (win.photo) {
                    const int n = int(next() % 24);
                    put(x, y, 90 + (x - win.x) * 120 / win.w + n, 110 + (y - win.y) * 90 / win.h + n, 70 + n);
                } else put(x, y, 250, 250, 250);
            }
        if (win.photo) continue;
        for (int ty = win.y + 44; ty + 14 < win.y + win.h - 10; ty += 20)
            for (int tx = win.x + 12; tx + 8 < win.x + win.w - 12; tx += 9) {
                if (next() % 7 == 0) continue;
                const std::uint32_t glyph = next() | (next() << 15);
                for (int gy = 3; gy < 12; ++gy)
                    for (int gx = 0; gx < 8; ++gx)
                        if ((glyph >> ((gy * 3 + gx) % 30)) & 1) put(tx + gx, ty + gy, 20, 20, 30);
            }
    }
    return img;
}

void BM_Scale(benchmark::State& state) {
    const Image src = screenLike(int(state.range(0)), int(state.range(1)));
    for (auto _ : state) {
        Image out = scaleToWidth(src, 1920);
        benchmark::DoNotOptimize(out.pixels.data());
    }
    state.counters["src_Mpx/s"] =
        benchmark::Counter(double(src.width) * src.height / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Scale)->Args({2560, 1440})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeJPEG(benchmark::State& state) {
    const Image img = screenLike(1920, 1080);
    size_t bytes = 0;
    for (auto _ : state) {
        auto jpeg = EncodeJPEG(img, int(state.range(0)));
        if (!jpeg) {
            state.SkipWithError(jpeg.error().message().c_str());
            return;
        }
        bytes = jpeg->size();
    }
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_EncodeJPEG)->Arg(82)->Arg(95)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodePNG(benchmark::State& state) {
    const Image img = screenLike(1920, 1080);
    size_t bytes = 0;
    for (auto _ : state) {
        auto png = EncodePNG(img);
        if (!png) {
            state.SkipWithError(png.error().message().c_str());
            return;
        }
        bytes = png->size();
    }
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_EncodePNG)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole step for a 2160p screen: scale to 1920 and encode JPEG at 82.
void BM_ScaleAndJPEG4K(benchmark::State& state) {
    const Image src = screenLike(3840, 2160);
    for (auto _ : state) {
        auto jpeg = EncodeJPEG(scaleToWidth(src, 1920), 82);
        benchmark::DoNotOptimize(jpeg);
    }
}
BENCHMARK(BM_ScaleAndJPEG4K)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantral::imaging
