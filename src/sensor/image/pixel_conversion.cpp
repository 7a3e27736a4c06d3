/*
 * Converts packed RGB pixels to YCbCr 4:2:0 and back, and splits YUYV rows into a luma plane and a
 * chroma plane averaged over two rows. The three converters share one pattern: reject unusable
 * planes, hand out stripes of rows, and walk each stripe in row pairs that share one chroma row.
 * Columns go from left to right through 16-pixel vector groups, then scalar code with the same
 * integer arithmetic; the RGB conversions finish the remaining columns in floating point. Where
 * integer arithmetic ends depends on width and layout, not on the path, so the vector and scalar
 * paths agree. The image-level functions check plane coverage, fill the parameter struct and run a
 * converter.
 */
#include "sensor/image/pixel_conversion.h"

#include "sensor/image/image_coverage.h"
#include "sensor/image/row_stripes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <emmintrin.h>
#include <tmmintrin.h>

namespace kv {
namespace {

// The vector paths need SSSE3 (byte shuffles), which the x86-64 baseline does not guarantee.
bool cpuHasSsse3() {
    // Asked of the processor once; later calls, from whichever thread, reuse the answer.
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}

// A request for the best path still falls back to scalar code on a processor without SSSE3, so
// executing the shuffle instructions depends on this check.
bool useVectorPath(PixelKernelPath path) {
    return path == PixelKernelPath::Best && cpuHasSsse3();
}

// Green is at byte 1 in all four variants, so the pixel size and whether red and blue trade places
// describe a layout completely.
struct VariantLayout {
    int bytesPerPixel;
    bool bgr;
};

// An unknown variant returns false and leaves layout unset, so a caller must not read it in that
// case.
bool layoutOf(int32_t variant, VariantLayout& layout) {
    switch (variant) {
        case kPackedRgb:
            layout = {3, false};
            return true;
        case kPackedBgr:
            layout = {3, true};
            return true;
        case kPackedRgbx:
            layout = {4, false};
            return true;
        case kPackedBgrx:
            layout = {4, true};
            return true;
        default:
            return false;
    }
}

// The range is tested before the cast, so the conversion to int sees values strictly between 0 and
// 255. The fraction is dropped, not rounded: 254.9 gives 254.
uint8_t limitTruncated(float v) {
    if (v >= 255.0f) return 255;
    if (v <= 0.0f) return 0;
    return static_cast<uint8_t>(static_cast<int>(v));
}

uint8_t limitTruncated(double v) {
    // |v| stays below 600 for byte inputs, so the conversion is defined.
    const int i = static_cast<int>(v);
    // Truncation toward zero comes first and the clamp second: -0.7 becomes 0 directly, while -3.2
    // becomes -3 and is then raised to 0.
    return static_cast<uint8_t>(std::clamp(i, 0, 255));
}

// ------------------------------------------------------------------ RGB to YCbCr, per pixel

uint8_t lumaFixed(int r, int g, int b) {
    // The weights sum to 256, so a grey pixel keeps its value and no clamp is needed: r = g = b =
    // 255 gives 65,280 >> 8 = 255.
    return static_cast<uint8_t>((77 * r + 150 * g + 29 * b) >> 8);
}

// Takes the sums of the four samples of a 2 x 2 block.
void chromaFixed(int sumR, int sumG, int sumB, uint8_t* cbcr) {
    // The means are truncated before weighting, as blockMean does in the vector path; a sum of 7
    // counts as 1, not 1.75.
    const int r = sumR >> 2, g = sumG >> 2, b = sumB >> 2;
    // 32768 is the neutral 128 in units of 1/256. Each row of weights sums to zero, so grey gives
    // 128, and the extremes, 32768 - 128 * 255 = 128 and 32768 + 128 * 255 = 65,408, shift to 0
    // and 255 without a clamp.
    cbcr[0] = static_cast<uint8_t>((32768 - 43 * r - 85 * g + 128 * b) >> 8);
    cbcr[1] = static_cast<uint8_t>((32768 + 128 * r - 107 * g - 21 * b) >> 8);
}

uint8_t lumaFloat(int r, int g, int b) {
    // The products and sums are taken in double, and the result is narrowed to float before
    // truncation. The narrowing matters: a sum a hair under 255 rounds to 255.0f and gives 255,
    // where truncating the double would give 254.
    const double y =
        (0.587 * static_cast<float>(g) + 0.299 * static_cast<float>(r)) + 0.114 * static_cast<float>(b);
    return limitTruncated(static_cast<float>(y));
}

void chromaFloat(int sumR, int sumG, int sumB, uint8_t* cbcr) {
    // Unlike chromaFixed, the mean keeps its quarters: a sum of 7 counts as 1.75.
    const float r = static_cast<float>(sumR) * 0.25f;
    const float g = static_cast<float>(sumG) * 0.25f;
    const float b = static_cast<float>(sumB) * 0.25f;
    // The grouping of the terms fixes the order of rounding, so rearranging them could change a
    // result that lies next to an integer. Pure blue reaches 128 + 127.5 = 255.5, which truncates
    // to 255.
    const double cb = ((128.0 - 0.168736 * r) - 0.331264 * g) + 0.5 * b;
    const double cr = ((0.5 * r + 128.0) - 0.418688 * g) - 0.081312 * b;
    cbcr[0] = limitTruncated(static_cast<float>(cb));
    cbcr[1] = limitTruncated(static_cast<float>(cr));
}

// Converts columns [x0, x1) of one row or a row pair (row1 null for a lone last row). Chroma is
// written for whole pixel pairs of a row pair only; cbcr points at the chroma of column x0.
template <bool Fixed>
void forwardColumns(const VariantLayout& layout, const uint8_t* row0, const uint8_t* row1, uint8_t* y0,
                    uint8_t* y1, uint8_t* cbcr, int x0, int x1) {
    const int bpp = layout.bytesPerPixel;
    // Offsets of red and blue inside a pixel; green needs none because it is at byte 1 in each
    // layout.
    const int ir = layout.bgr ? 2 : 0, ib = layout.bgr ? 0 : 2;
    auto luma = [](int r, int g, int b) { return Fixed ? lumaFixed(r, g, b) : lumaFloat(r, g, b); };
    for (int x = x0; x < x1; x += 2) {
        // False for the last column of an odd range: that column gets luma but contributes to no
        // chroma sample.
        const bool pair = x + 1 < x1;
        const uint8_t* a = row0 + static_cast<ptrdiff_t>(x) * bpp;
        y0[x] = luma(a[ir], a[1], a[ib]);
        if (pair) y0[x + 1] = luma(a[bpp + ir], a[bpp + 1], a[bpp + ib]);
        // A lone last row has neither a second luma row nor chroma, so y1 and cbcr, which are null
        // then, must not be touched.
        if (!row1) continue;
        const uint8_t* c = row1 + static_cast<ptrdiff_t>(x) * bpp;
        y1[x] = luma(c[ir], c[1], c[ib]);
        if (!pair) continue;
        y1[x + 1] = luma(c[bpp + ir], c[bpp + 1], c[bpp + ib]);
        const int sr = a[ir] + a[bpp + ir] + c[ir] + c[bpp + ir];
        const int sg = a[1] + a[bpp + 1] + c[1] + c[bpp + 1];
        const int sb = a[ib] + a[bpp + ib] + c[ib] + c[bpp + ib];
        // Two columns yield one two-byte pair, so the byte offset into the chroma equals the
        // column distance from x0. This requires x0 to be even in the image, which the block
        // widths of 8 and 16 ensure.
        uint8_t* out = cbcr + (x - x0);
        if (Fixed) {
            chromaFixed(sr, sg, sb, out);
        } else {
            chromaFloat(sr, sg, sb, out);
        }
    }
}

// ------------------------------------------------------------------ RGB to YCbCr, 16 pixels at a time

template <int N>
struct ShuffleTable {
    // Each row is one byte-shuffle mask. Rows are 16 bytes long in an array aligned to 16, so each
    // of them can be read with an aligned load.
    alignas(16) int8_t m[N][16];
};

// deinterleave3.m[3 * c + v]: gathers channel c of 16 three-byte pixels from source vector v.
constexpr ShuffleTable<9> makeDeinterleave3() {
    ShuffleTable<9> t{};
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 3; ++v)
            for (int i = 0; i < 16; ++i) {
                // Position of the wanted byte relative to source vector v. For channel 1 of pixel
                // 5 it is 3 * 5 + 1 = 16, outside vector 0 and at byte 0 of vector 1.
                const int pos = 3 * i + c - 16 * v;
                // An index with its top bit set makes the shuffle write zero, so the three partial
                // results for a channel have no bytes in common and can be merged with OR.
                t.m[3 * c + v][i] = static_cast<int8_t>(pos >= 0 && pos < 16 ? pos : -128);
            }
    return t;
}

// interleave3.m[3 * v + c]: places channel c into output vector v of 16 three-byte pixels.
constexpr ShuffleTable<9> makeInterleave3() {
    ShuffleTable<9> t{};
    for (int v = 0; v < 3; ++v)
        for (int c = 0; c < 3; ++c)
            for (int j = 0; j < 16; ++j) {
                // p is the byte's place in the 48-byte output: its remainder by 3 names the
                // channel and its quotient the pixel. Byte 0 of vector 1 has p = 16, hence channel
                // 1 of pixel 5, the inverse of the gathering table.
                const int p = 16 * v + j;
                t.m[3 * v + c][j] = static_cast<int8_t>(p % 3 == c ? p / 3 : -128);
            }
    return t;
}

constexpr ShuffleTable<9> kDeinterleave3 = makeDeinterleave3();
constexpr ShuffleTable<9> kInterleave3 = makeInterleave3();
// Turns four 4-byte pixels into four groups of four equal channels: all first bytes, then all
// second, third and fourth bytes.
alignas(16) constexpr int8_t kGather4[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};

// The load faults on an address that is not a multiple of 16, so m must be the start of a mask in
// one of the aligned tables.
inline __m128i tableEntry(const int8_t* m) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
}

