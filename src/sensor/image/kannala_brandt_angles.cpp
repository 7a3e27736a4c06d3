#include "sensor/image/kannala_brandt_angles.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kv {

namespace {

void anglesByLibrary(float xn, float yn, float radius, float& theta, float& sinPhi, float& cosPhi) {
    const float phi = std::atan2(xn, yn);
    theta = std::atan(radius);
    sinPhi = std::sin(phi);
    cosPhi = std::cos(phi);
}

#if defined(__SSE2__)

inline __m128 select(__m128 mask, __m128 a, __m128 b) {
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}
inline __m128d select(__m128d mask, __m128d a, __m128d b) {
    return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b));
}
inline __m128 below(__m128i bits, std::int32_t bound) {
    return _mm_castsi128_ps(_mm_cmplt_epi32(bits, _mm_set1_epi32(bound)));
}

// The library's atanf on four lanes in [2^-29, 2^25): the argument reduced to one of five
// intervals, then one odd polynomial, with its constants and its float operations in its order.
inline __attribute__((always_inline)) __m128 arcTangentFour(__m128 x) {
    const __m128i bits = _mm_castps_si128(x);
    const __m128 below7_16 = below(bits, 0x3ee00000), below11_16 = below(bits, 0x3f300000);
    const __m128 below19_16 = below(bits, 0x3f980000), below39_16 = below(bits, 0x401c0000);
    const __m128 one = _mm_set1_ps(1.0f), two = _mm_set1_ps(2.0f), oneAndHalf = _mm_set1_ps(1.5f);
    // Numerator and denominator of the reduced argument: -1 / x, (x - 1.5) / (1 + 1.5 x),
    // (x - 1) / (x + 1), (2 x - 1) / (2 + x), x itself.
    __m128 numerator = _mm_set1_ps(-1.0f), denominator = x;
    numerator = select(below39_16, _mm_sub_ps(x, oneAndHalf), numerator);
    denominator = select(below39_16, _mm_add_ps(one, _mm_mul_ps(oneAndHalf, x)), denominator);
    numerator = select(below19_16, _mm_sub_ps(x, one), numerator);
    denominator = select(below19_16, _mm_add_ps(x, one), denominator);
    numerator = select(below11_16, _mm_sub_ps(_mm_mul_ps(two, x), one), numerator);
    denominator = select(below11_16, _mm_add_ps(two, x), denominator);
    numerator = select(below7_16, x, numerator);
    denominator = select(below7_16, one, denominator);
    const __m128 r = _mm_div_ps(numerator, denominator);
    // atan of the interval's anchor (0.5, 1, 1.5, infinity), in a high and a low part.
    __m128 high = _mm_set1_ps(1.5707962513e+00f), low = _mm_set1_ps(7.5497894159e-08f);
    high = select(below39_16, _mm_set1_ps(9.8279368877e-01f), high);
    low = select(below39_16, _mm_set1_ps(3.4473217170e-08f), low);
    high = select(below19_16, _mm_set1_ps(7.8539812565e-01f), high);
    low = select(below19_16, _mm_set1_ps(3.7748947079e-08f), low);
    high = select(below11_16, _mm_set1_ps(4.6364760399e-01f), high);
    low = select(below11_16, _mm_set1_ps(5.0121582440e-09f), low);
    const __m128 z = _mm_mul_ps(r, r);
    const __m128 w = _mm_mul_ps(z, z);
    // c[0] + w * (c[1] + w * (... + w * c[n - 1])), innermost first.
    const auto horner = [&w](std::initializer_list<float> c) {
        const float* k = c.end() - 1;
        __m128 sum = _mm_set1_ps(*k);
        while (k != c.begin()) sum = _mm_add_ps(_mm_set1_ps(*--k), _mm_mul_ps(w, sum));
        return sum;
    };
    const __m128 odd = _mm_mul_ps(z, horner({3.3333334327e-01f, 1.4285714924e-01f, 9.0908870101e-02f,
                                             6.6610731184e-02f, 4.9768779427e-02f, 1.6285819933e-02f}));
    const __m128 even = _mm_mul_ps(w, horner({-2.0000000298e-01f, -1.1111110449e-01f, -7.6918758452e-02f,
                                              -5.8335702866e-02f, -3.6531571299e-02f}));
    const __m128 t = _mm_mul_ps(r, _mm_add_ps(odd, even));
    const __m128 nearZero = _mm_sub_ps(r, t);
    const __m128 anchored = _mm_sub_ps(high, _mm_sub_ps(_mm_sub_ps(t, low), r));
    return select(below7_16, nearZero, anchored);
}

