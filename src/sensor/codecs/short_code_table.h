#pragma once

#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kv {

// Decodes, from one 12-bit peek, the run of short codes (a single-sample repeat or step) at the top
// of a bit stream, so a decoder handles up to 12 samples per table lookup instead of one code per
// branch. Codes longer than the peek, or any other code, end the run.
struct alignas(16) ShortCodeRun {
    // Sample k of the run is the previous value plus offsets[k]; slots past the run repeat the
    // last offset, so every slot can be written and offsets[11] moves the previous value on.
    std::int8_t offsets[12] = {};
    std::uint8_t count = 0;
    std::uint8_t bits = 0;
    std::uint8_t padding[2] = {};
};
static_assert(sizeof(ShortCodeRun) == 16, "one vector load a run");

constexpr int kShortCodePeekBits = 12;

// Recognise(bits, available, delta) returns the length of the short code at the top of `bits`
// (an available-bit value), or 0 when the top is not a short code.
template <class Recognise>
std::array<ShortCodeRun, 1u << kShortCodePeekBits> buildShortCodeTable(Recognise recognise) {
    std::array<ShortCodeRun, 1u << kShortCodePeekBits> table{};
    for (std::uint32_t v = 0; v < table.size(); ++v) {
        ShortCodeRun& run = table[v];
        int used = 0, total = 0;
        while (run.count < 12) {
            const int available = kShortCodePeekBits - used;
            if (available <= 0) break;
            const std::uint32_t rest = v & ((1u << available) - 1u);
            int delta = 0;
            const int length = recognise(rest, available, delta);
            if (length == 0) break;
            total += delta;
            run.offsets[run.count++] = static_cast<std::int8_t>(total);
            used += length;
        }
        for (int k = run.count; k < 12; ++k) run.offsets[k] = static_cast<std::int8_t>(total);
        run.bits = static_cast<std::uint8_t>(used);
    }
    return table;
}

// The twelve samples previous + offsets[k], shifted left by `shift`, written to out[0..11] (slots
// past the run included: they land on samples still to come). With `orLowNibble` the low four bits
// of the samples of the run alone are ORed into out instead.
template <int shift, bool orLowNibble>
inline void writeShortCodeRun(const ShortCodeRun& run, std::uint16_t previous, std::uint16_t* out) {
#if defined(__SSE2__)
    const __m128i offsets = _mm_load_si128(reinterpret_cast<const __m128i*>(&run));
    const __m128i base = _mm_set1_epi16(static_cast<short>(previous));
    __m128i first = _mm_add_epi16(_mm_srai_epi16(_mm_unpacklo_epi8(offsets, offsets), 8), base);
    __m128i second = _mm_add_epi16(_mm_srai_epi16(_mm_unpackhi_epi8(offsets, offsets), 8), base);
    if (orLowNibble) {
        const __m128i count = _mm_set1_epi16(run.count);
        const __m128i nibble = _mm_set1_epi16(0xF);
        first = _mm_and_si128(_mm_and_si128(first, nibble),
                              _mm_cmplt_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), count));
        second = _mm_and_si128(_mm_and_si128(second, nibble),
                               _mm_cmplt_epi16(_mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15), count));
        first = _mm_or_si128(first, _mm_loadu_si128(reinterpret_cast<const __m128i*>(out)));
        second = _mm_or_si128(second, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(out + 8)));
    } else {
        first = _mm_slli_epi16(first, shift);
        second = _mm_slli_epi16(second, shift);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), first);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 8), second);
#else
    for (int k = 0; k < 12; ++k) {
        const std::uint16_t value = static_cast<std::uint16_t>(previous + run.offsets[k]);
        if (orLowNibble) {
            if (k < run.count) out[k] = static_cast<std::uint16_t>(out[k] | (value & 0xF));
        } else {
            out[k] = static_cast<std::uint16_t>(value << shift);
        }
    }
#endif
}

}  // namespace kv