// Loads 16 pixels as three vectors of first, second and third channel bytes.
__attribute__((target("ssse3"))) inline void load16(const uint8_t* p, int bpp, __m128i& c0, __m128i& c1,
                                                    __m128i& c2) {
    // Reads exactly 48 bytes for three-byte pixels and 64 for four-byte ones, so a caller that has
    // 16 whole pixels never reads beyond them.
    if (bpp == 3) {
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
        __m128i* out[3] = {&c0, &c1, &c2};
        for (int c = 0; c < 3; ++c) {
            *out[c] =
                _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(v0, tableEntry(kDeinterleave3.m[3 * c])),
                                          _mm_shuffle_epi8(v1, tableEntry(kDeinterleave3.m[3 * c + 1]))),
                             _mm_shuffle_epi8(v2, tableEntry(kDeinterleave3.m[3 * c + 2])));
        }
        return;
    }
    const __m128i g = tableEntry(kGather4);
    const __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), g);
    const __m128i b = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), g);
    const __m128i c = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), g);
    const __m128i d = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), g);
    // Each of a to d holds four bytes per channel. Interleaving 32-bit groups and then 64-bit
    // halves is a 4 x 4 transpose that lines up 16 bytes of one channel in pixel order; the fourth
    // channel would be the upper half of ab1 and cd1 and is not built.
    const __m128i ab0 = _mm_unpacklo_epi32(a, b), cd0 = _mm_unpacklo_epi32(c, d);
    const __m128i ab1 = _mm_unpackhi_epi32(a, b), cd1 = _mm_unpackhi_epi32(c, d);
    c0 = _mm_unpacklo_epi64(ab0, cd0);
    c1 = _mm_unpackhi_epi64(ab0, cd0);
    c2 = _mm_unpacklo_epi64(ab1, cd1);
}

