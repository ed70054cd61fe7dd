// Catmull-Rom down-scaling in two separable passes (rows, then columns), in fixed
// point: the weights of every output column and row are computed once per call, each
// set normalised so that its fixed-point weights sum to exactly one (a solid colour
// stays exactly that colour), and every pass rounds and clamps to 0..255.
//
// The passes run interleaved: each output row takes the rows it needs from a small
// ring of row-scaled source rows, each source row scaled once, so that the
// intermediate image never exists whole and what the column pass reads is still in
// the cache. Both passes use SSE2 where the compiler targets it (every x86-64 build)
// and plain code elsewhere; the sums are exact integers either way, so both give the
// same bytes.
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
// pixel times a weight is a 16x16->32 bit product, two of them summed by one
// multiply-add.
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

// For each output sample: the first source sample it reads and `count` weights
// (none of the first or last is zero), stored with a fixed even stride and zeros
// after the last, so that they can be taken two at a time.
struct Taps {
    std::vector<int> first;
    std::vector<int> count;
    std::vector<std::int16_t> weights;  // out * stride + tap
    int stride = 0;
    int pairs = 0;  // the most weight pairs any output sample has: (count + 1) / 2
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
    const int most = int(std::ceil(support)) * 2 + 1;  // taps one window can hold
    t.stride = (most + 1) / 2 * 2;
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
        const int count = b - a;
        std::copy(q + a, q + b, q);
        std::fill(q + count, q + t.stride, std::int16_t(0));
        t.first[size_t(i)] = lo + a;
        t.count[size_t(i)] = count;
        t.pairs = std::max(t.pairs, (count + 1) / 2);
    }
    return t;
}