// Lanes whose value lies outside [2^-29, 2^25) (zeros, signs, infinities, NaN among them).
inline int outsideArcTangentRange(__m128 x) {
    const __m128i bits = _mm_castps_si128(x);
    const __m128 inside = _mm_andnot_ps(below(bits, 0x31000000), below(bits, 0x4c000000));
    return 0xF & ~_mm_movemask_ps(inside);
}

// The library's atan2f(y, x) on four lanes: atanf of |y / x|, then placed in its quadrant with
// the same float operations. Lanes with a zero, infinite or NaN operand, x = 1 (which the library
// answers with atanf(y)) or magnitudes more than 2^20 apart (which it answers without atanf) are
// flagged in `byLibrary`.
inline __attribute__((always_inline)) __m128 arcTangent2Four(__m128 y, __m128 x, int& byLibrary) {
    const __m128i hy = _mm_castps_si128(y), hx = _mm_castps_si128(x);
    const __m128i magnitude = _mm_set1_epi32(0x7fffffff);
    const __m128i iy = _mm_and_si128(hy, magnitude), ix = _mm_and_si128(hx, magnitude);
    const __m128i zero = _mm_setzero_si128(), infinity = _mm_set1_epi32(0x7f800000);
    const __m128i k = _mm_srai_epi32(_mm_sub_epi32(iy, ix), 23);
    __m128i refused = _mm_or_si128(_mm_cmpeq_epi32(ix, zero), _mm_cmpeq_epi32(iy, zero));
    refused = _mm_or_si128(refused, _mm_cmpgt_epi32(ix, _mm_sub_epi32(infinity, _mm_set1_epi32(1))));
    refused = _mm_or_si128(refused, _mm_cmpgt_epi32(iy, _mm_sub_epi32(infinity, _mm_set1_epi32(1))));
    refused = _mm_or_si128(refused, _mm_cmpeq_epi32(hx, _mm_set1_epi32(0x3f800000)));
    refused = _mm_or_si128(refused, _mm_cmpgt_epi32(k, _mm_set1_epi32(20)));
    refused = _mm_or_si128(refused, _mm_cmplt_epi32(k, _mm_set1_epi32(-20)));
    const __m128 quotient = _mm_and_ps(_mm_div_ps(y, x), _mm_castsi128_ps(magnitude));
    const __m128 z = arcTangentFour(quotient);
    byLibrary = _mm_movemask_ps(_mm_castsi128_ps(refused)) | outsideArcTangentRange(quotient);
    const __m128 pi = _mm_set1_ps(3.1415927410e+00f), piLow = _mm_set1_ps(-8.7422776573e-08f);
    const __m128 signBit = _mm_castsi128_ps(_mm_set1_epi32(static_cast<std::int32_t>(0x80000000u)));
    const __m128 yNegative = _mm_castsi128_ps(_mm_srai_epi32(hy, 31));
    const __m128 xNegative = _mm_castsi128_ps(_mm_srai_epi32(hx, 31));
    const __m128 right = select(yNegative, _mm_xor_ps(z, signBit), z);
    const __m128 left =
        select(yNegative, _mm_sub_ps(_mm_sub_ps(z, piLow), pi), _mm_sub_ps(pi, _mm_sub_ps(z, piLow)));
    return select(xNegative, left, right);
}