// 77 R + 150 G + 29 B as (77 R + 51 G) + (99 G + 29 B): each byte-pair product sum stays below
// 32,768, so the signed saturating multiply-add is exact, and the total (at most 65,280) fits
// unsigned 16-bit lanes.
__attribute__((target("ssse3"))) inline __m128i luma8(__m128i rg, __m128i gb) {
    // The multiply-add takes its weights as signed bytes, at most 127, so green's 150 has to be
    // split into 51 and 99. The low byte of each weight pair applies to the first member of the
    // interleaved data: 77 to red, 99 to green.
    const __m128i wRg = _mm_set1_epi16((51 << 8) | 77), wGb = _mm_set1_epi16((29 << 8) | 99);
    // The shift is logical because totals above 32,767 would look negative to an arithmetic one.
    return _mm_srli_epi16(_mm_add_epi16(_mm_maddubs_epi16(rg, wRg), _mm_maddubs_epi16(gb, wGb)), 8);
}

__attribute__((target("ssse3"))) inline __m128i luma16(__m128i r, __m128i g, __m128i b) {
    // Interleaving splits the 16 pixels into low and high eights, and packing joins them in the
    // same order. The lanes are at most 255, so the pack's saturation never alters a value.
    const __m128i lo = luma8(_mm_unpacklo_epi8(r, g), _mm_unpacklo_epi8(g, b));
    const __m128i hi = luma8(_mm_unpackhi_epi8(r, g), _mm_unpackhi_epi8(g, b));
    return _mm_packus_epi16(lo, hi);
}

// Truncated means of the 2 x 2 blocks of a row pair, as eight 16-bit lanes.
__attribute__((target("ssse3"))) inline __m128i blockMean(__m128i top, __m128i bottom) {
    // Multiplying by one and adding neighbours sums each horizontal pair. Two rows give at most
    // 1,020, and the shift drops the remainder: 10, 11, 12 and 14 sum to 47 and give 11.
    const __m128i ones = _mm_set1_epi8(1);
    return _mm_srli_epi16(_mm_add_epi16(_mm_maddubs_epi16(top, ones), _mm_maddubs_epi16(bottom, ones)), 2);
}

