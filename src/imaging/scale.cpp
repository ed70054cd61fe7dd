// Catmull-Rom down-scaling in two separable passes (rows, then columns), in fixed
// point: the weights of every output column and row are computed once per call, each
// set normalised so that its fixed-point weights sum to exactly one (a solid colour
// stays exactly that colour), and every pass rounds and clamps to 0..255.
#include "imaging/scale.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantral::imaging {
namespace {

// Weights are fixed point with kBits fractional bits and fit in 16 bits, so that a
// pixel times a weight is a 16x16->32 bit product the compiler can vectorise.
constexpr int kBits = 14;
constexpr std::int32_t kOne = 1 << kBits;
constexpr std::int32_t kHalf = 1 << (kBits - 1);

// The Catmull-Rom cubic (a = -0.5), support [-2, 2].
double catmullRom(double x) {
    x = std::fabs(x);
    if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
    if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
    return 0.0;
}

// For each output sample: the first source sample it reads and `count` weights,
// stored with a fixed stride.
struct Taps {
    std::vector<int> first;
    std::vector<int> count;
    std::vector<std::int16_t> weights;  // out * stride + tap
    int stride = 0;
};

// Taps mapping `in` samples onto `out` samples (out <= in). Sample j covers
// [j, j+1); output i is centred on (i + 0.5) * in / out. When shrinking, the kernel
// is widened by the scale factor. Taps that would fall outside the source are
// dropped and the rest renormalised.
Taps makeTaps(int in, int out) {
    const double scale = double(in) / double(out);
    const double widen = std::max(scale, 1.0);
    const double support = 2.0 * widen;
    Taps t;
    t.stride = int(std::ceil(support)) * 2 + 1;
    t.first.resize(size_t(out));
    t.count.resize(size_t(out));
    t.weights.assign(size_t(out) * size_t(t.stride), 0);
    std::vector<double> w(size_t(t.stride));
    for (int i = 0; i < out; ++i) {
        const double center = (i + 0.5) * scale;
        // Samples whose centre j + 0.5 lies strictly within the support.
        int lo = int(std::floor(center - support - 0.5)) + 1;
        int hi = int(std::ceil(center + support - 0.5)) - 1;
        lo = std::max(lo, 0);
        hi = std::min(hi, in - 1);
        double total = 0;
        int n = 0;
        for (int j = lo; j <= hi && n < t.stride; ++j, ++n) {
            w[size_t(n)] = catmullRom((j + 0.5 - center) / widen);
            total += w[size_t(n)];
        }
        // Quantise; the rounding residue goes to the largest weight so that the
        // set sums to exactly kOne.
        std::int16_t* q = &t.weights[size_t(i) * size_t(t.stride)];
        std::int32_t sum = 0;
        int biggest = 0;
        for (int k = 0; k < n; ++k) {
            q[k] = static_cast<std::int16_t>(std::lround(w[size_t(k)] / total * kOne));
            sum += q[k];
            if (q[k] > q[biggest]) biggest = k;
        }
        q[biggest] = static_cast<std::int16_t>(q[biggest] + (kOne - sum));
        // Trim zero weights at either end.
        int a = 0, b = n;
        while (a < b - 1 && q[a] == 0) ++a;
        while (b - 1 > a && q[b - 1] == 0) --b;
        if (a > 0) std::copy(q + a, q + b, q);
        t.first[size_t(i)] = lo + a;
        t.count[size_t(i)] = b - a;
    }
    return t;
}

inline std::uint8_t clampToByte(std::int32_t acc) {
    const std::int32_t v = acc >> kBits;  // arithmetic shift: floor
    return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Rows: `rows` rows of `inW` RGBA pixels (stride inW*4) to rows of tx.first.size() pixels.
void scaleRows(const std::uint8_t* src, int inW, int rows, const Taps& tx, std::uint8_t* dst) {
    const int outW = int(tx.first.size());
    const size_t inStride = size_t(inW) * 4;
    const size_t outStride = size_t(outW) * 4;
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* s = src + size_t(y) * inStride;
        std::uint8_t* d = dst + size_t(y) * outStride;
        for (int x = 0; x < outW; ++x) {
            const std::int16_t* w = &tx.weights[size_t(x) * size_t(tx.stride)];
            const std::uint8_t* p = s + size_t(tx.first[size_t(x)]) * 4;
            const int n = tx.count[size_t(x)];
            std::int32_t r = kHalf, g = kHalf, b = kHalf, a = kHalf;
            for (int k = 0; k < n; ++k, p += 4) {
                const std::int32_t wk = w[k];
                r += std::int32_t(p[0]) * wk;
                g += std::int32_t(p[1]) * wk;
                b += std::int32_t(p[2]) * wk;
                a += std::int32_t(p[3]) * wk;
            }
            d[0] = clampToByte(r);
            d[1] = clampToByte(g);
            d[2] = clampToByte(b);
            d[3] = clampToByte(a);
            d += 4;
        }
    }
}

// Columns: rows of `rowBytes` bytes, ty.first.size() output rows, each a weighted sum
// of whole source rows; `acc` is scratch of rowBytes entries.
void scaleColumns(const std::uint8_t* src, size_t rowBytes, const Taps& ty, std::uint8_t* dst,
                  std::vector<std::int32_t>& acc) {
    const int outH = int(ty.first.size());
    std::int32_t* ac = acc.data();
    for (int y = 0; y < outH; ++y) {
        std::fill(acc.begin(), acc.end(), kHalf);
        const std::int16_t* w = &ty.weights[size_t(y) * size_t(ty.stride)];
        const int n = ty.count[size_t(y)];
        for (int k = 0; k < n; ++k) {
            const std::uint8_t* row = src + size_t(ty.first[size_t(y)] + k) * rowBytes;
            const std::int16_t wk = w[k];
            for (size_t i = 0; i < rowBytes; ++i) ac[i] += std::int32_t(std::int16_t(row[i]) * wk);
        }
        std::uint8_t* d = dst + size_t(y) * rowBytes;
        for (size_t i = 0; i < rowBytes; ++i) d[i] = clampToByte(ac[i]);
    }
}

}  // namespace

Image scaleToWidth(const Image& src, int width) {
    if (width <= 0 || detail::checkImage(src)) return Image{};
    if (src.width <= width) return src;

    const std::int64_t rows = std::int64_t(src.height) * width / src.width;
    Image out;
    out.width = width;
    out.height = int(std::max<std::int64_t>(rows, 1));

    // Rows first: the intermediate image is `width` wide and src.height high.
    const Taps tx = makeTaps(src.width, width);
    const size_t rowBytes = size_t(width) * 4;
    if (out.height == src.height) {
        out.pixels.resize(rowBytes * size_t(out.height));
        scaleRows(src.pixels.data(), src.width, src.height, tx, out.pixels.data());
        return out;
    }
    std::vector<std::uint8_t> mid(rowBytes * size_t(src.height));
    scaleRows(src.pixels.data(), src.width, src.height, tx, mid.data());

    const Taps ty = makeTaps(src.height, out.height);
    out.pixels.resize(rowBytes * size_t(out.height));
    std::vector<std::int32_t> acc(rowBytes);
    scaleColumns(mid.data(), rowBytes, ty, out.pixels.data(), acc);
    return out;
}

}  // namespace vantral::imaging
