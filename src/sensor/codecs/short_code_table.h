#pragma once

#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kv {

// Decodes, from one 12-bit peek, the codes of single samples (repeats and steps) at the top of a
// bit stream, and a run code after them, so a decoder handles many samples per table lookup
// instead of one code per branch. Literals, and codes longer than the peek, end the entry.
struct alignas(16) ShortCodeRun {
    // Sample k of the entry is the previous value plus offsets[k]; slots past `count` repeat the
    // last offset, so every slot can be written and offsets[11] moves the previous value on.
    std::int8_t offsets[12] = {};
    std::uint8_t count = 0;
    std::uint8_t bits = 0;
    // Samples of a run code after the single-sample codes, repeating the last value.
    std::uint8_t repeat = 0;
    std::uint8_t padding = 0;
};
static_assert(sizeof(ShortCodeRun) == 16, "one vector load an entry");

constexpr int kShortCodePeekBits = 12;
// Most samples a run code adds; a decoder takes the table path only with room for all slots.
constexpr int kMaxRepeat = 40;
constexpr std::uint64_t kShortCodeRoom = 12 + kMaxRepeat;

// Recognise(bits, available, delta, repeat) returns the length of the code at the top of `bits`
// (an available-bit value) and sets delta for a single-sample code or repeat for a run code; 0 when
// the top is neither.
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
            int delta = 0, repeat = 0;
            const int length = recognise(rest, available, delta, repeat);
            if (length == 0) break;
            used += length;
            if (repeat) {
                run.repeat = static_cast<std::uint8_t>(repeat);
                break;
            }
            total += delta;
            run.offsets[run.count++] = static_cast<std::int8_t>(total);
        }
        for (int k = run.count; k < 12; ++k) run.offsets[k] = static_cast<std::int8_t>(total);
        run.bits = static_cast<std::uint8_t>(used);
    }
    return table;
}

// Writes an entry's samples to out: previous + offsets[k] shifted left by `shift` in the twelve
// slots, then the repeats. Slots past the entry's samples may be written too: they land on samples
// still to come, which the decoder writes again. With `orLowNibble` the low four bits of exactly
// the entry's samples are ORed into out instead.
template <int shift, bool orLowNibble>
inline void writeShortCodeRun(const ShortCodeRun& run, std::uint16_t previous, std::uint16_t* out) {
    const std::uint16_t last = static_cast<std::uint16_t>(previous + run.offsets[11]);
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
    if (run.repeat) {
        std::uint16_t* r = out + run.count;
        if (orLowNibble) {
            const __m128i value = _mm_set1_epi16(static_cast<short>(last & 0xF));
            const __m128i repeat = _mm_set1_epi16(run.repeat);
            for (int k = 0; k < kMaxRepeat; k += 8) {
                const __m128i index = _mm_add_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7),
                                                    _mm_set1_epi16(static_cast<short>(k)));
                const __m128i add = _mm_and_si128(value, _mm_cmplt_epi16(index, repeat));
                __m128i* p = reinterpret_cast<__m128i*>(r + k);
                _mm_storeu_si128(p, _mm_or_si128(_mm_loadu_si128(p), add));
            }
        } else {
            const __m128i value = _mm_set1_epi16(static_cast<short>(last << shift));
            for (int k = 0; k < kMaxRepeat; k += 8)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(r + k), value);
        }
    }
#else
    for (int k = 0; k < 12; ++k) {
        const std::uint16_t value = static_cast<std::uint16_t>(previous + run.offsets[k]);
        if (orLowNibble) {
            if (k < run.count) out[k] = static_cast<std::uint16_t>(out[k] | (value & 0xF));
        } else {
            out[k] = static_cast<std::uint16_t>(value << shift);
        }
    }
    for (int k = 0; k < run.repeat; ++k) {
        std::uint16_t& sample = out[run.count + k];
        sample = orLowNibble ? static_cast<std::uint16_t>(sample | (last & 0xF))
                             : static_cast<std::uint16_t>(last << shift);
    }
#endif
}

}  // namespace kv