// Eight (Cb, Cr) pairs from the 2 x 2 means; the sums wrap modulo 2^16 but end in 128 to 65,408.
inline __m128i chroma8(__m128i r, __m128i g, __m128i b) {
    // Same formula as chromaFixed in 16-bit lanes. Intermediate wrapping cancels out because the
    // final sum fits an unsigned lane, and the logical shift then reads it as unsigned.
    const __m128i bias = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i cb = _mm_srli_epi16(_mm_sub_epi16(_mm_sub_epi16(_mm_add_epi16(bias, _mm_slli_epi16(b, 7)),
                                                                  _mm_mullo_epi16(r, _mm_set1_epi16(43))),
                                                    _mm_mullo_epi16(g, _mm_set1_epi16(85))),
                                      8);
    const __m128i cr = _mm_srli_epi16(_mm_sub_epi16(_mm_sub_epi16(_mm_add_epi16(bias, _mm_slli_epi16(r, 7)),
                                                                  _mm_mullo_epi16(g, _mm_set1_epi16(107))),
                                                    _mm_mullo_epi16(b, _mm_set1_epi16(21))),
                                      8);
    // Cb stays in the low byte and Cr moves to the high one, which on little-endian x86 stores
    // them as Cb, Cr.
    return _mm_or_si128(cb, _mm_slli_epi16(cr, 8));
}

inline void store16(uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

inline bool aligned16(const void* p) {
    return (reinterpret_cast<uintptr_t>(p) & 15) == 0;
}

template <bool Stream>
inline void put16(uint8_t* p, __m128i v) {
    // A streaming store needs p aligned to 16 bytes and faults otherwise. It is also weakly
    // ordered, so code that picks this variant relies on the fence at the end of the stripe.
    if (Stream) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(p), v);
    } else {
        store16(p, v);
    }
}

// Columns [0, n) with n a multiple of 16.
template <int Bpp, bool Bgr, bool Stream>
__attribute__((target("ssse3"))) void forwardVectorT(const uint8_t* row0, const uint8_t* row1, uint8_t* y0,
                                                     uint8_t* y1, uint8_t* cbcr, int n) {
    for (int x = 0; x < n; x += 16) {
        __m128i r0, g0, b0;
        load16(row0 + static_cast<ptrdiff_t>(x) * Bpp, Bpp, r0, g0, b0);
        // load16 returns channels by position in memory; after the swap r0 is red for both orders
        // and the weights below apply unchanged.
        if (Bgr) std::swap(r0, b0);
        put16<Stream>(y0 + x, luma16(r0, g0, b0));
        if (!row1) continue;
        __m128i r1, g1, b1;
        load16(row1 + static_cast<ptrdiff_t>(x) * Bpp, Bpp, r1, g1, b1);
        if (Bgr) std::swap(r1, b1);
        put16<Stream>(y1 + x, luma16(r1, g1, b1));
        // Sixteen columns make eight chroma pairs, again 16 bytes, so chroma advances by the same
        // x as luma. cbcr must be non-null whenever row1 is.
        put16<Stream>(cbcr + x, chroma8(blockMean(r0, r1), blockMean(g0, g1), blockMean(b0, b1)));
    }
}

// The four-byte RGB variant bypasses the cache with streaming stores when its rows allow it.
void forwardVector(const VariantLayout& layout, const uint8_t* row0, const uint8_t* row1, uint8_t* y0,
                   uint8_t* y1, uint8_t* cbcr, int n) {
    // Turns the run-time layout into template arguments once per row pair, keeping these choices
    // out of the pixel loop.
    if (layout.bytesPerPixel == 3) {
        if (layout.bgr) {
            forwardVectorT<3, true, false>(row0, row1, y0, y1, cbcr, n);
        } else {
            forwardVectorT<3, false, false>(row0, row1, y0, y1, cbcr, n);
        }
    } else if (layout.bgr) {
        forwardVectorT<4, true, false>(row0, row1, y0, y1, cbcr, n);
    } else if (aligned16(y0) && (!row1 || (aligned16(y1) && aligned16(cbcr)))) {
        // Checking the row starts is enough, since each store moves on by 16 bytes. The second row
        // and the chroma row count only when they exist.
        forwardVectorT<4, false, true>(row0, row1, y0, y1, cbcr, n);
    } else {
        forwardVectorT<4, false, false>(row0, row1, y0, y1, cbcr, n);
    }
}

// ------------------------------------------------------------------ YCbCr to RGB, per pixel

// Rounded (halves away from zero) from 1.402, -0.714, -0.344 and 1.772 times 64.
constexpr int kCrToR = 90, kCrToG = -46, kCbToG = -22, kCbToB = 113;

inline void storePixel(uint8_t* p, const VariantLayout& layout, uint8_t r, uint8_t g, uint8_t b) {
    p[layout.bgr ? 2 : 0] = r;
    p[1] = g;
    p[layout.bgr ? 0 : 2] = b;
    // The fourth byte is written as 255, whatever the chroma holds.
    if (layout.bytesPerPixel == 4) p[3] = 255;
}

