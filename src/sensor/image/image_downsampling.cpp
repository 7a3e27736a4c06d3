/*
 * Halves images in both directions: luma, chroma and float planes by the mean of each 2 x 2 block,
 * 16-bit planes by keeping one sample of four. The plane functions take raw pointers and check no
 * sizes, so the image-level functions first test that the pixels cover the stated size and then
 * size the target. Each plane function splits its target rows into stripes, does the bulk of a row
 * with vector instructions and finishes the rest with scalar code that gives the same values.
 */
#include "sensor/image/image_downsampling.h"

#include "sensor/image/image_coverage.h"
#include "sensor/image/row_stripes.h"
#include "sensor/image/ycbcr_image.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include <emmintrin.h>
#include <tmmintrin.h>

namespace kv {
namespace {

// Strides count bytes, not samples, so the step is made on a byte pointer; rows may have padding
// at their end.
template <typename T>
const T* rowAt(const T* base, int64_t stride, int row) {
    return reinterpret_cast<const T*>(reinterpret_cast<const uint8_t*>(base) + row * stride);
}

template <typename T>
T* rowAt(T* base, int64_t stride, int row) {
    return reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(base) + row * stride);
}

// Unaligned access, since neither the row starts nor the strides need be multiples of 16.
inline __m128i load(const void* p) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}
inline void store(void* p, __m128i v) {
    _mm_storeu_si128(static_cast<__m128i*>(p), v);
}

// Sums of horizontally neighbouring bytes, as eight 16-bit lanes.
inline __m128i pairSums(__m128i v) {
    // Masking keeps the even bytes and shifting brings down the odd ones; a sum is at most 510, so
    // lanes never carry into each other.
    return _mm_add_epi16(_mm_and_si128(v, _mm_set1_epi16(0x00FF)), _mm_srli_epi16(v, 8));
}

// Sums of horizontally neighbouring bytes in one multiply-add.
__attribute__((target("ssse3"))) void lumaRowSsse3(const uint8_t* s0, const uint8_t* s1, uint8_t* t, int n) {
    // The multiply-add takes its first operand as unsigned and its second as signed, so the pixels
    // must come first. Swapped, samples above 127 would count as negative.
    const __m128i ones = _mm_set1_epi8(1);
    for (int x = 0; x < n; x += 16) {
        const __m128i lo = _mm_add_epi16(_mm_maddubs_epi16(load(s0 + 2 * x), ones),
                                         _mm_maddubs_epi16(load(s1 + 2 * x), ones));
        const __m128i hi = _mm_add_epi16(_mm_maddubs_epi16(load(s0 + 2 * x + 16), ones),
                                         _mm_maddubs_epi16(load(s1 + 2 * x + 16), ones));
        // Four samples sum to at most 1020, and 1020 >> 2 = 255, so the saturating pack never
        // alters a value.
        store(t + x, _mm_packus_epi16(_mm_srli_epi16(lo, 2), _mm_srli_epi16(hi, 2)));
    }
}

// Same results as the SSSE3 row, for processors without it. n must be a multiple of 16, as each
// step reads 32 bytes from both source rows and writes 16.
void lumaRowSse2(const uint8_t* s0, const uint8_t* s1, uint8_t* t, int n) {
    for (int x = 0; x < n; x += 16) {
        const __m128i lo = _mm_add_epi16(pairSums(load(s0 + 2 * x)), pairSums(load(s1 + 2 * x)));
        const __m128i hi = _mm_add_epi16(pairSums(load(s0 + 2 * x + 16)), pairSums(load(s1 + 2 * x + 16)));
        store(t + x, _mm_packus_epi16(_mm_srli_epi16(lo, 2), _mm_srli_epi16(hi, 2)));
    }
}

}  // namespace

// The source must hold at least 2 * targetWidth columns and 2 * targetHeight rows. Means are
// rounded down: 10, 11, 12 and 14 sum to 47 and give 11.
void downsampleLuma2x(const uint8_t* source, int64_t sourceStride, uint8_t* target, int64_t targetStride,
                      int32_t targetWidth, int32_t targetHeight) {
    // Columns done by vectors: a width of 40 gives 32 and leaves 8 to the scalar loop. Full steps
    // only, so nothing is read or written past the row.
    const int wv = targetWidth > 0 ? targetWidth / 16 * 16 : 0;
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    const auto vectorRow = ssse3 ? lumaRowSsse3 : lumaRowSse2;
    // A target row depends only on its own two source rows, so stripes can be worked in any order.
    forEachRowStripe(targetHeight, 4 * int64_t(targetWidth), 1, [&](int firstRow, int endRow) {
        for (int y = firstRow; y < endRow; ++y) {
            const uint8_t* s0 = rowAt(source, sourceStride, 2 * y);
            const uint8_t* s1 = rowAt(source, sourceStride, 2 * y + 1);
            uint8_t* t = rowAt(target, targetStride, y);
            vectorRow(s0, s1, t, wv);
            for (int x = wv; x < targetWidth; ++x) {
                t[x] = static_cast<uint8_t>((s0[2 * x] + s0[2 * x + 1] + s1[2 * x] + s1[2 * x + 1]) >> 2);
            }
        }
    });
}