// Sine and cosine of two float angles within [-pi, pi], in double precision far below a float's
// rounding: reduced by the nearest multiple of pi/2 (taken in two parts, so the reduced angle is
// exact to double precision), then Taylor polynomials of degree 15 and 16 on [-pi/4, pi/4].
inline __attribute__((always_inline)) void sineAndCosineTwo(__m128d x, __m128d& sine, __m128d& cosine) {
    const __m128d toInteger = _mm_set1_pd(6755399441055744.0);  // 1.5 * 2^52: rounds to the nearest integer
    const __m128d k =
        _mm_sub_pd(_mm_add_pd(_mm_mul_pd(x, _mm_set1_pd(0.6366197723675814)), toInteger), toInteger);
    const __m128d r = _mm_sub_pd(_mm_sub_pd(x, _mm_mul_pd(k, _mm_set1_pd(1.5707963267948966))),
                                 _mm_mul_pd(k, _mm_set1_pd(6.123233995736766e-17)));
    const __m128d r2 = _mm_mul_pd(r, r);
    const auto c = [](double v) { return _mm_set1_pd(v); };
    const auto step = [&r2](__m128d coefficient, __m128d rest) {
        return _mm_add_pd(coefficient, _mm_mul_pd(r2, rest));
    };
    __m128d s = c(-1.0 / 1307674368000);
    s = step(c(1.0 / 6227020800), s);
    s = step(c(-1.0 / 39916800), s);
    s = step(c(1.0 / 362880), s);
    s = step(c(-1.0 / 5040), s);
    s = step(c(1.0 / 120), s);
    s = step(c(-1.0 / 6), s);
    const __m128d ps = _mm_add_pd(r, _mm_mul_pd(_mm_mul_pd(r, r2), s));
    __m128d p = c(1.0 / 20922789888000);
    p = step(c(-1.0 / 87178291200), p);
    p = step(c(1.0 / 479001600), p);
    p = step(c(-1.0 / 3628800), p);
    p = step(c(1.0 / 40320), p);
    p = step(c(-1.0 / 720), p);
    p = step(c(1.0 / 24), p);
    p = step(c(-0.5), p);
    const __m128d pc = _mm_add_pd(c(1.0), _mm_mul_pd(r2, p));
    // Quadrant k mod 4: odd ones swap sine and cosine; sine is negated in 2 and 3, cosine in 1 and 2.
    const __m128i q = _mm_cvtpd_epi32(k);
    const __m128i lanes = _mm_unpacklo_epi32(q, q);
    const auto bit = [&lanes](__m128i v, int b) {
        const __m128i m = _mm_set1_epi32(b);
        return _mm_castsi128_pd(_mm_cmpeq_epi32(_mm_and_si128(v, m), m));
    };
    const __m128d swap = bit(lanes, 1);
    const __m128d negateSine = bit(lanes, 2);
    const __m128d negateCosine = bit(_mm_add_epi32(lanes, _mm_set1_epi32(1)), 2);
    const __m128d signBit = _mm_set1_pd(-0.0);
    sine = select(swap, pc, ps);
    cosine = select(swap, ps, pc);
    sine = _mm_xor_pd(sine, _mm_and_pd(negateSine, signBit));
    cosine = _mm_xor_pd(cosine, _mm_and_pd(negateCosine, signBit));
}

// Rounds two doubles to floats (in the low half) and flags, in bits 0 and 1 of `unsure`, those
// that lie within 0.07 of a float step of a rounding boundary, or that round to below 1e-30 or
// to NaN. Elsewhere the library's sinf and cosf give the same float: over every float angle in
// [-pi, pi], wherever this sine or cosine lay more than 0.065 of a step from a boundary, the
// library's was the same float.
inline __attribute__((always_inline)) __m128 roundWhereSure(__m128d v, int& unsure) {
    const __m128 f = _mm_cvtpd_ps(v);
    const __m128 magnitude = _mm_and_ps(f, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)));
    const __m128i bits = _mm_castps_si128(magnitude);
    const __m128d m = _mm_cvtps_pd(magnitude);
    const __m128d lower = _mm_cvtps_pd(_mm_castsi128_ps(_mm_sub_epi32(bits, _mm_set1_epi32(1))));
    const __m128d upper = _mm_cvtps_pd(_mm_castsi128_ps(_mm_add_epi32(bits, _mm_set1_epi32(1))));
    const __m128d absolute = _mm_andnot_pd(_mm_set1_pd(-0.0), v);
    // Each distance to a boundary against 0.07 of that side's step (the check a quotient would
    // make, within a double's rounding; the library was checked against 0.065 of a step).
    const __m128d half = _mm_set1_pd(0.5), margin = _mm_set1_pd(0.07);
    const __m128d aboveLower = _mm_sub_pd(_mm_sub_pd(absolute, _mm_mul_pd(_mm_add_pd(m, lower), half)),
                                          _mm_mul_pd(margin, _mm_sub_pd(m, lower)));
    const __m128d belowUpper = _mm_sub_pd(_mm_sub_pd(_mm_mul_pd(_mm_add_pd(m, upper), half), absolute),
                                          _mm_mul_pd(margin, _mm_sub_pd(upper, m)));
    const __m128d zero = _mm_setzero_pd();
    const __m128d sure = _mm_and_pd(_mm_cmpgt_pd(aboveLower, zero), _mm_cmpgt_pd(belowUpper, zero));
    const int large = _mm_movemask_ps(_mm_cmpge_ps(magnitude, _mm_set1_ps(1e-30f))) & 3;
    unsure = 3 & ~(_mm_movemask_pd(sure) & large);
    return f;
}

