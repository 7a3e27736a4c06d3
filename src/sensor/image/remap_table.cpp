#include "sensor/image/remap_table.h"
#include "sensor/image/kannala_brandt_angles.h"
#include "sensor/image/row_stripes.h"
#include "sensor/image/sse_integer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kv {

namespace {

// NaN (a position nothing maps to) goes to the upper bound, like a point far off to the side.
float clampPosition(float v, float high) {
    if (std::isnan(v)) return high;
    return std::min(std::max(v, 0.5f), high);
}

// The conversion truncates toward zero like trunc does, and weights stay far inside 16 bits.
std::int16_t weight(float w) {
    return static_cast<std::int16_t>(w * 512.0f + 0.49f);
}

// The Kannala-Brandt projection in three steps, so that a row can run the first and the last
// four columns at a time around the library calls; each step keeps its operations and their order.
inline float radiusOf(float xn, float yn) {
    return std::sqrt(yn * yn + xn * xn);
}

inline VL::Vector2<float> positionOf(float theta, float sinPhi, float cosPhi, const KBIntrinsicsBlock& k) {
    const float t2 = theta * theta;
    const float t4 = t2 * t2;
    const float t6 = t4 * t2;
    const float t8 = t4 * t4;
    const float thetaD = theta * (1.0f + k.k1 * t2 + k.k2 * t4 + k.k3 * t6 + k.k4 * t8);
    return {k.fx * thetaD * sinPhi + k.cx, k.fy * thetaD * cosPhi + k.cy};
}

// The fisheye position of a point at normalised pinhole coordinates (xn, yn).
inline VL::Vector2<float> projectNormalised(float xn, float yn, const KBIntrinsicsBlock& k) {
    const float phi = std::atan2(xn, yn);
    const float theta = std::atan(radiusOf(xn, yn));
    return positionOf(theta, std::sin(phi), std::cos(phi), k);
}

// What every row of a table shares, held by value so that the compiler need not reload it after
// every store into the table.
struct BuildConstants {
    KBIntrinsicsBlock k;
    float cx, cy, fx, fy;
    bool turned;
    Homography n;
    float highU, highV;
    std::int32_t width, height;
};

inline void fillEntry(RemapTableEntry& e, const VL::Vector2<float>& uv, const BuildConstants& c) {
    const float u = clampPosition(uv.x, c.highU) - 0.5f;
    const float v = clampPosition(uv.y, c.highV) - 0.5f;
    // The clamp already keeps the neighbourhood inside; the min only guards the rounding of
    // sizes too large for a float to hold W - 0.51 apart from W - 1.
    const std::int32_t x0 = std::min(static_cast<std::int32_t>(u), c.width - 2);
    const std::int32_t y0 = std::min(static_cast<std::int32_t>(v), c.height - 2);
    const float fx = u - static_cast<float>(x0);
    const float fy = v - static_cast<float>(y0);
    const float p = fx * fy;
    e.source = x0 + c.width * y0;
    e.w00 = weight(1.0f - fx - fy + p);
    e.w01 = weight(fx - p);
    e.w10 = weight(fy - p);
    e.w11 = weight(p);
}

// Normalised pinhole coordinates of a row's columns [first, first + count) and their radii.
// Terms that depend only on the row come out of the column loop.
void normaliseColumns(std::int32_t first, int count, float y, const BuildConstants& c, float* xn, float* yn,
                      float* radius) {
    const double* h = c.n.data();
    const double yd = y;
    const double dy = h[5] * yd, xy = h[3] * yd, yy = h[4] * yd;
    const float rowYn = (y - c.cy) / c.fy;
    int i = 0;
#if defined(__SSE2__)
    const __m128 half = _mm_set1_ps(0.5f), cx = _mm_set1_ps(c.cx), cy = _mm_set1_ps(c.cy);
    const __m128 fx = _mm_set1_ps(c.fx), fy = _mm_set1_ps(c.fy);
    const __m128d h0 = _mm_set1_pd(h[0]), h1 = _mm_set1_pd(h[1]), h2 = _mm_set1_pd(h[2]);
    const __m128d h6 = _mm_set1_pd(h[6]), h7 = _mm_set1_pd(h[7]), h8 = _mm_set1_pd(h[8]);
    const __m128d vdy = _mm_set1_pd(dy), vxy = _mm_set1_pd(xy), vyy = _mm_set1_pd(yy);
    // Two columns through the homography in double precision, rounded to float like one at a time.
    const auto turn = [&](__m128d xd, __m128& x, __m128& yr) {
        const __m128d d = _mm_add_pd(_mm_add_pd(_mm_mul_pd(h2, xd), vdy), h8);
        x = _mm_cvtpd_ps(_mm_div_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(h0, xd), vxy), h6), d));
        yr = _mm_cvtpd_ps(_mm_div_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(h1, xd), vyy), h7), d));
    };
    for (; i + 4 <= count; i += 4) {
        const std::int32_t j = first + i;
        const __m128 x = _mm_add_ps(_mm_cvtepi32_ps(_mm_setr_epi32(j, j + 1, j + 2, j + 3)), half);
        __m128 vxn, vyn;
        if (c.turned) {
            __m128 xLow, yLow, xHigh, yHigh;
            turn(_mm_cvtps_pd(x), xLow, yLow);
            turn(_mm_cvtps_pd(_mm_movehl_ps(x, x)), xHigh, yHigh);
            vxn = _mm_div_ps(_mm_sub_ps(_mm_movelh_ps(xLow, xHigh), cx), fx);
            vyn = _mm_div_ps(_mm_sub_ps(_mm_movelh_ps(yLow, yHigh), cy), fy);
        } else {
            vxn = _mm_div_ps(_mm_sub_ps(x, cx), fx);
            vyn = _mm_set1_ps(rowYn);
        }
        _mm_storeu_ps(xn + i, vxn);
        _mm_storeu_ps(yn + i, vyn);
        _mm_storeu_ps(radius + i, _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(vyn, vyn), _mm_mul_ps(vxn, vxn))));
    }
