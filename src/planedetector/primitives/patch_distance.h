#pragma once

#include <vector>

// Distances between two patches of grey values; a's length counts, b holds at least as many.
// Sums run in float from the first element up.
namespace kv {

float patchDistanceL1(const std::vector<float>& a, const std::vector<float>& b);
float patchDistanceMeanRemovedL1(const std::vector<float>& a, const std::vector<float>& b);
// 1 - cosine of the angle between the patches; NaN when either is (nearly) zero.
float patchDistanceCosine(const std::vector<float>& a, const std::vector<float>& b);
// 1 - correlation coefficient; NaN when either patch is (nearly) flat.
float patchDistancePearson(const std::vector<float>& a, const std::vector<float>& b);

using PatchDistance = float (*)(const std::vector<float>&, const std::vector<float>&);

// The distance a patch-comparison setting selects: 0 L1, 1 mean-removed L1, 2 cosine, 3 Pearson,
// each only up to highestKnown; null otherwise.
PatchDistance patchDistanceFor(int comparison, int highestKnown);

}  // namespace kv