// The points of whole groups of four from the start, computed four at a time; returns how many.
int anglesFourAtATime(const float* xn, const float* yn, const float* radius, int count, float* theta,
                      float* sinPhi, float* cosPhi) {
    int i = 0;
    // Blocks of up to 64 points, each step over the whole block before the next, so that the
    // processor overlaps the long dependency chains of neighbouring groups of four; one bit a point
    // marks what the library computes instead.
    constexpr int kBlock = 64;
    alignas(16) float phi[kBlock];
    while (count - i >= 4) {
        const int n = std::min(kBlock, (count - i) & ~3);
        std::uint64_t thetaByLibrary = 0, phiByLibrary = 0, sineCosineByLibrary = 0;
        for (int j = 0; j < n; j += 4) {
            const __m128 r = _mm_loadu_ps(radius + i + j);
            _mm_storeu_ps(theta + i + j, arcTangentFour(r));
            thetaByLibrary |= static_cast<std::uint64_t>(outsideArcTangentRange(r)) << j;
        }
        for (int j = 0; j < n; j += 4) {
            int refused;
            _mm_store_ps(phi + j,
                         arcTangent2Four(_mm_loadu_ps(xn + i + j), _mm_loadu_ps(yn + i + j), refused));
            phiByLibrary |= static_cast<std::uint64_t>(refused) << j;
        }
        for (int j = 0; j < n; j += 4) {
            const __m128 angle = _mm_load_ps(phi + j);
            __m128d sineLow, cosineLow, sineHigh, cosineHigh;
            sineAndCosineTwo(_mm_cvtps_pd(angle), sineLow, cosineLow);
            sineAndCosineTwo(_mm_cvtps_pd(_mm_movehl_ps(angle, angle)), sineHigh, cosineHigh);
            int unsure[4];
            _mm_storeu_ps(sinPhi + i + j, _mm_movelh_ps(roundWhereSure(sineLow, unsure[0]),
                                                        roundWhereSure(sineHigh, unsure[1])));
            _mm_storeu_ps(cosPhi + i + j, _mm_movelh_ps(roundWhereSure(cosineLow, unsure[2]),
                                                        roundWhereSure(cosineHigh, unsure[3])));
            sineCosineByLibrary |=
                static_cast<std::uint64_t>(unsure[0] | unsure[1] << 2 | unsure[2] | unsure[3] << 2) << j;
        }
        sineCosineByLibrary |= phiByLibrary;
        for (std::uint64_t m = thetaByLibrary; m; m &= m - 1) {
            const int l = i + __builtin_ctzll(m);
            theta[l] = std::atan(radius[l]);
        }
        for (std::uint64_t m = sineCosineByLibrary; m; m &= m - 1) {
            const int j = __builtin_ctzll(m);
            const int l = i + j;
            const float p = phiByLibrary >> j & 1 ? std::atan2(xn[l], yn[l]) : phi[j];
            sinPhi[l] = std::sin(p);
            cosPhi[l] = std::cos(p);
        }
        i += n;
    }
    return i;
}

// The arc tangents follow one version of the C library; a process linked to another whose bits
// differ must get that library's angles, not a mixture. Points over the whole range the tables
// meet, checked once.
bool libraryAgreesWithFourAtATime() {
    constexpr int kProbes = 4096;
    std::vector<float> xn(kProbes), yn(kProbes), radius(kProbes), theta(kProbes), sinPhi(kProbes),
        cosPhi(kProbes);
    for (int k = 0; k < kProbes; ++k) {
        const double r = 1e-4 * std::pow(1.0045, k);
        const double angle = 2.399963229728653 * k;
        xn[k] = static_cast<float>(r * std::cos(angle));
        yn[k] = static_cast<float>(r * std::sin(angle));
        radius[k] = static_cast<float>(r);
    }
    anglesFourAtATime(xn.data(), yn.data(), radius.data(), kProbes, theta.data(), sinPhi.data(),
                      cosPhi.data());
    for (int k = 0; k < kProbes; ++k) {
        float t, s, c;
        anglesByLibrary(xn[k], yn[k], radius[k], t, s, c);
        if (std::memcmp(&t, &theta[k], sizeof t) || std::memcmp(&s, &sinPhi[k], sizeof s) ||
            std::memcmp(&c, &cosPhi[k], sizeof c))
            return false;
    }
    return true;
}
#endif

}  // namespace

void kannalaBrandtAngles(const float* xn, const float* yn, const float* radius, int count, float* theta,
                         float* sinPhi, float* cosPhi) {
    int i = 0;
#if defined(__SSE2__)
    // The margins around rounding boundaries hold when floats round to nearest; under another
    // rounding mode, which a caller may have set, every point goes to the library.
    constexpr unsigned kRoundingControl = 0x6000;
    if ((_mm_getcsr() & kRoundingControl) == 0) {
        static const bool agrees = libraryAgreesWithFourAtATime();
        if (agrees) i = anglesFourAtATime(xn, yn, radius, count, theta, sinPhi, cosPhi);
    }
#endif
    for (; i < count; ++i) anglesByLibrary(xn[i], yn[i], radius[i], theta[i], sinPhi[i], cosPhi[i]);
}

}  // namespace kv