inline uint8_t saturate(int v) {
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

void inverseFixedPixel(uint8_t* p, const VariantLayout& layout, int y, int cb, int cr) {
    // The sum is shifted before it is clamped, as in channel16. With y = 100 and cr = 10, red is
    // (6400 + 900) >> 6 = 114.
    storePixel(p, layout, saturate((64 * y + kCrToR * cr) >> 6),
               saturate((64 * y + kCrToG * cr + kCbToG * cb) >> 6), saturate((64 * y + kCbToB * cb) >> 6));
}

void inverseFloatPixel(uint8_t* p, const VariantLayout& layout, int y, int cb, int cr) {
    const double yd = y;
    // These values stay in double until truncation, unlike the forward direction, which narrows to
    // float first.
    storePixel(p, layout, limitTruncated(yd + 1.402 * cr), limitTruncated((yd - 0.71414 * cr) - 0.34414 * cb),
               limitTruncated(yd + 1.772 * cb));
}

// Columns [x0, x1) of one output row. pairs holds the chroma pairs of the row; lastPair is the
// index of its last pair, or -1 when the image has no chroma.
template <bool Fixed>
void inverseColumns(const VariantLayout& layout, const uint8_t* yRow, const uint8_t* pairs, int lastPair,
                    uint8_t* out, int x0, int x1) {
    for (int x = x0; x < x1; ++x) {
        // Zero offsets stand for neutral chroma, so an image without chroma comes out grey.
        int cb = 0, cr = 0;
        if (lastPair >= 0) {
            // Two columns share one pair, and the last column of an odd width reuses the pair
            // before it. At width 5 lastPair is 1, so column 4 takes pair 1 where 4 / 2 = 2 would
            // read past the row's chroma.
            const uint8_t* c = pairs + 2 * std::min(x / 2, lastPair);
            cb = c[0] - 128;
            cr = c[1] - 128;
        }
        uint8_t* p = out + static_cast<ptrdiff_t>(x) * layout.bytesPerPixel;
        if (Fixed) {
            inverseFixedPixel(p, layout, yRow[x], cb, cr);
        } else {
            inverseFloatPixel(p, layout, yRow[x], cb, cr);
        }
    }
}

// ------------------------------------------------------------------ YCbCr to RGB, 16 pixels at a time

struct ChromaTerms {
    __m128i r[2], g[2], b[2];  // per pixel, for pixels 0-7 and 8-15
};

inline ChromaTerms chromaTerms(const uint8_t* pairs) {
    // Reads eight pairs, enough for 16 columns. In each 16-bit lane Cb is the low byte and Cr the
    // high byte, hence the mask for one and the shift for the other.
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs));
    const __m128i bias = _mm_set1_epi16(128);
    const __m128i cb = _mm_sub_epi16(_mm_and_si128(c, _mm_set1_epi16(0x00FF)), bias);
    const __m128i cr = _mm_sub_epi16(_mm_srli_epi16(c, 8), bias);
    // After the bias the chroma lies in -128 to 127, so the largest product is 113 * 128 = 14,464
    // in magnitude and fits a signed lane.
    const __m128i r = _mm_mullo_epi16(cr, _mm_set1_epi16(kCrToR));
    const __m128i g = _mm_add_epi16(_mm_mullo_epi16(cr, _mm_set1_epi16(kCrToG)),
                                    _mm_mullo_epi16(cb, _mm_set1_epi16(kCbToG)));
    const __m128i b = _mm_mullo_epi16(cb, _mm_set1_epi16(kCbToB));
    ChromaTerms t;
    // Interleaving a vector with itself doubles each term, giving both columns of a pair the same
    // chroma as x / 2 does in inverseColumns.
    t.r[0] = _mm_unpacklo_epi16(r, r);
    t.r[1] = _mm_unpackhi_epi16(r, r);
    t.g[0] = _mm_unpacklo_epi16(g, g);
    t.g[1] = _mm_unpackhi_epi16(g, g);
    t.b[0] = _mm_unpacklo_epi16(b, b);
    t.b[1] = _mm_unpackhi_epi16(b, b);
    return t;
}

inline __m128i channel16(__m128i y64lo, __m128i y64hi, const __m128i term[2]) {
    // The plain 16-bit add cannot overflow: the extremes are 64 * 255 + 113 * 127 = 30,671 and
    // -14,464. The arithmetic shift keeps the sign, and the unsigned pack clamps to 0 to 255,
    // matching saturate.
    return _mm_packus_epi16(_mm_srai_epi16(_mm_add_epi16(y64lo, term[0]), 6),
                            _mm_srai_epi16(_mm_add_epi16(y64hi, term[1]), 6));
}

