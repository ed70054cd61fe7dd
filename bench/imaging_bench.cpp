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
#include "screen_picture.h"

namespace vantral::imaging {
namespace {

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
