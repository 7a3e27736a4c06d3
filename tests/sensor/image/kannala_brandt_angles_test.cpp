#include "sensor/image/kannala_brandt_angles.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

std::uint32_t bitsOf(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

float floatOf(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// Every angle against the library's own single-precision calls, to the bit.
void expectLibraryBits(const std::vector<float>& xn, const std::vector<float>& yn,
                       const std::vector<float>& radius) {
    const int n = static_cast<int>(xn.size());
    std::vector<float> theta(n), sine(n), cosine(n);
    kv::kannalaBrandtAngles(xn.data(), yn.data(), radius.data(), n, theta.data(), sine.data(), cosine.data());
    int reported = 0;
    for (int i = 0; i < n && reported < 10; ++i) {
        const float phi = std::atan2(xn[i], yn[i]);
        const float t = std::atan(radius[i]), s = std::sin(phi), c = std::cos(phi);
        if (bitsOf(theta[i]) != bitsOf(t) || bitsOf(sine[i]) != bitsOf(s) || bitsOf(cosine[i]) != bitsOf(c)) {
            ++reported;
            ADD_FAILURE() << std::hexfloat << "point " << i << ": xn " << xn[i] << " yn " << yn[i]
                          << " radius " << radius[i] << ": theta " << theta[i] << " vs " << t << ", sine "
                          << sine[i] << " vs " << s << ", cosine " << cosine[i] << " vs " << c;
        }
    }
}

// Points over a wide field of view, as the table builder makes them (radius from the same
// coordinates).
void wideFieldOfView(unsigned seed, int count, std::vector<float>& xn, std::vector<float>& yn,
                     std::vector<float>& radius) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> coordinate(-3.5f, 3.5f);
    for (int i = 0; i < count; ++i) {
        const float x = coordinate(random), y = coordinate(random);
        xn.push_back(x);
        yn.push_back(y);
        radius.push_back(std::sqrt(y * y + x * x));
    }
}

// In a count that leaves a tail after the groups of four and spans several blocks.
TEST(KannalaBrandtAngles, MatchTheLibraryOverAWideFieldOfView) {
    std::vector<float> xn, yn, radius;
    wideFieldOfView(36, 400003, xn, yn, radius);
    expectLibraryBits(xn, yn, radius);
}

// A caller may have set another rounding mode; the library's functions round in it, and so must
// every angle here.
TEST(KannalaBrandtAngles, MatchTheLibraryInEveryRoundingMode) {
    std::vector<float> xn, yn, radius;
    wideFieldOfView(5, 20003, xn, yn, radius);
    for (const int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(std::fesetround(mode), 0);
        expectLibraryBits(xn, yn, radius);
        std::fesetround(FE_TONEAREST);
    }
}

// Inputs the library answers on its own paths: signed zeros, infinities, NaN, x = 1, denormals,
// magnitudes far apart, radii below 2^-29 and from 2^25, negative radii; and arbitrary bit
// patterns.
TEST(KannalaBrandtAngles, MatchTheLibraryOnEdgeInputs) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float special[] = {0.f,     -0.f,    1.f,    -1.f,   inf,   -inf,       nan,        -nan,
                             1e-45f,  -1e-45f, 1e-38f, 1e-30f, 3e-9f, 1.8e-9f,    0.4375f,    0.6875f,
                             1.1875f, 2.4375f, 3e7f,   -3e7f,  1e20f, -1e20f,     3.4e38f,    0.5f,
                             1.5f,    0.25f,   7.f,    1e-7f,  -2.f,  1.0000001f, 0.99999994f};
    std::vector<float> xn, yn, radius;
    for (float x : special) {
        for (float y : special) {
            for (float r : {x, y, std::fabs(x)}) {
                xn.push_back(x);
                yn.push_back(y);
                radius.push_back(r);
            }
        }
    }
    std::mt19937 random(7);
    std::uniform_int_distribution<std::uint32_t> anyBits;
    for (int i = 0; i < 100000; ++i) {
        xn.push_back(floatOf(anyBits(random)));
        yn.push_back(floatOf(anyBits(random)));
        radius.push_back(floatOf(anyBits(random)));
    }
    expectLibraryBits(xn, yn, radius);
}

// Angles next to each quadrant boundary and to the ends of the range, where the reduction by
// multiples of pi/2 matters most.
TEST(KannalaBrandtAngles, MatchTheLibraryNearQuadrantBoundaries) {
    std::vector<float> xn, yn, radius;
    for (double turn : {0.0, 0.5, 1.0, 1.5, 2.0, -0.5, -1.0, -1.5, -2.0}) {
        const double angle = turn * 3.14159265358979323846 / 2;
        for (int step = -2000; step <= 2000; ++step) {
            const double a = angle + step * 1e-7;
            xn.push_back(static_cast<float>(std::sin(a)));
            yn.push_back(static_cast<float>(std::cos(a)));
            radius.push_back(static_cast<float>(std::fabs(a)));
        }
    }
    expectLibraryBits(xn, yn, radius);
}

}  // namespace