template <int Bpp, bool Bgr>
__attribute__((target("ssse3"))) inline void storePixels16(uint8_t* p, __m128i r, __m128i g, __m128i b) {
    // r and b are copies, so the swap decides only the byte order written here.
    if (Bgr) std::swap(r, b);
    if (Bpp == 3) {
        for (int v = 0; v < 3; ++v) {
            const __m128i o =
                _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, tableEntry(kInterleave3.m[3 * v])),
                                          _mm_shuffle_epi8(g, tableEntry(kInterleave3.m[3 * v + 1]))),
                             _mm_shuffle_epi8(b, tableEntry(kInterleave3.m[3 * v + 2])));
            store16(p + 16 * v, o);
        }
        return;
    }
    const __m128i a = _mm_set1_epi8(static_cast<char>(0xFF));
    // Pairing red with green and blue with 255, then interleaving those 16-bit pairs, yields
    // four-byte pixels in order, four to a vector.
    const __m128i rgLo = _mm_unpacklo_epi8(r, g), rgHi = _mm_unpackhi_epi8(r, g);
    const __m128i baLo = _mm_unpacklo_epi8(b, a), baHi = _mm_unpackhi_epi8(b, a);
    store16(p, _mm_unpacklo_epi16(rgLo, baLo));
    store16(p + 16, _mm_unpackhi_epi16(rgLo, baLo));
    store16(p + 32, _mm_unpacklo_epi16(rgHi, baHi));
    store16(p + 48, _mm_unpackhi_epi16(rgHi, baHi));
}

template <int Bpp, bool Bgr>
__attribute__((target("ssse3"))) inline void inverseRow16(const uint8_t* yRow, const ChromaTerms& t,
                                                          uint8_t* out) {
    const __m128i yv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yRow));
    const __m128i z = _mm_setzero_si128();
    // Interleaving with zero widens the luma bytes to 16 bits, and the shift by 6 multiplies by
    // 64, the scale of the chroma terms.
    const __m128i lo = _mm_slli_epi16(_mm_unpacklo_epi8(yv, z), 6);
    const __m128i hi = _mm_slli_epi16(_mm_unpackhi_epi8(yv, z), 6);
    storePixels16<Bpp, Bgr>(out, channel16(lo, hi, t.r), channel16(lo, hi, t.g), channel16(lo, hi, t.b));
}

// Columns [0, n) of one or two output rows sharing a chroma row; n is a multiple of 16.
template <int Bpp, bool Bgr>
__attribute__((target("ssse3"))) void inverseVectorT(const uint8_t* y0, const uint8_t* y1,
                                                     const uint8_t* pairs, uint8_t* out0, uint8_t* out1,
                                                     int n) {
    for (int x = 0; x < n; x += 16) {
        // The terms are computed once and used for both rows of the pair. Sixteen columns consume
        // 16 chroma bytes, so pairs advances by x.
        const ChromaTerms t = chromaTerms(pairs + x);
        inverseRow16<Bpp, Bgr>(y0 + x, t, out0 + static_cast<ptrdiff_t>(x) * Bpp);
        if (y1) inverseRow16<Bpp, Bgr>(y1 + x, t, out1 + static_cast<ptrdiff_t>(x) * Bpp);
    }
}

void inverseVector(const VariantLayout& layout, const uint8_t* y0, const uint8_t* y1, const uint8_t* pairs,
                   uint8_t* out0, uint8_t* out1, int n) {
    if (layout.bytesPerPixel == 3) {
        if (layout.bgr) {
            inverseVectorT<3, true>(y0, y1, pairs, out0, out1, n);
        } else {
            inverseVectorT<3, false>(y0, y1, pairs, out0, out1, n);
        }
    } else if (layout.bgr) {
        inverseVectorT<4, true>(y0, y1, pairs, out0, out1, n);
    } else {
        inverseVectorT<4, false>(y0, y1, pairs, out0, out1, n);
    }
}

// ------------------------------------------------------------------ YUYV

void splitYuyvScalar(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* uv, int x0,
                     int x1) {
    // Even source bytes are luma and odd ones chroma, so each column yields one byte for each
    // plane.
    for (int x = x0; x < x1; ++x) {
        y0[x] = s0[2 * x];
        if (!s1) continue;
        y1[x] = s1[2 * x];
        // The mean rounds halves up, exactly as the vector path's byte average does: 10 and 13
        // give 24 >> 1 = 12.
        uv[x] = static_cast<uint8_t>((s0[2 * x + 1] + s1[2 * x + 1] + 1) >> 1);
    }
}

template <bool Stream>
void splitYuyvVectorT(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* uv, int n) {
    // Clears the chroma byte of each 16-bit lane. Without it the pack would saturate the combined
    // value to 0 or 255 instead of keeping the luma.
    const __m128i mask = _mm_set1_epi16(0x00FF);
    for (int x = 0; x < n; x += 16) {
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + 2 * x));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + 2 * x + 16));
        put16<Stream>(y0 + x, _mm_packus_epi16(_mm_and_si128(a0, mask), _mm_and_si128(a1, mask)));
        if (!s1) continue;
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + 2 * x));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + 2 * x + 16));
        put16<Stream>(y1 + x, _mm_packus_epi16(_mm_and_si128(b0, mask), _mm_and_si128(b1, mask)));
        // The shift brings the chroma bytes down to the low half, so these lanes also fit a byte
        // before packing. Both rows are packed first because the average works on bytes.
        const __m128i ua = _mm_packus_epi16(_mm_srli_epi16(a0, 8), _mm_srli_epi16(a1, 8));
        const __m128i ub = _mm_packus_epi16(_mm_srli_epi16(b0, 8), _mm_srli_epi16(b1, 8));
        put16<Stream>(uv + x, _mm_avg_epu8(ua, ub));
    }
}

