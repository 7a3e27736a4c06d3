#pragma once

#include <array>
#include <cstdint>

namespace kv {

using LabelColour = std::array<std::uint8_t, 3>;

// One colour per label value, the bits of the label spread over the three bytes from the top bit
// down: 0 black, 1 (128, 0, 0), 2 (0, 128, 0), 255 (224, 224, 192). Built once, then read-only.
const std::array<LabelColour, 256>& labelPalette();

}  // namespace kv
