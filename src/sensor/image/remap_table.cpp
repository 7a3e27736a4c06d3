#include "sensor/image/remap_table.h"
#include "sensor/image/row_stripes.h"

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

std::int16_t weight(float w) {
    return static_cast<std::int16_t>(std::trunc(w * 512.0f + 0.49f));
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
    const float xn = (x - p.cx) / p.fx;
    const float yn = (y - p.cy) / p.fy;
    const float phi = std::atan2(xn, yn);
    const float theta = std::atan(std::sqrt(yn * yn + xn * xn));
    const float t2 = theta * theta;
    const float t4 = t2 * t2;
    const float t6 = t4 * t2;
    const float t8 = t4 * t4;
    const float thetaD = theta * (1.0f + k.k1 * t2 + k.k2 * t4 + k.k3 * t6 + k.k4 * t8);
    return {k.fx * thetaD * std::sin(phi) + k.cx, k.fy * thetaD * std::cos(phi) + k.cy};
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

    Homography inverse;
    if (homography) inverse = invertMatrix3x3d(homography->data());
    const Homography* n = homography ? &inverse : nullptr;

    table.width = static_cast<std::int32_t>(w);
    table.height = static_cast<std::int32_t>(h);
    table.entries.resize(static_cast<std::size_t>(w * h));
    const float highU = static_cast<float>(w) - 0.51f;
    const float highV = static_cast<float>(h) - 0.51f;
    RemapTableEntry* e = table.entries.data();
    for (std::int32_t i = 0; i < table.height; ++i) {
        for (std::int32_t j = 0; j < table.width; ++j, ++e) {
            const VL::Vector2<float> uv = remapSourcePosition(j, i, fisheye, pinhole, n);
            const float u = clampPosition(uv.x, highU) - 0.5f;
            const float v = clampPosition(uv.y, highV) - 0.5f;
            // The clamp already keeps the neighbourhood inside; the min only guards the rounding
            // of sizes too large for a float to hold W - 0.51 apart from W - 1.
            const std::int32_t x0 = std::min(static_cast<std::int32_t>(u), table.width - 2);
            const std::int32_t y0 = std::min(static_cast<std::int32_t>(v), table.height - 2);
            const float fx = u - static_cast<float>(x0);
            const float fy = v - static_cast<float>(y0);
            const float p = fx * fy;
            e->source = x0 + table.width * y0;
            e->w00 = weight(1.0f - fx - fy + p);
            e->w01 = weight(fx - p);
            e->w10 = weight(fy - p);
            e->w11 = weight(p);
        }
    }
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