void splitYuyvVector(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* uv, int n) {
    // Streams only if each plane to be written starts on a 16-byte boundary. With n = 0 neither
    // variant touches memory, so the caller needs no test of its own.
    if (aligned16(y0) && (!s1 || (aligned16(y1) && aligned16(uv)))) {
        splitYuyvVectorT<true>(s0, s1, y0, y1, uv, n);
    } else {
        splitYuyvVectorT<false>(s0, s1, y0, y1, uv, n);
    }
}

// The scalar path is the plain reference: it stays on the calling thread.
template <typename Body>
void forEachRowPairStripe(PixelKernelPath path, int rows, int width, const Body& body) {
    if (path == PixelKernelPath::Scalar) {
        body(0, rows);
    } else {
        // The bodies step by two from their first row and index chroma by row / 2, so a stripe has
        // to begin on an even row. From an odd one, two stripes would write the same chroma row.
        forEachRowStripe(rows, width, 2, body);
    }
}

// The chroma plane may be absent when the image has no whole pixel pair or row pair.
bool planesUsable(int32_t width, int32_t height, const void* packed, const void* luma, const void* chroma,
                  int32_t chromaWidth) {
    // chromaWidth is the narrowest image that has chroma: 2 for the RGB conversions, 1 for the
    // YUYV split, which writes a chroma byte for each column. Strides and buffer sizes are not
    // examined here and remain the caller's duty.
    return width > 0 && height > 0 && packed && luma && (chroma || width < chromaWidth || height < 2);
}

}  // namespace

// Returns without writing if the variant is unknown or the planes are unusable; there is no error
// result.
void convertRgbToYCbCr420(const RgbToYCbCr420Params& p, PixelKernelPath path) {
    VariantLayout layout;
    if (!layoutOf(p.variant, layout) || !planesUsable(p.width, p.height, p.packed, p.y, p.cbcr, 2)) return;
    const int w = p.width;
    // wb is where integer arithmetic ends and floating point begins. It must not depend on the
    // path, or the two paths would give different bytes. For four-byte RGB of width 30, wb is 24
    // and wv is 16: 16 vector columns, 8 fixed and 6 in floating point.
    const int blockWidth = layout.bytesPerPixel == 4 && !layout.bgr ? 8 : 16;
    const int wb = w / blockWidth * blockWidth;
    const int wv = useVectorPath(path) ? wb / 16 * 16 : 0;
    forEachRowPairStripe(path, p.height, w, [&](int firstRow, int endRow) {
        for (int row = firstRow; row < endRow; row += 2) {
            // Tested against the image height, not the stripe's end, so only the last row of an
            // odd-height image is treated as single.
            const bool pair = row + 1 < p.height;
            const uint8_t* s0 = p.packed + row * p.packedStride;
            const uint8_t* s1 = pair ? s0 + p.packedStride : nullptr;
            uint8_t* y0 = p.y + row * p.yStride;
            uint8_t* y1 = pair ? y0 + p.yStride : nullptr;
            uint8_t* c = pair && p.cbcr ? p.cbcr + (row / 2) * p.cbcrStride : nullptr;
            if (wv > 0) forwardVector(layout, s0, s1, y0, y1, c, wv);
            // On the scalar path wv is 0, so this call covers the whole integer range.
            // forwardColumns expects chroma at its own first column, hence the offset; c may be
            // null here for an image one pixel wide, which has no whole pixel pair to write.
            forwardColumns<true>(layout, s0, s1, y0, y1, c ? c + wv : nullptr, wv, wb);
            forwardColumns<false>(layout, s0, s1, y0, y1, c ? c + wb : nullptr, wb, w);
        }
        // Streaming stores are weakly ordered: make them visible before the stripe counts as done.
        _mm_sfence();
    });
}

