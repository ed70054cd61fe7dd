#include "client/ui/view.h"

#include <cstdint>

namespace vantral::client {

base::Result<std::pair<int, int>> mapViewPoint(int x, int y, const captureView& view) {
    const desktop::Rect& s = view.source;
    const desktop::Rect& o = view.output;
    if (s.empty() || o.empty() || !o.contains(x, y))
        return base::fail(base::Error::New("input point is outside the last captured image"));
    // 64-bit products: a point times a screen size never overflows them.
    auto axis = [](std::int64_t p, std::int64_t oMin, std::int64_t oMax, std::int64_t sMin, std::int64_t sMax) {
        return static_cast<int>(sMin + (p - oMin) * (sMax - sMin) / (oMax - oMin));
    };
    return std::pair{axis(x, o.minX, o.maxX, s.minX, s.maxX), axis(y, o.minY, o.maxY, s.minY, s.maxY)};
}

}  // namespace vantral::client
