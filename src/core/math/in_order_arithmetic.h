#pragma once

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

// Float arithmetic whose operands stay in the order written. Where two NaNs meet, x86 keeps the
// first operand's, and the compiler may swap the operands of a product or a sum, so in plain code
// which NaN a result carries depends on how each caller was compiled. Elsewhere these are the
// plain operators.
namespace kv::inorder {

inline float mul(float a, float b) {
#if defined(__SSE2__)
    __asm__("{mulss %1, %0|mulss %0, %1}" : "+x"(a) : "xm"(b));
    return a;
#else
    return a * b;
#endif
}

inline float add(float a, float b) {
#if defined(__SSE2__)
    __asm__("{addss %1, %0|addss %0, %1}" : "+x"(a) : "xm"(b));
    return a;
#else
    return a + b;
#endif
}

inline float sub(float a, float b) {
#if defined(__SSE2__)
    __asm__("{subss %1, %0|subss %0, %1}" : "+x"(a) : "xm"(b));
    return a;
#else
    return a - b;
#endif
}

#if defined(__SSE2__)

// Four lanes at a time.
inline __m128 mul(__m128 a, __m128 b) {
    __asm__("{mulps %1, %0|mulps %0, %1}" : "+x"(a) : "xm"(b));
    return a;
}

inline __m128 add(__m128 a, __m128 b) {
    __asm__("{addps %1, %0|addps %0, %1}" : "+x"(a) : "xm"(b));
    return a;
}

#endif

}  // namespace kv::inorder
