#pragma once

#include <cstdint>
#include <vector>

namespace kv {

// Each bin plus half its neighbours and a quarter of the next ones (weights 0.25, 0.5, 1, 0.5, 0.25,
// not normalised), bins outside the vector left out.
std::vector<float> smoothHistogram(const std::vector<float>& values);

// The strongest bin among 1 .. n - 2 that is not taken and reaches minimum, or -1. Ties go to the
// tied bin with the larger sum over a window that widens by one bin each side until one tie leads;
// ties that last until every window covers the whole histogram give the lowest tied bin.
std::int32_t pickHistogramPeak(const std::vector<float>& values, const std::vector<bool>& taken,
                               float minimum);

}  // namespace kv
