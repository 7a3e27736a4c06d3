#pragma once

#include <cstdint>
#include <random>

namespace kv {

// The 32-bit Mersenne Twister (MT19937) with its standard seeding and tempering.
class MTRand_int32 {
  public:
    explicit MTRand_int32(std::uint32_t seed) : engine_(seed) {}
    void seed(std::uint32_t value) { engine_.seed(value); }
    std::uint32_t randInt32() { return static_cast<std::uint32_t>(engine_()); }

  private:
    std::mt19937 engine_;
};

// Adds draws in [0, 1): the 32-bit output times 2^-32.
class MTRand : public MTRand_int32 {
  public:
    explicit MTRand(std::uint32_t seed) : MTRand_int32(seed) {}
    double randReal() { return static_cast<double>(randInt32()) * 2.3283064365386963e-10; }
};

}  // namespace kv