// Sizes are given in luma pixels of the target; the plane itself has half as many (Cb, Cr) pairs
// per row and half as many rows. An odd luma size is rounded down.
void downsampleChroma2x(const uint8_t* source, int64_t sourceStride, uint8_t* target, int64_t targetStride,
                        int32_t targetLumaWidth, int32_t targetLumaHeight) {
    const int pairs = targetLumaWidth / 2, rows = targetLumaHeight / 2;
    // Pairs done by vectors: a target luma width of 50 makes 25 pairs, 24 here and one in the
    // scalar loop.
    const int pv = pairs > 0 ? pairs / 8 * 8 : 0;
    const __m128i z = _mm_setzero_si128();
    forEachRowStripe(rows, 4 * int64_t(targetLumaWidth), 1, [&](int firstRow, int endRow) {
        for (int y = firstRow; y < endRow; ++y) {
            const uint8_t* s0 = rowAt(source, sourceStride, 2 * y);
            const uint8_t* s1 = rowAt(source, sourceStride, 2 * y + 1);
            uint8_t* t = rowAt(target, targetStride, y);
            for (int x = 0; x < pv; x += 8) {
                // 16 source pairs per row; as 32-bit lanes each lane is one (Cb, Cr) pair in 16-bit halves.
                __m128i v[4];
                // Widens the bytes to 16 bits and adds the two rows, which leaves the vertical
                // sums of 16 source pairs in v, four to a register.
                for (int k = 0; k < 2; ++k) {
                    const __m128i a = load(s0 + 4 * x + 16 * k), b = load(s1 + 4 * x + 16 * k);
                    v[2 * k] = _mm_add_epi16(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z));
                    v[2 * k + 1] = _mm_add_epi16(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(b, z));
                }
                __m128i out[2];
                for (int k = 0; k < 2; ++k) {
                    // Viewed as floats only to use the two-register shuffle; no arithmetic is
                    // done, so the bits stay intact. Moving whole 32-bit lanes keeps Cb and Cr
                    // together, and adding even to odd pairs completes the 2 x 2 sums.
                    const __m128 p = _mm_castsi128_ps(v[2 * k]), q = _mm_castsi128_ps(v[2 * k + 1]);
                    const __m128i even = _mm_castps_si128(_mm_shuffle_ps(p, q, _MM_SHUFFLE(2, 0, 2, 0)));
                    const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(p, q, _MM_SHUFFLE(3, 1, 3, 1)));
                    out[k] = _mm_srli_epi16(_mm_add_epi16(even, odd), 2);
                }
                store(t + 2 * x, _mm_packus_epi16(out[0], out[1]));
            }
            for (int x = pv; x < pairs; ++x) {
                for (int c = 0; c < 2; ++c) {
                    // The horizontal neighbour of the same component is two bytes on, at i + 2; i
                    // + 1 would mix Cb with Cr.
                    const int i = 4 * x + c;
                    t[2 * x + c] = static_cast<uint8_t>((s0[i] + s0[i + 2] + s1[i] + s1[i + 2]) >> 2);
                }
            }
        }
    });
}

// A NaN in any of the four samples makes the mean NaN; unknown samples are not left out.
void downsampleFloat2x(const float* source, int64_t sourceStride, float* target, int64_t targetStride,
                       int32_t targetWidth, int32_t targetHeight) {
    const int wv = targetWidth > 0 ? targetWidth / 4 * 4 : 0;
    const __m128 quarter = _mm_set1_ps(0.25f);
    forEachRowStripe(targetHeight, 4 * int64_t(targetWidth), 1, [&](int firstRow, int endRow) {
        for (int y = firstRow; y < endRow; ++y) {
            const float* s0 = rowAt(source, sourceStride, 2 * y);
            const float* s1 = rowAt(source, sourceStride, 2 * y + 1);
            float* t = rowAt(target, targetStride, y);
            for (int x = 0; x < wv; x += 4) {
                const __m128 a0 = _mm_loadu_ps(s0 + 2 * x), a1 = _mm_loadu_ps(s0 + 2 * x + 4);
                const __m128 b0 = _mm_loadu_ps(s1 + 2 * x), b1 = _mm_loadu_ps(s1 + 2 * x + 4);
                const __m128 topLeft = _mm_shuffle_ps(a0, a1, _MM_SHUFFLE(2, 0, 2, 0));
                const __m128 topRight = _mm_shuffle_ps(a0, a1, _MM_SHUFFLE(3, 1, 3, 1));
                const __m128 bottomLeft = _mm_shuffle_ps(b0, b1, _MM_SHUFFLE(2, 0, 2, 0));
                const __m128 bottomRight = _mm_shuffle_ps(b0, b1, _MM_SHUFFLE(3, 1, 3, 1));
                // The scalar loop adds in this same order. Float sums depend on the order, so
                // changing one alone could make the last columns round differently from the rest.
                const __m128 sum =
                    _mm_add_ps(_mm_add_ps(_mm_add_ps(topRight, topLeft), bottomLeft), bottomRight);
                _mm_storeu_ps(t + x, _mm_mul_ps(sum, quarter));
            }
            for (int x = wv; x < targetWidth; ++x) {
                t[x] = (((s0[2 * x + 1] + s0[2 * x]) + s1[2 * x]) + s1[2 * x + 1]) * 0.25f;
            }
        }
    });
}

