// Catmull-Rom down-scaling in two separable passes (rows, then columns), in fixed
// point: the weights of every output column and row are computed once per call, each
// set normalised so that its fixed-point weights sum to exactly one (a solid colour
// stays exactly that colour), and every pass rounds and clamps to 0..255. Both
// passes use SSE2 where the compiler targets it (every x86-64 build) and plain code
// elsewhere; both give the same bytes.
#include "imaging/scale.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    // Every count is a multiple of kGroup and every window lies inside the source,
    // so the row pass may read kGroup pixels at a time.
    bool grouped = false;
};

constexpr int kGroup = 4;

// Taps mapping `in` samples onto `out` samples (out <= in). Sample j covers
// [j, j+1); output i is centred on (i + 0.5) * in / out. When shrinking, the kernel
// is widened by the scale factor. Taps that would fall outside the source are
// dropped and the rest renormalised. When the source is wide enough, each window is
// padded with zero weights to a multiple of kGroup taps, still inside the source.
Taps makeTaps(int in, int out) {
    const double scale = double(in) / double(out);
    const double widen = std::max(scale, 1.0);
    const double support = 2.0 * widen;
    Taps t;
    const int most = int(std::ceil(support)) * 2 + 1;  // taps one window can hold
    t.stride = (most + kGroup - 1) / kGroup * kGroup;
    t.grouped = in >= t.stride;
    t.first.resize(size_t(out));
    t.count.resize(size_t(out));
    t.weights.assign(size_t(out) * size_t(t.stride), 0);
    std::vector<double> w(static_cast<size_t>(most));
    for (int i = 0; i < out; ++i) {
        const double center = (i + 0.5) * scale;
        // Samples whose centre j + 0.5 lies strictly within the support.
        int lo = int(std::floor(center - support - 0.5)) + 1;
        int hi = int(std::ceil(center + support - 0.5)) - 1;
        lo = std::max(lo, 0);
        hi = std::min(hi, in - 1);
        double total = 0;
        int n = 0;
        for (int j = lo; j <= hi && n < most; ++j, ++n) {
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
        int first = lo + a, count = b - a;
        std::copy(q + a, q + b, q);
        std::fill(q + count, q + t.stride, std::int16_t(0));
        if (t.grouped) {
            count = (count + kGroup - 1) / kGroup * kGroup;
            if (const int past = first + count - in; past > 0) {  // slide the window left
                std::copy_backward(q, q + (count - past), q + count);
                std::fill(q, q + past, std::int16_t(0));
                first -= past;
            }
        }
        t.first[size_t(i)] = first;
        t.count[size_t(i)] = count;
    }
    return t;
}

inline std::uint8_t clampToByte(std::int32_t acc) {
    const std::int32_t v = acc >> kBits;  // arithmetic shift: floor
    return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// One output pixel of the row pass, channel by channel.
inline void rowPixel(const std::uint8_t* p, const std::int16_t* w, int n, std::uint8_t* d) {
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
}

#if defined(__SSE2__)
// Four taps at a time: the four pixels' bytes are interleaved so that one
// multiply-add of 16-bit pairs sums two taps for all four channels at once.
inline void rowPixelSse2(const std::uint8_t* p, const std::int16_t* w, int n, std::uint8_t* d) {
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = _mm_set1_epi32(kHalf);
    for (int k = 0; k < n; k += kGroup, p += 4 * kGroup) {
        const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));  // p0 p1 p2 p3
        const __m128i mix = _mm_unpacklo_epi8(px, _mm_srli_si128(px, 8));        // r0 r2 g0 g2 ... r1 r3 ...
        const __m128i even = _mm_unpacklo_epi8(mix, zero);                       // taps 0 and 2, 16 bits
        const __m128i odd = _mm_unpackhi_epi8(mix, zero);                        // taps 1 and 3
        const auto pair = [](std::int16_t lo, std::int16_t hi) {
            return _mm_set1_epi32(std::int32_t(std::uint32_t(std::uint16_t(lo)) | (std::uint32_t(std::uint16_t(hi)) << 16)));
        };
        acc = _mm_add_epi32(acc, _mm_madd_epi16(even, pair(w[k], w[k + 2])));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(odd, pair(w[k + 1], w[k + 3])));
    }
    // Round down (arithmetic shift), clamp to 0..255 through the saturating packs.
    const __m128i v = _mm_srai_epi32(acc, kBits);
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(v, v), zero);
    const std::uint32_t out = std::uint32_t(_mm_cvtsi128_si32(bytes));
    std::memcpy(d, &out, 4);
}
#endif

