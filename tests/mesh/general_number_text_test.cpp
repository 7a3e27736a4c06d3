#include "mesh/general_number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace kv {
namespace {

std::string ours(double v) {
    char text[32];
    return std::string(text, writeGeneralNumber(text, v));
}

std::string printfs(double v) {
    char text[64];
    std::snprintf(text, sizeof(text), "%g", v);
    return text;
}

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
    std::uniform_real_distribution<double> exponent(-40, 38);
    std::uniform_real_distribution<double> mantissa(1, 10);
    for (int i = 0; i < 300000; ++i) {
        const float f = static_cast<float>((random() % 2 ? -1 : 1) * mantissa(random) *
                                           std::pow(10.0, std::floor(exponent(random))));
        ASSERT_EQ(ours(f), printfs(f)) << f;
        const float near = std::nextafter(static_cast<float>(std::round(f * 1e3) / 1e3), 0.f);
        ASSERT_EQ(ours(near), printfs(near)) << near;
    }
    for (int i = 0; i < 100000; ++i) {
        const float f = static_cast<float>(static_cast<int>(random() % 2000000) - 1000000) / 1000.f;
        ASSERT_EQ(ours(f), printfs(f)) << f;
    }
}

}  // namespace
}  // namespace kv