void convertYCbCr420ToRgb(const YCbCr420ToRgbParams& p, PixelKernelPath path) {
    VariantLayout layout;
    if (!layoutOf(p.variant, layout) || !planesUsable(p.width, p.height, p.packed, p.y, p.cbcr, 2)) return;
    const int w = p.width;
    const int w16 = w / 16 * 16;
    // Becomes -1 for a single row and, through 1 / 2 - 1, for a single column; both cases have no
    // chroma.
    const int lastPair = p.height >= 2 ? w / 2 - 1 : -1;
    // The vector code reads chroma unconditionally, so an image without it must take the scalar
    // route.
    const int wv = useVectorPath(path) && lastPair >= 0 ? w16 : 0;
    const int lastChromaRow = p.height / 2 - 1;
    forEachRowPairStripe(path, p.height, w, [&](int firstRow, int endRow) {
        for (int row = firstRow; row < endRow; row += 2) {
            const bool pair = row + 1 < p.height;
            const uint8_t* y0 = p.y + row * p.yStride;
            const uint8_t* y1 = pair ? y0 + p.yStride : nullptr;
            uint8_t* o0 = p.packed + row * p.packedStride;
            uint8_t* o1 = pair ? o0 + p.packedStride : nullptr;
            const uint8_t* pairs =
                lastPair >= 0 ? p.cbcr + std::min(row / 2, lastChromaRow) * p.cbcrStride : nullptr;
            // This direction writes with ordinary stores, so the stripe needs no fence at its end.
            if (wv > 0) inverseVector(layout, y0, y1, pairs, o0, o1, wv);
            for (int r = 0; r < (pair ? 2 : 1); ++r) {
                const uint8_t* yr = r ? y1 : y0;
                uint8_t* o = r ? o1 : o0;
                inverseColumns<true>(layout, yr, pairs, lastPair, o, wv, w16);
                inverseColumns<false>(layout, yr, pairs, lastPair, o, w16, w);
            }
        }
    });
}

void splitYuyvToYAndUv(int32_t width, int32_t height, const uint8_t* source, int64_t sourceStride,
                       uint8_t* yPlane, uint8_t* uvPlane, int64_t yStride, int64_t uvStride,
                       PixelKernelPath path) {
    if (!planesUsable(width, height, source, yPlane, uvPlane, 1)) return;
    // The split uses only SSE2 instructions, which x86-64 guarantees, so there is no processor
    // check as in the RGB conversions.
    const int wv = path == PixelKernelPath::Best ? width / 16 * 16 : 0;
    forEachRowPairStripe(path, height, width, [&](int firstRow, int endRow) {
        for (int row = firstRow; row < endRow; row += 2) {
            const bool pair = row + 1 < height;
            const uint8_t* s0 = source + row * sourceStride;
            const uint8_t* s1 = pair ? s0 + sourceStride : nullptr;
            uint8_t* y0 = yPlane + row * yStride;
            uint8_t* y1 = pair ? y0 + yStride : nullptr;
            // A last row without a partner gets luma only; its chroma is not stored.
            uint8_t* uv = pair ? uvPlane + (row / 2) * uvStride : nullptr;
            splitYuyvVector(s0, s1, y0, y1, uv, wv);
            splitYuyvScalar(s0, s1, y0, y1, uv, wv, width);
        }
        // Streaming stores are weakly ordered: make them visible before the stripe counts as done.
        _mm_sfence();
    });
}

// Returns false if a plane is too small or the target cannot be allocated. The target's info is
// assigned only after the pixels have been converted.
bool YCbCrImage::convertToRgba(Image<KVVector4<std::uint8_t>, CameraImageInfo>& target) const {
    const int w = luma.width, h = luma.height;
    if (!pixelsCoverImage(luma) || !pixelsCoverImage(chroma)) return false;
    // The coverage check sees the chroma plane alone, so its size must also be compared with the
    // luma's. Its width counts pairs, and an image under two pixels in either direction needs
    // none.
    if (w >= 2 && h >= 2 && (chroma.width < w / 2 || chroma.height < h / 2)) return false;
    if ((target.width != w || target.height != h) && !target.allocate(w, h)) return false;
    // A target that already has the right size is reused without allocation, so its buffer is
    // checked before being written.
    if (!pixelsCoverImage(target)) return false;
    YCbCr420ToRgbParams p;
    p.width = w;
    p.height = h;
    p.packed = target.pixels.data;
    p.packedStride = target.stride;
    p.y = luma.pixels.data;
    p.yStride = luma.stride;
    p.cbcr = chroma.pixels.data;
    p.cbcrStride = chroma.stride;
    p.variant = kPackedRgbx;
    convertYCbCr420ToRgb(p);
    target.info = info;
    return true;
}

bool toYCbCrImage(const Image<KVVector4<std::uint8_t>, CameraImageInfo>& source, YCbCrImage& target) {
    // The source is checked first, so an unusable one leaves the target untouched. A later failure
    // can leave the target resized but not filled.
    if (!pixelsCoverImage(source) || !target.resize(source.width, source.height)) return false;
    if (!pixelsCoverImage(target.luma) || !pixelsCoverImage(target.chroma)) return false;
    RgbToYCbCr420Params p;
    p.width = source.width;
    p.height = source.height;
    p.packed = source.pixels.data;
    p.packedStride = source.stride;
    p.y = target.luma.pixels.data;
    p.yStride = target.luma.stride;
    p.cbcr = target.chroma.pixels.data;
    p.cbcrStride = target.chroma.stride;
    // The source's fourth byte is skipped over and never enters the result, so converting back
    // gives 255 there.
    p.variant = kPackedRgbx;
    convertRgbToYCbCr420(p);
    target.info = source.info;
    target.luma.info = source.info;
    return true;
}

}  // namespace kv
