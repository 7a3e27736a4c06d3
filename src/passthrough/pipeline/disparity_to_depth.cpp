#include "passthrough/pipeline/disparity_to_depth.h"

#include <cmath>

#include "sensor/image/row_stripes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace norvik {

namespace {

struct Conversion {
    float numerator;
    float minDepth;
    float maxDepth;
    float invalidValue;
};

// One pixel; the vector path below does the same operations in the same order in each lane, and
// IEEE division and comparisons give every lane the bits this gives.
inline float depthOf(int16_t d16, const Conversion& k) {
    const float value = k.numerator / static_cast<float>(d16);
    return value >= k.minDepth && value <= k.maxDepth ? value : k.invalidValue;
}

// One row; the confidence and validity pointers are fixed per image, so each combination gets its
// own loop without tests inside.
template <bool kConfidence, bool kValidity>
void convertRow(const int16_t* d16, float* out, const float* conf, uint8_t* valid, int32_t w,
                const Conversion& k) {
    int32_t c = 0;
#if defined(__SSE2__)
    const __m128 numerator = _mm_set1_ps(k.numerator), minDepth = _mm_set1_ps(k.minDepth),
                 maxDepth = _mm_set1_ps(k.maxDepth), invalid = _mm_set1_ps(k.invalidValue),
                 zero = _mm_setzero_ps();
    const auto lanes = [&](__m128i d32, int32_t at) {
        // Ordered comparisons: a NaN quotient is out of range, as in depthOf.
        const __m128 value = _mm_div_ps(numerator, _mm_cvtepi32_ps(d32));
        const __m128 inside = _mm_and_ps(_mm_cmpge_ps(value, minDepth), _mm_cmple_ps(value, maxDepth));
        __m128 result = _mm_or_ps(_mm_and_ps(inside, value), _mm_andnot_ps(inside, invalid));
        if (kConfidence) result = _mm_andnot_ps(_mm_cmpeq_ps(_mm_loadu_ps(conf + at), zero), result);
        _mm_storeu_ps(out + at, result);
        return result;
    };
    for (; c + 8 <= w; c += 8) {
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d16 + c));
        const __m128 low = lanes(_mm_srai_epi32(_mm_unpacklo_epi16(d, d), 16), c);
        const __m128 high = lanes(_mm_srai_epi32(_mm_unpackhi_epi16(d, d), 16), c + 4);
        if (kValidity) {
            // Unordered "not equal": a NaN depth is valid, as below.
            const __m128i set = _mm_packs_epi32(_mm_castps_si128(_mm_cmpneq_ps(low, zero)),
                                                _mm_castps_si128(_mm_cmpneq_ps(high, zero)));
            const __m128i bytes = _mm_and_si128(_mm_packs_epi16(set, set), _mm_set1_epi8(1));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(valid + c), bytes);
        }
    }
#endif
    for (; c < w; ++c) {
        float value = depthOf(d16[c], k);
        if (kConfidence && conf[c] == 0.0f) value = 0.0f;
        out[c] = value;
        if (kValidity) valid[c] = value == 0.0f ? 0 : 1;
    }
}

// A division and a few comparisons per pixel, each worth several plain table reads in the
// stripes' cost measure.
constexpr int64_t kCostPerPixel = 5;

}  // namespace

void disparityToDepthRows(const DisparityImage& disparity, kv::Image<float, kv::NoImageInfo>& depth,
                          const kv::Image<float, kv::NoImageInfo>* confidence, float minDepth, float maxDepth,
                          float scale, float focal, float baseline, float invalidValue,
                          kv::Image<uint8_t, kv::NoImageInfo>* validity, int32_t firstRow, int32_t endRow) {
    const Conversion k{focal * baseline * scale, minDepth, maxDepth, invalidValue};
    const int32_t w = disparity.width;
    for (int32_t r = firstRow; r < endRow; ++r) {
        const int16_t* d16 = disparity.row(r);
        float* out = depth.row(r);
        if (confidence && validity)
            convertRow<true, true>(d16, out, confidence->row(r), validity->row(r), w, k);
        else if (confidence)
            convertRow<true, false>(d16, out, confidence->row(r), nullptr, w, k);
        else if (validity)
            convertRow<false, true>(d16, out, nullptr, validity->row(r), w, k);
        else
            convertRow<false, false>(d16, out, nullptr, nullptr, w, k);
    }
}

void disparityToDepth(const DisparityImage& disparity, kv::Image<float, kv::NoImageInfo>& depth,
                      const kv::Image<float, kv::NoImageInfo>* confidence, float minDepth, float maxDepth,
                      float scale, float focal, float baseline, float invalidValue,
                      kv::Image<uint8_t, kv::NoImageInfo>* validity) {
    const int32_t w = disparity.width, h = disparity.height;
    if (depth.width != w || depth.height != h) depth.allocate(w, h);
    if (validity && (validity->width != w || validity->height != h)) validity->allocate(w, h);
    // A confidence image of another size cannot be read pixel for pixel.
    if (confidence && (confidence->width != w || confidence->height != h)) confidence = nullptr;
    kv::forEachRowStripe(h, static_cast<int64_t>(w) * kCostPerPixel, 1, [&](int first, int end) {
        disparityToDepthRows(disparity, depth, confidence, minDepth, maxDepth, scale, focal, baseline,
                             invalidValue, validity, first, end);
    });
}

}  // namespace norvik
