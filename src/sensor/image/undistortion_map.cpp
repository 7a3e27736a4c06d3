#include "sensor/image/undistortion_map.h"

#include "sensor/image/row_stripes.h"
#include "sensor/image/sse_integer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace kv {

namespace {

// A NaN position (nothing maps there) becomes 0.
float clampSample(float v, float high) {
    if (std::isnan(v)) return 0.0f;
    return std::min(std::max(v, 0.0f), high);
}

std::uint8_t sampleByte(const std::uint8_t* top, const std::uint8_t* bottom, int step, float fracX,
                        float fracY) {
    const float p = fracX * fracY;
    const float w00 = 1.0f - fracX - fracY + p;
    const float w10 = fracX - p;
    const float w01 = fracY - p;
    const float w11 = p;
    const float v = top[0] * w00 + top[step] * w10 + bottom[0] * w01 + bottom[step] * w11;
    // The weights sum to 1 up to rounding; keep the conversion defined whatever they round to.
    return static_cast<std::uint8_t>(std::min(std::max(v, 0.0f), 255.0f));
}

#if defined(__SSE2__)
// Four samples at once with sampleByte's operations in its order; this target has no fused
// multiply-add, so every lane rounds as the scalar does and the bytes are the same. The clamps
// take their operands in the order that keeps a NaN as std::max and std::min do, and the
// truncated NaN (0x80000000) packs to 0, its low byte.
inline void sampleFourBytes(const std::uint8_t* const top[4], const std::uint8_t* const bottom[4], int step,
                            __m128 fracX, __m128 fracY, std::uint8_t* out) {
    const __m128 t0 = _mm_cvtepi32_ps(_mm_setr_epi32(top[0][0], top[1][0], top[2][0], top[3][0]));
    const __m128 t1 = _mm_cvtepi32_ps(_mm_setr_epi32(top[0][step], top[1][step], top[2][step], top[3][step]));
    const __m128 b0 = _mm_cvtepi32_ps(_mm_setr_epi32(bottom[0][0], bottom[1][0], bottom[2][0], bottom[3][0]));
    const __m128 b1 =
        _mm_cvtepi32_ps(_mm_setr_epi32(bottom[0][step], bottom[1][step], bottom[2][step], bottom[3][step]));
    const __m128 p = _mm_mul_ps(fracX, fracY);
    const __m128 w00 = _mm_add_ps(_mm_sub_ps(_mm_sub_ps(_mm_set1_ps(1.0f), fracX), fracY), p);
    const __m128 w10 = _mm_sub_ps(fracX, p);
    const __m128 w01 = _mm_sub_ps(fracY, p);
    __m128 v = _mm_add_ps(_mm_mul_ps(t0, w00), _mm_mul_ps(t1, w10));
    v = _mm_add_ps(v, _mm_mul_ps(b0, w01));
    v = _mm_add_ps(v, _mm_mul_ps(b1, p));
    v = _mm_min_ps(_mm_set1_ps(255.0f), _mm_max_ps(_mm_setzero_ps(), v));
    const __m128i words = _mm_packs_epi32(_mm_cvttps_epi32(v), _mm_setzero_si128());
    const int bytes = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
    std::memcpy(out, &bytes, 4);
}
#endif

void sampleLumaRow(const std::uint8_t* src, const RemapEntry* e, std::uint8_t* row, std::int32_t width) {
    std::int32_t c = 0;
#if defined(__SSE2__)
    for (; c + 4 <= width; c += 4, e += 4) {
        const std::uint8_t* const top[4] = {src + e[0].offset0, src + e[1].offset0, src + e[2].offset0,
                                            src + e[3].offset0};
        const std::uint8_t* const bottom[4] = {src + e[0].offset1, src + e[1].offset1, src + e[2].offset1,
                                               src + e[3].offset1};
        sampleFourBytes(top, bottom, 1, _mm_setr_ps(e[0].fracX, e[1].fracX, e[2].fracX, e[3].fracX),
                        _mm_setr_ps(e[0].fracY, e[1].fracY, e[2].fracY, e[3].fracY), row + c);
    }
#endif
    for (; c < width; ++c, ++e)
        row[c] = sampleByte(src + e->offset0, src + e->offset1, 1, e->fracX, e->fracY);
}

// Interleaved CbCr: both channels of an entry share its weights.
void samplePairRow(const std::uint8_t* src, const RemapEntry* e, std::uint8_t* row, std::int32_t width) {
    std::int32_t c = 0;
#if defined(__SSE2__)
    for (; c + 2 <= width; c += 2, e += 2) {
        const std::uint8_t* const top[4] = {src + e[0].offset0, src + e[0].offset0 + 1, src + e[1].offset0,
                                            src + e[1].offset0 + 1};
        const std::uint8_t* const bottom[4] = {src + e[0].offset1, src + e[0].offset1 + 1, src + e[1].offset1,
                                               src + e[1].offset1 + 1};
        sampleFourBytes(top, bottom, 2, _mm_setr_ps(e[0].fracX, e[0].fracX, e[1].fracX, e[1].fracX),
                        _mm_setr_ps(e[0].fracY, e[0].fracY, e[1].fracY, e[1].fracY), row + 2 * c);
    }
#endif
    for (; c < width; ++c, ++e)
        for (int k = 0; k < 2; ++k)
            row[2 * c + k] = sampleByte(src + e->offset0 + k, src + e->offset1 + k, 2, e->fracX, e->fracY);
}

// What every row of a table shares, held by value so that the compiler need not reload it after
// every store into the table.
struct RowConstants {
    RowConstants(const VL::Intrinsics& s, const VL::Intrinsics& t, int bytesPerSample, std::int64_t stride)
        : fx(s.fx),
          fy(s.fy),
          cx(s.cx),
          cy(s.cy),
          k1(s.k1),
          k2(s.k2),
          k3(s.k3),
          targetCx(t.cx),
          targetCy(t.cy),
          inverseFx(1.0f / t.fx),
          inverseFy(1.0f / t.fy),
          highU(static_cast<float>(s.width - 1)),
          highV(static_cast<float>(s.height - 1)),
          width(s.width),
          height(s.height),
          bytesPerSample(bytesPerSample),
          stride(stride) {}
    float fx, fy, cx, cy, k1, k2, k3;
    float targetCx, targetCy, inverseFx, inverseFy;
    float highU, highV;
    std::int32_t width, height;
    int bytesPerSample;
    std::int64_t stride;
};

inline void fillEntry(RemapEntry& e, float x, float y, float yy, const RowConstants& k) {
    const float r2 = x * x + yy;
    const float r4 = r2 * r2;
    const float f = 1.0f + k.k1 * r2 + k.k2 * r4 + k.k3 * (r4 * r2);
    const float u = clampSample(f * x * k.fx + k.cx - 0.5f, k.highU);
    const float v = clampSample(f * y * k.fy + k.cy - 0.5f, k.highV);
    std::int32_t iu = static_cast<std::int32_t>(u);
    std::int32_t iv = static_cast<std::int32_t>(v);
    float fracX = u - static_cast<float>(iu);
    float fracY = v - static_cast<float>(iv);
    if (iu >= k.width - 1) {
        iu = k.width - 2;
        fracX = 1.0f;
    }
    if (iv >= k.height - 1) {
        iv = k.height - 2;
        fracY = 1.0f;
    }
    e.offset0 = static_cast<std::int32_t>(k.bytesPerSample * iu + k.stride * iv);
    e.offset1 = static_cast<std::int32_t>(e.offset0 + k.stride);
    e.fracX = fracX;
    e.fracY = fracY;
}

#if defined(__SSE2__)
// clampSample on four lanes. max(0, v) and min(high, m) pick their second operand exactly where
// std::max(v, 0) and std::min(m, high) do, signed zeros included, and NaN stays NaN until it is
// replaced by 0.
inline __m128 clampFour(__m128 v, __m128 high) {
    const __m128 m = _mm_min_ps(high, _mm_max_ps(_mm_setzero_ps(), v));
    return _mm_andnot_ps(_mm_cmpunord_ps(m, m), m);
}

// (iu, frac) of four positions, moved back to lastStart (size - 2) in the last column or row.
// Below 2^24 every whole number here is exact in a float, so there u - lastStart is exactly the 1
// that one entry at a time sets.
inline void splitFour(__m128 u, __m128 lastStart, __m128i& whole, __m128& frac) {
    const __m128 start = _mm_min_ps(_mm_cvtepi32_ps(_mm_cvttps_epi32(u)), lastStart);
    whole = _mm_cvttps_epi32(start);
    frac = _mm_sub_ps(u, start);
}
#endif

// One row of the table, four entries at a time where SSE2 is there: the same operations in the
// same order as one entry at a time, so the same bits.
void buildRow(RemapEntry* e, std::int32_t r, const RowConstants& constants) {
    const RowConstants k = constants;
    const float y = (static_cast<float>(r) + 0.5f - k.targetCy) * k.inverseFy;
    const float yy = y * y;
    std::int32_t c = 0;
#if defined(__SSE2__)
    constexpr std::int32_t kExactInFloat = 1 << 24;
    const std::int32_t fourEnd = k.width <= kExactInFloat && k.height <= kExactInFloat ? k.width - 3 : 0;
    // Row offsets below 2^15 with row numbers below 2^15 come from one 16-bit multiply-add, the
    // upper halves of every lane being zero.
    const bool shortRows = k.stride < (1 << 15) && k.height <= (1 << 15);
    const __m128 half = _mm_set1_ps(0.5f), one = _mm_set1_ps(1.0f);
    const __m128 vy = _mm_set1_ps(y), vyy = _mm_set1_ps(yy);
    const __m128 highU = _mm_set1_ps(k.highU), highV = _mm_set1_ps(k.highV);
    const __m128 lastU = _mm_set1_ps(static_cast<float>(k.width - 2));
    const __m128 lastV = _mm_set1_ps(static_cast<float>(k.height - 2));
    const __m128 targetCx = _mm_set1_ps(k.targetCx), inverseFx = _mm_set1_ps(k.inverseFx);
    const __m128 k1 = _mm_set1_ps(k.k1), k2 = _mm_set1_ps(k.k2), k3 = _mm_set1_ps(k.k3);
    const __m128 fx = _mm_set1_ps(k.fx), fy = _mm_set1_ps(k.fy), cx = _mm_set1_ps(k.cx),
                 cy = _mm_set1_ps(k.cy);
    const __m128i stride = _mm_set1_epi32(static_cast<std::int32_t>(k.stride));
    __m128i column = _mm_setr_epi32(0, 1, 2, 3);
    for (; c < fourEnd; c += 4, column = _mm_add_epi32(column, _mm_set1_epi32(4))) {
        const __m128 x =
            _mm_mul_ps(_mm_sub_ps(_mm_add_ps(_mm_cvtepi32_ps(column), half), targetCx), inverseFx);
        const __m128 r2 = _mm_add_ps(_mm_mul_ps(x, x), vyy);
        const __m128 r4 = _mm_mul_ps(r2, r2);
        const __m128 f = _mm_add_ps(_mm_add_ps(_mm_add_ps(one, _mm_mul_ps(k1, r2)), _mm_mul_ps(k2, r4)),
                                    _mm_mul_ps(k3, _mm_mul_ps(r4, r2)));
        const __m128 u = clampFour(_mm_sub_ps(_mm_add_ps(_mm_mul_ps(_mm_mul_ps(f, x), fx), cx), half), highU);
        const __m128 v =
            clampFour(_mm_sub_ps(_mm_add_ps(_mm_mul_ps(_mm_mul_ps(f, vy), fy), cy), half), highV);
        __m128i iu, iv;
        __m128 fracX, fracY;
        splitFour(u, lastU, iu, fracX);
        splitFour(v, lastV, iv, fracY);
        const __m128i across = k.bytesPerSample == 1   ? iu
                               : k.bytesPerSample == 2 ? _mm_add_epi32(iu, iu)
                                                       : multiplyFour(iu, k.bytesPerSample);
        const __m128i down =
            shortRows ? _mm_madd_epi16(iv, stride) : multiplyFour(iv, static_cast<std::int32_t>(k.stride));
        const __m128i offset0 = _mm_add_epi32(across, down);
        __m128 e0 = _mm_castsi128_ps(offset0), e1 = _mm_castsi128_ps(_mm_add_epi32(offset0, stride));
        __m128 e2 = fracX, e3 = fracY;
        _MM_TRANSPOSE4_PS(e0, e1, e2, e3);
        float* out = reinterpret_cast<float*>(e + c);
        _mm_storeu_ps(out, e0);
        _mm_storeu_ps(out + 4, e1);
        _mm_storeu_ps(out + 8, e2);
        _mm_storeu_ps(out + 12, e3);
    }
#endif
    for (; c < k.width; ++c)
        fillEntry(e[c], (static_cast<float>(c) + 0.5f - k.targetCx) * k.inverseFx, y, yy, k);
}
}  // namespace