// Rows: `rows` rows of `inW` RGBA pixels (stride inW*4) to rows of tx.first.size() pixels.
void scaleRows(const std::uint8_t* src, int inW, int rows, const Taps& tx, std::uint8_t* dst) {
    const int outW = int(tx.first.size());
    const size_t inStride = size_t(inW) * 4;
    const size_t outStride = size_t(outW) * 4;
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* s = src + size_t(y) * inStride;
        std::uint8_t* d = dst + size_t(y) * outStride;
        for (int x = 0; x < outW; ++x, d += 4) {
            const std::int16_t* w = &tx.weights[size_t(x) * size_t(tx.stride)];
            const std::uint8_t* p = s + size_t(tx.first[size_t(x)]) * 4;
            const int n = tx.count[size_t(x)];
#if defined(__SSE2__)
            if (tx.grouped) {
                rowPixelSse2(p, w, n, d);
                continue;
            }
#endif
            rowPixel(p, w, n, d);
        }
    }
}

// Columns: rows of `rowBytes` bytes, ty.first.size() output rows, each a weighted sum
// of whole source rows. Bytes [from, rowBytes) of every row, channel-agnostic.
void scaleColumnsPlain(const std::uint8_t* src, size_t rowBytes, size_t from, const Taps& ty, std::uint8_t* dst) {
    const int outH = int(ty.first.size());
    std::vector<std::int32_t> acc(rowBytes - from);
    for (int y = 0; y < outH; ++y) {
        std::fill(acc.begin(), acc.end(), kHalf);
        const std::int16_t* w = &ty.weights[size_t(y) * size_t(ty.stride)];
        const int n = ty.count[size_t(y)];
        for (int k = 0; k < n; ++k) {
            const std::uint8_t* row = src + size_t(ty.first[size_t(y)] + k) * rowBytes + from;
            const std::int16_t wk = w[k];
            for (size_t i = 0; i < acc.size(); ++i) acc[i] += std::int32_t(std::int16_t(row[i]) * wk);
        }
        std::uint8_t* d = dst + size_t(y) * rowBytes + from;
        for (size_t i = 0; i < acc.size(); ++i) d[i] = clampToByte(acc[i]);
    }
}

#if defined(__SSE2__)
// 16 bytes of a row at a time, two source rows per multiply-add (their bytes
// interleaved), the sums kept in registers over all of an output row's taps.
// Returns how many bytes of each row it did (a multiple of 16).
size_t scaleColumnsSse2(const std::uint8_t* src, size_t rowBytes, const Taps& ty, std::uint8_t* dst) {
    const size_t done = rowBytes / 16 * 16;
    const int outH = int(ty.first.size());
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < outH; ++y) {
        const std::int16_t* w = &ty.weights[size_t(y) * size_t(ty.stride)];
        const int n = ty.count[size_t(y)];
        const std::uint8_t* top = src + size_t(ty.first[size_t(y)]) * rowBytes;
        std::uint8_t* d = dst + size_t(y) * rowBytes;
        for (size_t i = 0; i < done; i += 16) {
            __m128i acc0 = _mm_set1_epi32(kHalf), acc1 = acc0, acc2 = acc0, acc3 = acc0;
            for (int k = 0; k < n; k += 2) {
                const bool pair = k + 1 < n;
                const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + size_t(k) * rowBytes + i));
                const __m128i r1 =
                    pair ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + size_t(k + 1) * rowBytes + i)) : zero;
                const std::int16_t w1 = pair ? w[k + 1] : std::int16_t(0);
                const __m128i wp = _mm_set1_epi32(
                    std::int32_t(std::uint32_t(std::uint16_t(w[k])) | (std::uint32_t(std::uint16_t(w1)) << 16)));
                const __m128i lo = _mm_unpacklo_epi8(r0, r1);  // byte 0 of both rows, byte 1 of both ...
                const __m128i hi = _mm_unpackhi_epi8(r0, r1);
                acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), wp));
                acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), wp));
                acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), wp));
                acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), wp));
            }
            const __m128i a = _mm_packs_epi32(_mm_srai_epi32(acc0, kBits), _mm_srai_epi32(acc1, kBits));
            const __m128i b = _mm_packs_epi32(_mm_srai_epi32(acc2, kBits), _mm_srai_epi32(acc3, kBits));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_packus_epi16(a, b));
        }
    }
    return done;
}
#endif

void scaleColumns(const std::uint8_t* src, size_t rowBytes, const Taps& ty, std::uint8_t* dst) {
    size_t done = 0;
#if defined(__SSE2__)
    done = scaleColumnsSse2(src, rowBytes, ty, dst);
#endif
    if (done < rowBytes) scaleColumnsPlain(src, rowBytes, done, ty, dst);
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
    scaleColumns(mid.data(), rowBytes, ty, out.pixels.data());
    return out;
}

}  // namespace vantral::imaging