inline std::uint8_t clampToByte(std::int32_t acc) {
    const std::int32_t v = acc >> kBits;  // arithmetic shift: floor
    return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Columns, plain: bytes [from, rowBytes) of one output row, the weighted sum of
// the rows `rows[0..n)`. Channel-agnostic.
void scaleColumnPlain(const std::uint8_t* const* rows, const std::int16_t* w, int n, size_t from, size_t rowBytes,
                      std::uint8_t* d) {
    for (size_t i = from; i < rowBytes; ++i) {
        std::int32_t acc = kHalf;
        for (int k = 0; k < n; ++k) acc += std::int32_t(rows[k][i]) * w[k];
        d[i] = clampToByte(acc);
    }
}

#if defined(__SSE2__)

// A vector in a container (std::vector<m128> would drop the type's attributes).
struct m128 {
    __m128i v;
};

// Two weights side by side in every 32-bit lane, for _mm_madd_epi16.
inline __m128i weightPair(std::int16_t lo, std::int16_t hi) {
    return _mm_set1_epi32(std::int32_t(std::uint32_t(std::uint16_t(lo)) | (std::uint32_t(std::uint16_t(hi)) << 16)));
}

// Every output sample's weights as `pairs` ready vectors (zero past its last tap).
std::vector<m128> weightPairs(const Taps& t) {
    const size_t out = t.first.size();
    std::vector<m128> v(out * size_t(t.pairs));
    for (size_t i = 0; i < out; ++i) {
        const std::int16_t* w = &t.weights[i * size_t(t.stride)];
        for (int k = 0; k < t.pairs; ++k) {
            const int a = 2 * k, b = 2 * k + 1;
            v[i * size_t(t.pairs) + size_t(k)].v =
                weightPair(a < t.stride ? w[a] : std::int16_t(0), b < t.stride ? w[b] : std::int16_t(0));
        }
    }
    return v;
}

// The row pass. A source row is first spread into `neighbours`: entry j holds
// pixels j and j+1 as 16-bit values, channel by channel side by side
// (r_j r_j+1 g_j g_j+1 b_j b_j+1 a_j a_j+1; past the row's end zeros), so that one
// multiply-add with a weight pair sums two taps for all four channels.
class rowScaler {
public:
    rowScaler(int inW, const Taps& tx)
        : inW_(inW), tx_(tx), weights_(weightPairs(tx)), neighbours_(size_t(inW) + 2 * size_t(tx.pairs) + 1) {
        std::fill(neighbours_.begin(), neighbours_.end(), m128{_mm_setzero_si128()});
    }

    // Scales the row `src` into `dst`. `ahead` (may be null) is the source row
    // wanted next: it is fetched into the cache meanwhile.
    void run(const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t* ahead) {
        spread(src);
        ahead_ = ahead;
        // The common window sizes with the tap loop unrolled.
        switch (tx_.pairs) {
            case 2: return pixels<2>(dst);
            case 3: return pixels<3>(dst);
            case 4: return pixels<4>(dst);
            case 5: return pixels<5>(dst);
            default: return pixels<0>(dst);
        }
    }

private:
    // The output row from the spread source row. Pairs is tx_.pairs, or 0 for
    // "read it at run time".
    template <int Pairs>
    void pixels(std::uint8_t* dst) const {
        const int outW = int(tx_.first.size());
        const int pairs = Pairs > 0 ? Pairs : tx_.pairs;
        const m128* w = weights_.data();
        const int* first = tx_.first.data();
        int x = 0;
        // One prefetch every four output pixels walks through the row ahead
        // (16.16 fixed point; the last one lands inside the row).
        const size_t aheadStep = (size_t(inW_) * 4 << 16) / size_t(outW) * 4;
        size_t aheadAt = 0;
        for (; x + 4 <= outW; x += 4, w += 4 * pairs, aheadAt += aheadStep) {
            if (ahead_) _mm_prefetch(reinterpret_cast<const char*>(ahead_ + (aheadAt >> 16)), _MM_HINT_T0);
            const __m128i v0 = pixel<Pairs>(first[x], w, pairs);
            const __m128i v1 = pixel<Pairs>(first[x + 1], w + pairs, pairs);
            const __m128i v2 = pixel<Pairs>(first[x + 2], w + 2 * pairs, pairs);
            const __m128i v3 = pixel<Pairs>(first[x + 3], w + 3 * pairs, pairs);
            // Round down (arithmetic shift), clamp to 0..255 through the saturating packs.
            const __m128i out = _mm_packus_epi16(_mm_packs_epi32(v0, v1), _mm_packs_epi32(v2, v3));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + size_t(x) * 4), out);
        }
        for (; x < outW; ++x, w += pairs) {
            const __m128i v = pixel<Pairs>(first[x], w, pairs);
            const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(v, v), v);
            const std::uint32_t out = std::uint32_t(_mm_cvtsi128_si32(bytes));
            std::memcpy(dst + size_t(x) * 4, &out, 4);
        }
    }

    // One output pixel's four sums, shifted down (not yet clamped).
    template <int Pairs>
    inline __m128i pixel(int first, const m128* w, int pairs) const {
        const m128* p = neighbours_.data() + first;
        __m128i acc = _mm_set1_epi32(kHalf);
        if constexpr (Pairs > 0) {
            for (int k = 0; k < Pairs; ++k) acc = _mm_add_epi32(acc, _mm_madd_epi16(p[2 * k].v, w[k].v));
        } else {
            for (int k = 0; k < pairs; ++k) acc = _mm_add_epi32(acc, _mm_madd_epi16(p[2 * k].v, w[k].v));
        }
        return _mm_srai_epi32(acc, kBits);
    }

    void spread(const std::uint8_t* s) {
        const __m128i zero = _mm_setzero_si128();
        m128* n = neighbours_.data();
        int j = 0;
        for (; j + 5 <= inW_; j += 4) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + size_t(j) * 4));      // j .. j+3
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + size_t(j) * 4 + 4));  // j+1 .. j+4
            const __m128i lo = _mm_unpacklo_epi8(a, b);
            const __m128i hi = _mm_unpackhi_epi8(a, b);
            n[j].v = _mm_unpacklo_epi8(lo, zero);
            n[j + 1].v = _mm_unpackhi_epi8(lo, zero);
            n[j + 2].v = _mm_unpacklo_epi8(hi, zero);
            n[j + 3].v = _mm_unpackhi_epi8(hi, zero);
        }
        for (; j < inW_; ++j) {
            const std::uint8_t* p = s + size_t(j) * 4;
            const bool next = j + 1 < inW_;
            n[j].v = _mm_setr_epi16(p[0], next ? p[4] : 0, p[1], next ? p[5] : 0, p[2], next ? p[6] : 0, p[3],
                                  next ? p[7] : 0);
        }
    }

    int inW_;
    const std::uint8_t* ahead_ = nullptr;
    const Taps& tx_;
    std::vector<m128> weights_;     // output x * pairs + k
    std::vector<m128> neighbours_;  // source x, then zeros
};