UndistortionTable buildUndistortionTable(const VL::Intrinsics& s, const VL::Intrinsics& t,
                                         std::int64_t stride, int bytesPerSample) {
    UndistortionTable table;
    const std::int64_t w = s.width;
    const std::int64_t h = s.height;
    if (w < 2 || h < 2 || stride < w * bytesPerSample ||
        stride * h > std::numeric_limits<std::int32_t>::max())
        return table;
    table.width = static_cast<std::int32_t>(w);
    table.height = static_cast<std::int32_t>(h);
    table.stride = stride;
    table.entries.resize(static_cast<std::size_t>(w * h));

    const RowConstants k{s, t, bytesPerSample, stride};
    // Rows are independent, so the table is built in stripes like it is applied; the bytes do not
    // depend on the split. An entry costs about as much as a few bytes of a table walk.
    constexpr std::int64_t kWalkBytesPerEntry = 4;
    forEachRowStripe(table.height, w * kWalkBytesPerEntry, 1, [&](int firstRow, int endRow) {
        for (int r = firstRow; r < endRow; ++r) buildRow(table.entries.data() + std::int64_t(r) * w, r, k);
    });
    return table;
}

VL::Intrinsics halfSizeIntrinsics(const VL::Intrinsics& k) {
    VL::Intrinsics half = k;
    half.width = k.width / 2;
    half.height = k.height / 2;
    const float s = static_cast<float>(half.width) / static_cast<float>(k.width);
    half.fx = k.fx * s;
    half.fy = k.fy * s;
    half.cx = k.cx * s;
    half.cy = k.cy * s;
    return half;
}

