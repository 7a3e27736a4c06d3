#include "mesh/general_number_text.h"

#include <charconv>
#include <cmath>

namespace kv {

namespace {

// Exactly representable in a double, so scaling by them rounds once.
constexpr double kPowersOfTen[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                     1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

char* slowPath(char* out, double v) {
    return std::to_chars(out, out + 32, v, std::chars_format::general, 6).ptr;
}

// a scaled so that its first significant digit sits at the 10^5 place, if the scale is exact.
bool scaled(double a, int e, double& x) {
    const int k = 5 - e;
    if (k > 22 || k < -22) return false;
    x = k >= 0 ? a * kPowersOfTen[k] : a / kPowersOfTen[-k];
    return true;
}

}  // namespace

char* writeGeneralNumber(char* out, double v) {
    if (!std::isfinite(v) || v == 0.0) return slowPath(out, v);
    const bool negative = v < 0;
    const double a = negative ? -v : v;
    // floor(log10(a)) from the binary exponent, off by at most one and corrected below.
    int e = (std::ilogb(a) * 78913) >> 18;
    double x;
    if (!scaled(a, e, x)) return slowPath(out, v);
    if (x < 100000.0) {
        --e;
        if (!scaled(a, e, x)) return slowPath(out, v);
    } else if (x >= 1000000.0) {
        ++e;
        if (!scaled(a, e, x)) return slowPath(out, v);
    }
    const double whole = std::floor(x);
    const double fraction = x - whole;
    // The scaled value carries a relative error of one rounding; close to a tie the exact decimal
    // expansion decides.
    if (std::fabs(fraction - 0.5) < 1e-6 || whole < 100000.0 || whole > 999999.0) return slowPath(out, v);
    long long n = static_cast<long long>(whole) + (fraction > 0.5 ? 1 : 0);
    if (n == 1000000) {
        n = 100000;
        ++e;
    }
    char digits[6];
    for (int i = 5; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + n % 10);
        n /= 10;
    }
    int significant = 6;
    while (significant > 1 && digits[significant - 1] == '0') --significant;

    if (negative) *out++ = '-';
    if (e < -4 || e >= 6) {
        *out++ = digits[0];
        if (significant > 1) {
            *out++ = '.';
            for (int i = 1; i < significant; ++i) *out++ = digits[i];
        }
        *out++ = 'e';
        *out++ = e < 0 ? '-' : '+';
        const int magnitude = e < 0 ? -e : e;
        *out++ = static_cast<char>('0' + magnitude / 10);
        *out++ = static_cast<char>('0' + magnitude % 10);
    } else if (e >= 0) {
        for (int i = 0; i <= e; ++i) *out++ = digits[i];
        if (significant > e + 1) {
            *out++ = '.';
            for (int i = e + 1; i < significant; ++i) *out++ = digits[i];
        }
    } else {
        *out++ = '0';
        *out++ = '.';
        for (int i = -1; i > e; --i) *out++ = '0';
        for (int i = 0; i < significant; ++i) *out++ = digits[i];
    }
    return out;
}

}  // namespace kv