// Keeps the top left sample of each 2 x 2 block unchanged. A mean would invent values: 800 beside
// a 0 that means no measurement would become 400.
void decimate16(const uint16_t* source, int64_t sourceStride, uint16_t* target, int64_t targetStride,
                int32_t targetWidth, int32_t targetHeight) {
    const int wv = targetWidth > 0 ? targetWidth / 8 * 8 : 0;
    forEachRowStripe(targetHeight, 4 * int64_t(targetWidth), 1, [&](int firstRow, int endRow) {
        for (int y = firstRow; y < endRow; ++y) {
            const uint16_t* s = rowAt(source, sourceStride, 2 * y);
            uint16_t* t = rowAt(target, targetStride, y);
            for (int x = 0; x < wv; x += 8) {
                // Sign-extending the even samples lets the signed pack return their exact bits.
                const __m128i a = _mm_srai_epi32(_mm_slli_epi32(load(s + 2 * x), 16), 16);
                const __m128i b = _mm_srai_epi32(_mm_slli_epi32(load(s + 2 * x + 8), 16), 16);
                // For example 0x9000 is extended to 0xFFFF9000, which is -28672 and packs back to
                // 0x9000. Zero-extended it would be 36864 and saturate to 0x7FFF.
                store(t + x, _mm_packs_epi32(a, b));
            }
            for (int x = wv; x < targetWidth; ++x) t[x] = s[2 * x];
        }
    });
}

void YCbCrImage::downsample2x(const YCbCrImage& source, YCbCrImage& target, bool skipChroma) {
    const bool lumaUsable = pixelsCoverImage(source.luma);
    // A luma plane whose pixels do not cover its size counts as 0 x 0, so the target is emptied
    // rather than filled from short memory.
    const std::int32_t w = lumaUsable ? source.luma.width : 0, h = lumaUsable ? source.luma.height : 0;
    if (!target.resize(w / 2, h / 2)) return;

    CameraImageInfo info = source.info;
    info.intrinsics = scaleIntrinsicsForSize(source.info.intrinsics, w / 2, h / 2, kPlainScale);
    info.kbIntrinsics = scaleKBIntrinsicsForSize(source.info.kbIntrinsics, w / 2, h / 2, kPlainScale);
    // Only the main and the KB intrinsics are scaled to the new size; the other three are cleared,
    // as they would still describe the full-size image.
    info.secondIntrinsics = VL::Intrinsics();
    info.thirdIntrinsics = VL::Intrinsics();
    info.fourthIntrinsics = VL::Intrinsics();
    // Copied here before the move below empties info.
    target.luma.info = info;
    target.info = std::move(info);

    if (w >= 2 && h >= 2 && pixelsCoverImage(target.luma)) {
        downsampleLuma2x(source.luma.pixels.data, source.luma.stride, target.luma.pixels.data,
                         target.luma.stride, w / 2, h / 2);
    }
    // The target's luma and info are complete by now, so leaving here skips only the writing of
    // chroma.
    if (skipChroma || !pixelsCoverImage(source.chroma) || !pixelsCoverImage(target.chroma)) return;
    // Only as much chroma as the source plane holds, should it be smaller than its luma says.
    const std::int32_t lumaW = std::min(w / 2, source.chroma.width),
                       lumaH = std::min(h / 2, source.chroma.height);
    // A 640 x 480 source gives 320 x 240 here and 160 x 120 chroma pairs; below 2 there is not one
    // whole pair or row to write.
    if (lumaW >= 2 && lumaH >= 2) {
        downsampleChroma2x(source.chroma.pixels.data, source.chroma.stride, target.chroma.pixels.data,
                           target.chroma.stride, lumaW, lumaH);
    }
}

template <>
void Image<float, NoImageInfo>::downsample2x(const Image<float, NoImageInfo>& source,
                                             Image<float, NoImageInfo>& target) {
    const bool usable = pixelsCoverImage(source);
    const std::int32_t w = usable ? source.width / 2 : 0, h = usable ? source.height / 2 : 0;
    // The target must be another image than the source, because allocate changes its stride before
    // the source is read. Odd sizes lose their last column or row: 5 x 5 becomes 2 x 2.
    if (!target.allocate(w, h) || w == 0 || h == 0) return;
    downsampleFloat2x(reinterpret_cast<const float*>(source.pixels.data), source.stride,
                      reinterpret_cast<float*>(target.pixels.data), target.stride, w, h);
}

}  // namespace kv
