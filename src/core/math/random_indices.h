#pragma once

#include <cstdint>
#include <set>

namespace kv {

// Fills `indices` with `count` distinct values in [0, n) drawn from the linear congruential
// generator whose state the caller holds, so successive calls continue one sequence. Values
// never exceed 32767. Throws std::invalid_argument when count > 0 and count can never be met
// (count > n or count > 32768).
void sampleDistinctRandomIndices(uint32_t& state, std::set<int32_t>& indices, int count, int n);

}  // namespace kv