#endif
    for (; i < count; ++i) {
        const float x = static_cast<float>(first + i) + 0.5f;
        if (c.turned) {
            const double xd = x;
            const double d = h[2] * xd + dy + h[8];
            xn[i] = (static_cast<float>((h[0] * xd + xy + h[6]) / d) - c.cx) / c.fx;
            yn[i] = (static_cast<float>((h[1] * xd + yy + h[7]) / d) - c.cy) / c.fy;
        } else {
            xn[i] = (x - c.cx) / c.fx;
            yn[i] = rowYn;
        }
        radius[i] = radiusOf(xn[i], yn[i]);
    }
}

#if defined(__SSE2__)
// clampPosition on four lanes, then minus one half. max(0.5, v) and min(high, m) pick their
// second operand exactly where std::max(v, 0.5) and std::min(m, high) do, and NaN stays NaN
// until it is replaced by the upper bound.
inline __m128 clampFour(__m128 v, __m128 high) {
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 m = _mm_min_ps(high, _mm_max_ps(half, v));
    const __m128 nan = _mm_cmpunord_ps(m, m);
    return _mm_sub_ps(_mm_or_ps(_mm_andnot_ps(nan, m), _mm_and_ps(nan, high)), half);
}

inline __m128i weightFour(__m128 w) {
    return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(w, _mm_set1_ps(512.0f)), _mm_set1_ps(0.49f)));
}
#endif

