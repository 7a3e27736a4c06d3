#pragma once

#if defined(__SSE2__)
#include <cstdint>

#include <emmintrin.h>

namespace kv {

// The low 32 bits of four products of a lane and b (SSE2 has no 32-bit multiply); exact for
// the table offsets and source numbers, which fit in 32 bits.
inline __m128i multiplyFour(__m128i a, std::int32_t b) {
    const __m128i factor = _mm_set1_epi32(b);
    const __m128i even = _mm_mul_epu32(a, factor);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), factor);
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                              _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

}  // namespace kv
#endif
