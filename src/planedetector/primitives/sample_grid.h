#pragma once

#include <array>
#include <vector>

namespace kv {

// The fixed sample positions around (cx, cy) for 25, 16, 9 or 1 samples, row by row from the top
// and left to right within a row, as (x, y); no samples for any other count.
std::vector<std::array<double, 2>> fixedSampleGrid(int count, double cx, double cy);

}  // namespace kv
