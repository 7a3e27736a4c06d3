#pragma once

#include <array>
#include <cstdint>

#include "planedetector/primitives/overlay_drawing.h"

namespace kv {

// A colour told apart by its number: (3989 k, 5939 k, 7919 k) mod 256.
Colour3 numberColour(std::int64_t k);

// value on a ramp from low to high: white, red, yellow, green, cyan, blue, towards black. NaN and
// values before low are white, values beyond high the ramp's end.
Colour3 colourRamp(float value, float low, float high);

}  // namespace kv