// The column pass for one output row: 16 bytes at a time, two source rows per
// multiply-add (their bytes interleaved), the sums kept in registers over all of
// the row's taps. `rows` has 2 * pairs entries (the ones past the last tap have a
// zero weight and point at any row). Returns how many bytes it did (a multiple of 16).
// Pairs is `pairs`, or 0 for "read it at run time".
template <int Pairs>
size_t scaleColumnSse2(const std::uint8_t* const* rows, const m128* w, int runtimePairs, size_t rowBytes,
                       std::uint8_t* d) {
    const int pairs = Pairs > 0 ? Pairs : runtimePairs;
    const size_t done = rowBytes / 16 * 16;
    const __m128i zero = _mm_setzero_si128();
    for (size_t i = 0; i < done; i += 16) {
        __m128i acc0 = _mm_set1_epi32(kHalf), acc1 = acc0, acc2 = acc0, acc3 = acc0;
        for (int k = 0; k < pairs; ++k) {
            const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * k] + i));
            const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2 * k + 1] + i));
            const __m128i lo = _mm_unpacklo_epi8(r0, r1);  // byte 0 of both rows, byte 1 of both ...
            const __m128i hi = _mm_unpackhi_epi8(r0, r1);
            acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), w[k].v));
            acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), w[k].v));
            acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), w[k].v));
            acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), w[k].v));
        }
        const __m128i a = _mm_packs_epi32(_mm_srai_epi32(acc0, kBits), _mm_srai_epi32(acc1, kBits));
        const __m128i b = _mm_packs_epi32(_mm_srai_epi32(acc2, kBits), _mm_srai_epi32(acc3, kBits));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_packus_epi16(a, b));
    }
    return done;
}

#else

// The row pass in plain code: every output pixel channel by channel.
void scaleRowPlain(const std::uint8_t* src, const Taps& tx, std::uint8_t* d) {
    const int outW = int(tx.first.size());
    for (int x = 0; x < outW; ++x, d += 4) {
        const std::int16_t* w = &tx.weights[size_t(x) * size_t(tx.stride)];
        const std::uint8_t* p = src + size_t(tx.first[size_t(x)]) * 4;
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
    }
}

class rowScaler {
public:
    rowScaler(int, const Taps& tx) : tx_(tx) {}
    void run(const std::uint8_t* src, std::uint8_t* dst, const std::uint8_t*) { scaleRowPlain(src, tx_, dst); }

private:
    const Taps& tx_;
};

#endif

}  // namespace

Image scaleToWidth(const Image& src, int width) {
    if (width <= 0 || detail::checkImage(src)) return Image{};
    if (src.width <= width) return src;

    const std::int64_t rows = std::int64_t(src.height) * width / src.width;
    Image out;
    out.width = width;
    out.height = int(std::max<std::int64_t>(rows, 1));
    const size_t inStride = size_t(src.width) * 4;
    const size_t rowBytes = size_t(width) * 4;
    out.pixels.resize(rowBytes * size_t(out.height));

    const Taps tx = makeTaps(src.width, width);
    rowScaler scaleRow(src.width, tx);
    const auto source = [&](int j) { return j < src.height ? src.pixels.data() + size_t(j) * inStride : nullptr; };
    if (out.height == src.height) {
        for (int y = 0; y < src.height; ++y)
            scaleRow.run(source(y), out.pixels.data() + size_t(y) * rowBytes, source(y + 1));
        return out;
    }

    // Source row j, scaled, sits in slot j % slots of the ring while it is needed;
    // no window is longer than the ring, so the rows of one window never share a slot.
    const Taps ty = makeTaps(src.height, out.height);
    const int slots = 2 * ty.pairs;
    std::vector<std::uint8_t> ring(size_t(slots) * rowBytes);
    std::vector<int> held(size_t(slots), -1);
    std::vector<const std::uint8_t*> taken(static_cast<size_t>(slots));
#if defined(__SSE2__)
    const std::vector<m128> wy = weightPairs(ty);
#endif
    for (int y = 0; y < out.height; ++y) {
        const int first = ty.first[size_t(y)];
        const int n = ty.count[size_t(y)];
        for (int k = 0; k < slots; ++k) {
            const int j = first + std::min(k, n - 1);  // past the last tap: a row already there
            const size_t slot = size_t(j % slots);
            if (held[slot] != j) {
                scaleRow.run(source(j), ring.data() + slot * rowBytes, source(j + 1));
                held[slot] = j;
            }
            taken[size_t(k)] = ring.data() + slot * rowBytes;
        }
        std::uint8_t* d = out.pixels.data() + size_t(y) * rowBytes;
        size_t done = 0;
#if defined(__SSE2__)
        const m128* w = &wy[size_t(y) * size_t(ty.pairs)];
        switch (ty.pairs) {
            case 2: done = scaleColumnSse2<2>(taken.data(), w, 2, rowBytes, d); break;
            case 3: done = scaleColumnSse2<3>(taken.data(), w, 3, rowBytes, d); break;
            case 4: done = scaleColumnSse2<4>(taken.data(), w, 4, rowBytes, d); break;
            default: done = scaleColumnSse2<0>(taken.data(), w, ty.pairs, rowBytes, d); break;
        }
#endif
        if (done < rowBytes)
            scaleColumnPlain(taken.data(), &ty.weights[size_t(y) * size_t(ty.stride)], n, done, rowBytes, d);
    }
    return out;
}

}  // namespace vantral::imaging