// Entries of columns [0, count) from their angles. Four at a time where every whole number in
// play is exact in a float (below 2^24): min(trunc(u), W - 2) is then the integer minimum.
void fillEntries(RemapTableEntry* e, int count, const float* theta, const float* sinPhi, const float* cosPhi,
                 const BuildConstants& c) {
    int i = 0;
#if defined(__SSE2__)
    constexpr std::int32_t kExactInFloat = 1 << 24;
    if (c.width <= kExactInFloat && c.height <= kExactInFloat) {
        // Source numbers below 2^15 by rows below 2^15 come from one 16-bit multiply-add, the
        // upper halves of every lane being zero.
        const bool shortRows = c.width < (1 << 15) && c.height <= (1 << 15);
        const __m128 one = _mm_set1_ps(1.0f);
        const __m128 k1 = _mm_set1_ps(c.k.k1), k2 = _mm_set1_ps(c.k.k2), k3 = _mm_set1_ps(c.k.k3),
                     k4 = _mm_set1_ps(c.k.k4);
        const __m128 kfx = _mm_set1_ps(c.k.fx), kfy = _mm_set1_ps(c.k.fy), kcx = _mm_set1_ps(c.k.cx),
                     kcy = _mm_set1_ps(c.k.cy);
        const __m128 highU = _mm_set1_ps(c.highU), highV = _mm_set1_ps(c.highV);
        const __m128 lastU = _mm_set1_ps(static_cast<float>(c.width - 2));
        const __m128 lastV = _mm_set1_ps(static_cast<float>(c.height - 2));
        const __m128i width = _mm_set1_epi32(c.width);
        for (; i + 4 <= count; i += 4) {
            const __m128 t = _mm_loadu_ps(theta + i);
            const __m128 t2 = _mm_mul_ps(t, t);
            const __m128 t4 = _mm_mul_ps(t2, t2);
            const __m128 t6 = _mm_mul_ps(t4, t2);
            const __m128 t8 = _mm_mul_ps(t4, t4);
            const __m128 poly =
                _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(one, _mm_mul_ps(k1, t2)), _mm_mul_ps(k2, t4)),
                                      _mm_mul_ps(k3, t6)),
                           _mm_mul_ps(k4, t8));
            const __m128 thetaD = _mm_mul_ps(t, poly);
            const __m128 u = clampFour(
                _mm_add_ps(_mm_mul_ps(_mm_mul_ps(kfx, thetaD), _mm_loadu_ps(sinPhi + i)), kcx), highU);
            const __m128 v = clampFour(
                _mm_add_ps(_mm_mul_ps(_mm_mul_ps(kfy, thetaD), _mm_loadu_ps(cosPhi + i)), kcy), highV);
            const __m128 startU = _mm_min_ps(_mm_cvtepi32_ps(_mm_cvttps_epi32(u)), lastU);
            const __m128 startV = _mm_min_ps(_mm_cvtepi32_ps(_mm_cvttps_epi32(v)), lastV);
            const __m128 fx = _mm_sub_ps(u, startU);
            const __m128 fy = _mm_sub_ps(v, startV);
            const __m128 p = _mm_mul_ps(fx, fy);
            const __m128i x0 = _mm_cvttps_epi32(startU);
            const __m128i y0 = _mm_cvttps_epi32(startV);
            alignas(16) std::int32_t source[4];
            _mm_store_si128(
                reinterpret_cast<__m128i*>(source),
                _mm_add_epi32(x0, shortRows ? _mm_madd_epi16(width, y0) : multiplyFour(y0, c.width)));
            const __m128i top =
                _mm_packs_epi32(weightFour(_mm_add_ps(_mm_sub_ps(_mm_sub_ps(one, fx), fy), p)),
                                weightFour(_mm_sub_ps(fx, p)));
            const __m128i bottom = _mm_packs_epi32(weightFour(_mm_sub_ps(fy, p)), weightFour(p));
            // (w00, w01) and (w10, w11) of each entry side by side, then each entry's four weights.
            const __m128i across = _mm_unpacklo_epi16(top, _mm_srli_si128(top, 8));
            const __m128i down = _mm_unpacklo_epi16(bottom, _mm_srli_si128(bottom, 8));
            alignas(16) std::int16_t weights[16];
            _mm_store_si128(reinterpret_cast<__m128i*>(weights), _mm_unpacklo_epi32(across, down));
            _mm_store_si128(reinterpret_cast<__m128i*>(weights + 8), _mm_unpackhi_epi32(across, down));
            for (int l = 0; l < 4; ++l) {
                e[i + l].source = source[l];
                std::memcpy(&e[i + l].w00, weights + 4 * l, 8);
            }
        }
    }
