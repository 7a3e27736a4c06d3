#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the digit words of the number texts are laid out for a little-endian processor"
#endif

namespace kv {

// Writes v as printf's "%g" does (six significant digits, fixed or exponent form, no trailing zeros)
// and returns the end of the text, without a terminator. out must hold 32 characters, and the
// bytes up to 16 past the start may be overwritten. Mesh files write millions of numbers, so the
// common magnitudes take a fast path, inline; values it could round differently (near ties,
// extreme exponents, non-finite numbers) go through std::to_chars.
inline char* writeGeneralNumber(char* out, double v);

// Writes v in plain decimal, as printf's "%lld", and returns the end of the text, without a
// terminator. out must hold 24 characters, of which the first 8 may be overwritten.
inline char* writeDecimalInteger(char* out, long long v);

namespace number_text {

// Exactly representable in a double, so scaling by them rounds once.
inline constexpr double kPowersOfTen[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

char* generalNumberByLibrary(char* out, double v);
char* integerByLibrary(char* out, long long v);

inline uint64_t pair(uint32_t n) {
    uint16_t p;
    std::memcpy(&p, kDigitPairs + 2 * n, 2);
    return p;
}

inline void store(char* out, uint64_t word) {
    std::memcpy(out, &word, 8);
}

}  // namespace number_text

// The text is assembled in eight-byte words, most significant digit in the lowest byte, and
// stored whole, its length computed rather than found by loops over the digits: the lengths vary
// from number to number, and branching on them costs more than the digits themselves.
inline char* writeGeneralNumber(char* out, double v) {
    using namespace number_text;
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const int biased = static_cast<int>(bits >> 52) & 0x7ff;
    const bool negative = (bits >> 63) != 0;
    if (biased == 0 || biased == 0x7ff) {
        if ((bits << 1) != 0) return generalNumberByLibrary(out, v);  // subnormal, infinite or NaN
        *out = '-';
        out += negative;
        *out = '0';
        return out + 1;
    }
    const double a = std::fabs(v);
    // floor(log10(a)) from the binary exponent, off by at most one and corrected below. The
    // scale by 10^(5 - e) is exact when it is a multiplication or a division by at most 10^22.
    int e = ((biased - 1023) * 78913) >> 18;
    if (e < -17 || e > 27) return generalNumberByLibrary(out, v);
    const int k = 5 - e;
    double x = k >= 0 ? a * kPowersOfTen[k] : a / kPowersOfTen[-k];
    if (x >= 1000000.0) {
        if (k <= -22) return generalNumberByLibrary(out, v);
        ++e;
        x = k >= 1 ? a * kPowersOfTen[k - 1] : a / kPowersOfTen[1 - k];
    } else if (x < 100000.0) {
        --e;
        if (k >= 22) return generalNumberByLibrary(out, v);
        x = k >= -1 ? a * kPowersOfTen[k + 1] : a / kPowersOfTen[-1 - k];
    }
    if (!(x >= 100000.0 && x < 1000000.0)) return generalNumberByLibrary(out, v);
    const auto whole = static_cast<uint32_t>(x);
    const double fraction = x - static_cast<double>(whole);
    // The scaled value carries a relative error of one rounding; close to a tie the exact decimal
    // expansion decides.
    if (std::fabs(fraction - 0.5) < 1e-6) return generalNumberByLibrary(out, v);
    uint32_t n = whole + (fraction > 0.5 ? 1u : 0u);
    if (n == 1000000) {
        n = 100000;
        ++e;
    }
    const uint32_t high = n / 10000, rest = n % 10000;
    const uint64_t digits = pair(high) | pair(rest / 100) << 16 | pair(rest % 100) << 32;
    // Digits up to the last one that is not zero; the first never is.
    const int significant = (71 - __builtin_clzll(digits - 0x0000303030303030ull)) / 8;

    *out = '-';
    out += negative;
    if (e >= 0 && e < 6) {
        const int integerDigits = e + 1;
        const int shift = 8 * integerDigits;
        const uint64_t integerPart = digits & ((uint64_t{1} << shift) - 1);
        store(out, integerPart | uint64_t{'.'} << shift | (digits >> shift) << (shift + 8));
        return out + (significant > integerDigits ? significant + 1 : integerDigits);
    }
    if (e < 0 && e >= -4) {
        store(out, 0x3030303030302e30ull);  // "0.000000"
        store(out + 1 - e, digits);
        return out + 1 - e + significant;
    }
    store(out, (digits & 0xff) | uint64_t{'.'} << 8 | (digits >> 8) << 16);
    out += significant > 1 ? significant + 1 : 1;
    const int magnitude = e < 0 ? -e : e;
    out[0] = 'e';
    out[1] = e < 0 ? '-' : '+';
    std::memcpy(out + 2, kDigitPairs + 2 * magnitude, 2);
    return out + 4;
}

inline char* writeDecimalInteger(char* out, long long v) {
    using namespace number_text;
    if (v < 0 || v >= 100000000) return integerByLibrary(out, v);
    const auto n = static_cast<uint32_t>(v);
    const uint32_t high = n / 10000, low = n % 10000;
    const uint64_t digits =
        pair(high / 100) | pair(high % 100) << 16 | pair(low / 100) << 32 | pair(low % 100) << 48;
    // Leading zeros dropped, the last digit kept even when it is one.
    const int leading = __builtin_ctzll((digits - 0x3030303030303030ull) | uint64_t{1} << 56) / 8;
    store(out, digits >> (8 * leading));
    return out + 8 - leading;
}

}  // namespace kv