void computeUndistortionMaps(UndistortionMapper& mapper, std::int32_t lumaStride, std::int32_t chromaStride,
                             const VL::Intrinsics& source, const VL::Intrinsics& target) {
    mapper.source = source;
    mapper.target = target;
    mapper.lumaStride = lumaStride;
    mapper.chromaStride = chromaStride;
    mapper.maps.luma = buildUndistortionTable(source, target, lumaStride, 1);
    mapper.maps.chroma =
        buildUndistortionTable(halfSizeIntrinsics(source), halfSizeIntrinsics(target), chromaStride, 2);
}

void applyUndistortionMaps(const UndistortionMapper& mapper, const std::uint8_t* srcY,
                           const std::uint8_t* srcCbCr, std::uint8_t* dstY, std::uint8_t* dstCbCr,
                           std::int32_t lumaStride, std::int32_t chromaStride) {
    // Rows are independent, so large planes are shared out in stripes on OpenCV's pool; the bytes
    // do not depend on the split.
    const UndistortionTable& luma = mapper.maps.luma;
    if (srcY && dstY && !luma.entries.empty()) {
        const std::int64_t step = std::max<std::int64_t>(lumaStride, luma.width);
        forEachRowStripe(luma.height, luma.width, 1, [&](int firstRow, int endRow) {
            const RemapEntry* e = luma.entries.data() + std::int64_t(firstRow) * luma.width;
            std::uint8_t* row = dstY + std::int64_t(firstRow) * step;
            for (std::int32_t r = firstRow; r < endRow; ++r, row += step, e += luma.width)
                sampleLumaRow(srcY, e, row, luma.width);
        });
    }
    const UndistortionTable& chroma = mapper.maps.chroma;
    if (srcCbCr && dstCbCr && !chroma.entries.empty()) {
        const std::int64_t step =
            std::max<std::int64_t>(chromaStride, 2 * static_cast<std::int64_t>(chroma.width));
        forEachRowStripe(chroma.height, 2 * std::int64_t(chroma.width), 1, [&](int firstRow, int endRow) {
            const RemapEntry* e = chroma.entries.data() + std::int64_t(firstRow) * chroma.width;
            std::uint8_t* row = dstCbCr + std::int64_t(firstRow) * step;
            for (std::int32_t r = firstRow; r < endRow; ++r, row += step, e += chroma.width)
                samplePairRow(srcCbCr, e, row, chroma.width);
        });
    }
}

}  // namespace kv