#endif
    for (; i < count; ++i) fillEntry(e[i], positionOf(theta[i], sinPhi[i], cosPhi[i], c.k), c);
}

// One row of the table in chunks of columns: the arithmetic before and after the angles runs four
// columns at a time, with the same operations in the same order as one column at a time, and the
// angles are the library's own bits four at a time, so the same bits.
void buildRow(RemapTableEntry* e, std::int32_t row, const BuildConstants& constants) {
    const BuildConstants c = constants;
    constexpr int kChunk = 64;
    alignas(16) float xn[kChunk], yn[kChunk], radius[kChunk], theta[kChunk], sinPhi[kChunk], cosPhi[kChunk];
    const float y = static_cast<float>(row) + 0.5f;
    for (std::int32_t first = 0; first < c.width; first += kChunk) {
        const int count = static_cast<int>(std::min<std::int32_t>(kChunk, c.width - first));
        normaliseColumns(first, count, y, c, xn, yn, radius);
        kannalaBrandtAngles(xn, yn, radius, count, theta, sinPhi, cosPhi);
        fillEntries(e + first, count, theta, sinPhi, cosPhi, c);
    }
}

inline std::uint8_t sampleEntry(const RemapTableEntry& e, const std::uint8_t* src, std::int64_t pitch) {
    const std::uint8_t* s = src + e.source;
    const std::int32_t sum = s[0] * e.w00 + s[1] * e.w01 + s[pitch] * e.w10 + s[pitch + 1] * e.w11;
    return static_cast<std::uint8_t>(sum >> 9);
}

#if defined(__SSE2__)
// The four neighbours of an entry as bytes t0 t1 b0 b1, the order of its weights.
inline std::int32_t neighbours(const RemapTableEntry& e, const std::uint8_t* src, std::int64_t pitch) {
    std::uint16_t top, bottom;
    std::memcpy(&top, src + e.source, 2);
    std::memcpy(&bottom, src + e.source + pitch, 2);
    return static_cast<std::int32_t>(top | (static_cast<std::uint32_t>(bottom) << 16));
}

inline __m128i weightsOf(const RemapTableEntry* e) {
    return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&e[0].w00)),
                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&e[1].w00)));
}

// Sums of four pixels: pairwise products of the neighbours and weights of two pixels per register,
// then each pixel's two partial sums added.
inline __m128i fourSums(const RemapTableEntry* e, const std::uint8_t* src, std::int64_t pitch) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i bytes = _mm_set_epi32(neighbours(e[3], src, pitch), neighbours(e[2], src, pitch),
                                        neighbours(e[1], src, pitch), neighbours(e[0], src, pitch));
    const __m128i first = _mm_madd_epi16(_mm_unpacklo_epi8(bytes, zero), weightsOf(e));
    const __m128i second = _mm_madd_epi16(_mm_unpackhi_epi8(bytes, zero), weightsOf(e + 2));
    const __m128 a = _mm_castsi128_ps(first);
    const __m128 b = _mm_castsi128_ps(second);
    const __m128i even = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm_srai_epi32(_mm_add_epi32(even, odd), 9);
}
#endif

}  // namespace

VL::Vector2<float> projectKannalaBrandt(float x, float y, const KBIntrinsicsBlock& k,
                                        const VL::Intrinsics& p) {
    return projectNormalised((x - p.cx) / p.fx, (y - p.cy) / p.fy, k);
}

VL::Vector2<float> remapSourcePosition(int column, int row, const KBIntrinsicsBlock& fisheye,
                                       const VL::Intrinsics& pinhole, const Homography* inverseHomography) {
    float x = static_cast<float>(column) + 0.5f;
    float y = static_cast<float>(row) + 0.5f;
    if (inverseHomography) {
        double rx, ry;
        applyHomography(inverseHomography->data(), x, y, rx, ry);
        x = static_cast<float>(rx);
        y = static_cast<float>(ry);
    }
    return projectKannalaBrandt(x, y, fisheye, pinhole);
}

