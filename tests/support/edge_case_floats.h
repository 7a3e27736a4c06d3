#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

namespace kv::test {

inline float floatFromBits(uint32_t b) {
    float v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// Equal bits, or NaN on both sides: where two NaNs meet, the processor keeps one operand's and the
// compiler may swap the operands of a product or a sum, so which NaN comes out is not part of a
// result (optimised and unoptimised builds already differ there).
inline bool sameBitsOrBothNaN(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Floats for bit-exact comparisons: NaNs of both signs with several payloads (signalling ones
// too), infinities, signed zeros, denormals and the extremes, mixed with arbitrary bit patterns
// and ordinary values. `unusualIn64` is how many of 64 draws are not ordinary values, so that one
// run covers both mostly-finite arithmetic and NaN meeting NaN.
class EdgeCaseFloats {
  public:
    explicit EdgeCaseFloats(unsigned seed) : rng_(seed) {}

    float next(int unusualIn64) {
        static constexpr uint32_t kEdgeCases[] = {
            0x7FC00000u, 0xFFC00000u, 0x7FC12345u, 0xFFE54321u, 0x7FA00001u, 0xFF800001u,
            0x7F800000u, 0xFF800000u, 0x00000000u, 0x80000000u, 0x00000001u, 0x807FFFFFu,
            0x00400000u, 0x00800000u, 0x80800000u, 0x7F7FFFFFu, 0xFF7FFFFFu, 0x3F800000u};
        const int pick = static_cast<int>(rng_() % 64);
        if (pick < unusualIn64 / 2)
            return floatFromBits(kEdgeCases[rng_() % (sizeof kEdgeCases / sizeof kEdgeCases[0])]);
        if (pick < unusualIn64) return floatFromBits(static_cast<uint32_t>(rng_()));
        return std::uniform_real_distribution<float>(-4.f, 4.f)(rng_);
    }

  private:
    std::mt19937 rng_;
};

}  // namespace kv::test
