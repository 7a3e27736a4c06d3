/*
 * Divides a height range into equal bins and finds the bin of a height. Both directions compute in
 * float and pass the same range test before converting, because converting an out-of-range float
 * to int is undefined.
 */
#include "planedetector/primitives/height_grid.h"

#include <cmath>

namespace kv {

namespace {

// 2^31 is exact in float; values within (-2^31, 2^31) truncate to an int.
constexpr float kIntLimit = 2147483648.0f;

bool fitsInt(float value) {
    return value > -kIntLimit && value < kIntLimit;
}

}  // namespace

HeightGrid::HeightGrid(float minHeight, float maxHeight, float stepSize)
    : min(minHeight), max(maxHeight), step(stepSize) {
    // A span of 1.0 with step 0.3 gives 4 bins, the last reaching past max.
    const float count = std::ceil((maxHeight - minHeight) / stepSize);
    if (fitsInt(count) && count > 0.0f) bins.assign(static_cast<size_t>(static_cast<int>(count)), 0.0f);
}

HeightGrid HeightGrid::aroundCamera(float cameraY, float rangeMin, float rangeMax, float binSize) {
    return HeightGrid(cameraY + rangeMin, cameraY + rangeMax, binSize);
}

int HeightGrid::binOf(float height) const {
    const float bin = (height - min) / step;
    return fitsInt(bin) ? static_cast<int>(bin) : -1;
}

}  // namespace kv