RemapTable buildRemapTable(const KBIntrinsicsBlock& fisheye, const VL::Intrinsics& pinhole,
                           const Homography* homography) {
    RemapTable table;
    const std::int64_t w = fisheye.width;
    const std::int64_t h = fisheye.height;
    if (w < 2 || h < 2 || w * h > std::numeric_limits<std::int32_t>::max()) return table;

    table.width = static_cast<std::int32_t>(w);
    table.height = static_cast<std::int32_t>(h);
    table.entries.resize(static_cast<std::size_t>(w * h));
    BuildConstants c{fisheye,
                     pinhole.cx,
                     pinhole.cy,
                     pinhole.fx,
                     pinhole.fy,
                     homography != nullptr,
                     {},
                     static_cast<float>(w) - 0.51f,
                     static_cast<float>(h) - 0.51f,
                     table.width,
                     table.height};
    if (homography) c.n = invertMatrix3x3d(homography->data());
    // Rows are independent, so the table is built in stripes like it is applied; the bytes do not
    // depend on the split. The trigonometry makes an entry cost about as much as a hundred bytes
    // of a table walk, which sets the size from which sharing pays.
    constexpr std::int64_t kWalkBytesPerEntry = 100;
    forEachRowStripe(table.height, w * kWalkBytesPerEntry, 1, [&](int firstRow, int endRow) {
        for (int i = firstRow; i < endRow; ++i) buildRow(table.entries.data() + std::int64_t(i) * w, i, c);
    });
    return table;
}

void applyRemapTable(const RemapTable& table, const std::uint8_t* src, std::uint8_t* dst,
                     std::int64_t dstStride) {
    const std::int64_t pitch = table.width;
    // Rows are independent, so large planes are shared out in stripes; the bytes do not depend
    // on the split.
    forEachRowStripe(table.height, table.width, 1, [&](int firstRow, int endRow) {
        const RemapTableEntry* e = table.entries.data() + std::int64_t(firstRow) * table.width;
        std::uint8_t* row = dst + std::int64_t(firstRow) * dstStride;
        for (std::int32_t y = firstRow; y < endRow; ++y, row += dstStride) {
            std::int32_t x = 0;
#if defined(__SSE2__)
            for (; x + 8 <= table.width; x += 8, e += 8) {
                const __m128i words = _mm_packs_epi32(fourSums(e, src, pitch), fourSums(e + 4, src, pitch));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(row + x), _mm_packus_epi16(words, words));
            }
#endif
            for (; x < table.width; ++x, ++e) row[x] = sampleEntry(*e, src, pitch);
        }
    });
}

void applyRemapTableToPairs(const RemapTable& table, const std::uint8_t* src, std::uint8_t* dst,
                            std::int64_t dstStride) {
    const std::int64_t pitch = 2 * static_cast<std::int64_t>(table.width);
    // In row stripes like the luma applier; the bytes do not depend on the split.
    // Two samples an entry: the stripes are sized by the bytes written.
    forEachRowStripe(table.height, 2 * std::int64_t(table.width), 1, [&](int firstRow, int endRow) {
        const RemapTableEntry* e = table.entries.data() + std::int64_t(firstRow) * table.width;
        std::uint8_t* row = dst + std::int64_t(firstRow) * dstStride;
        for (std::int32_t y = firstRow; y < endRow; ++y, row += dstStride) {
            for (std::int32_t x = 0; x < table.width; ++x, ++e) {
                const std::uint8_t* s = src + 2 * static_cast<std::int64_t>(e->source);
                for (int c = 0; c < 2; ++c) {
                    const std::int32_t sum =
                        s[c] * e->w00 + s[c + 2] * e->w01 + s[c + pitch] * e->w10 + s[c + pitch + 2] * e->w11;
                    row[2 * x + c] = static_cast<std::uint8_t>(sum >> 9);
                }
            }
        }
    });
}

}  // namespace kv
