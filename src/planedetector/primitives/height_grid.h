#pragma once

#include <cstdint>
#include <vector>

namespace kv {

// The heights a mode searches, in bins of one step from min; fixed at the mode's first frame.
struct HeightGrid {
    float min = 0.0f;
    float max = 0.0f;
    float step = 0.0f;
    std::vector<float> bins;

    HeightGrid() = default;
    // ceil((max - min) / step) bins, all 0, in single precision; none when that is not a
    // positive number that fits an int.
    HeightGrid(float minHeight, float maxHeight, float stepSize);
    // The grid around a camera at world height cameraY.
    static HeightGrid aroundCamera(float cameraY, float rangeMin, float rangeMax, float binSize);

    int count() const { return static_cast<int>(bins.size()); }
    // (h - min) / step truncated toward zero; -1 when that is not a number within the int range.
    // Callers check the range: a height slightly below min truncates to bin 0.
    int binOf(float height) const;
    float centreOf(int bin) const { return (static_cast<float>(bin) + 0.5f) * step + min; }
};

}  // namespace kv
