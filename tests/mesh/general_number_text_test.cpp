/*
 * Holds the mesh code's number writers to the exact text that printf gives, with %g for floating
 * point and %lld for integers. Each test first runs a table of chosen edge cases, then large
 * numbers of generated values. The random engines have fixed seeds, and a failure prints the value
 * that caused it.
 */
#include "mesh/general_number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace kv {
namespace {

// The string's extent comes from what the writer returns, not from a terminating zero.
std::string ours(double v) {
    char text[32];
    return std::string(text, writeGeneralNumber(text, v));
}

std::string printfs(double v) {
    char text[64];
    std::snprintf(text, sizeof(text), "%g", v);
    return text;
}

// %g keeps six significant digits, and the table sits on its turning points: 100000 stays plain
// while 1e6 becomes 1e+06, and 999999.5 rounds up into the exponent form. 1234565 and 1234575 are
// exact ties that go to the even digit, 1.23456e+06 and 1.23458e+06.
TEST(GeneralNumberText, MatchesPrintf) {
    const double table[] = {0.1,
                            1,
                            1e-7,
                            123456789,
                            999999.5,
                            999999.4,
                            9999995,
                            0.0001,
                            0.00009999995,
                            100000,
                            1e6,
                            -2.5,
                            -0.0,
                            0.0,
                            1e-300,
                            1e300,
                            0.5,
                            1234565,
                            1234575,
                            0.000123456,
                            3.0e-5,
                            65504,
                            1.0 / 3,
                            2.0 / 3,
                            123456.5,
                            0.99999949,
                            0.9999995,
                            9.5,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::nan("")};
    for (double v : table) EXPECT_EQ(ours(v), printfs(v)) << v;

    // Floats of every magnitude a mesh holds, and the neighbours of the rounding boundaries.
    std::mt19937 random(15);
    // After floor the power of ten runs from -40 to 37. With a mantissa below 10 the value stays
    // under 1e38, so it fits a float, while the low end reaches into the denormals.
    std::uniform_real_distribution<double> exponent(-40, 38);
    std::uniform_real_distribution<double> mantissa(1, 10);
    for (int i = 0; i < 300000; ++i) {
        const float f = static_cast<float>((random() % 2 ? -1 : 1) * mantissa(random) *
                                           std::pow(10.0, std::floor(exponent(random))));
        ASSERT_EQ(ours(f), printfs(f)) << f;
        // Takes the float next to a value of three decimals, on the side of zero. Such a value
        // sits just beside a short decimal, where a wrong rounding changes the digits.
        const float near = std::nextafter(static_cast<float>(std::round(f * 1e3) / 1e3), 0.f);
        ASSERT_EQ(ours(near), printfs(near)) << near;
    }
    // Thousandths from -1000 to 999.999.
    for (int i = 0; i < 100000; ++i) {
        const float f = static_cast<float>(static_cast<int>(random() % 2000000) - 1000000) / 1000.f;
        ASSERT_EQ(ours(f), printfs(f)) << f;
    }

    // Doubles: arbitrary bits (NaNs, denormals and the extremes among them), the 1 - v that
    // texture coordinates are written as, decimal ties at six digits and powers of ten, each with
    // its neighbours.
    std::mt19937_64 bits(16);
    for (int i = 0; i < 200000; ++i) {
        const uint64_t b = bits();
        double d;
        std::memcpy(&d, &b, sizeof d);
        ASSERT_EQ(ours(d), printfs(d)) << d;
        const float f = static_cast<float>(random() % 1000001) / 1000000.f;
        ASSERT_EQ(ours(1.0 - f), printfs(1.0 - f)) << f;
        // Six digits and a half, scaled by 10^-27 to 10^16. With 100000.5 the tie goes to 100000,
        // but the next double above it must give 100001, which is why the neighbours are tested as
        // well.
        const double tie = (static_cast<double>(100000 + bits() % 900000) + 0.5) *
                           std::pow(10.0, static_cast<int>(bits() % 44) - 27);
        const double power = std::pow(10.0, static_cast<int>(bits() % 70) - 35);
        for (double v : {tie, power}) {
            for (double w : {v, std::nextafter(v, 0.0), std::nextafter(v, 1e300), -v})
                ASSERT_EQ(ours(w), printfs(w)) << w;
        }
    }
    // Includes the smallest denormal, the smallest normal and the largest double.
    for (double d : {5e-324, -5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 1e22, 1e23, 1e27, 1e28,
                     1e-17, 1e-18, 99999.95, 0.000999999951, -std::nan("")})
        EXPECT_EQ(ours(d), printfs(d)) << d;
}

// The two lambdas hide the file's helpers of the same names. The longest text, the minimum long
// long, has 20 characters. That minimum is a case of its own because its positive counterpart does
// not fit the type.
TEST(GeneralNumberText, IntegersMatchPrintf) {
    const auto ours = [](long long v) {
        char text[24];
        return std::string(text, writeDecimalInteger(text, v));
    };
    const auto printfs = [](long long v) {
        char text[32];
        std::snprintf(text, sizeof(text), "%lld", v);
        return std::string(text);
    };
    for (long long v : {0LL, 1LL, 9LL, 10LL, 99LL, 100LL, 1000000LL, 9999999LL, 10000000LL, 99999999LL,
                        100000000LL, 2147483647LL, -1LL, -10LL, -2147483648LL, 4294967295LL,
                        std::numeric_limits<long long>::max(), std::numeric_limits<long long>::min()})
        EXPECT_EQ(ours(v), printfs(v)) << v;
    std::mt19937_64 random(17);
    for (int i = 0; i < 300000; ++i) {
        // Shifting by 0 to 63 bits spreads the values over short and long numbers. Unshifted,
        // nearly all would have close to the largest number of digits.
        const long long v =
            static_cast<long long>(random() >> (random() % 64)) * (random() % 4 == 0 ? -1 : 1);
        ASSERT_EQ(ours(v), printfs(v)) << v;
    }
}

}  // namespace
}  // namespace kv
