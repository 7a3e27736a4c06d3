#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "planedetector/primitives/camera_geometry.h"
#include "sensor/frames/color_frame_data.h"

// What the height-sweeping modes share: the plane-induced warp between a frame pair, the bin of a
// height, the clear local minima of a cost curve and the bar pictures of their histograms.
namespace kv {

// The homography of the world plane y = h from the second frame's pixels to the first frame's;
// the frames are any records with a camera-to-world pose and its image.
template <class First, class Second>
Matrix3f homographyAtHeight(const First& first, const Second& second, float height) {
    const float* r = second.pose.rotation();
    // Minus the rotation's second row: the world's up direction seen from the second camera.
    const Point3f normal = {-r[1], -r[4], -r[7]};
    const float d = height - second.pose.translation()[1];
    return planeInducedHomography(second.pose, first.pose, second.image, first.image, normal, d);
}

inline Pixel2f mapThroughHomography(const Matrix3f& h, float x, float y) {
    const float qx = h[0] * x + h[3] * y + h[6];
    const float qy = h[1] * x + h[4] * y + h[7];
    const float qz = h[2] * x + h[5] * y + h[8];
    return {qx / qz, qy / qz};
}

// Whether sampleGrayBilinear may read the image at q; false for NaN.
inline bool insideForBilinear(const GrayCameraImage& image, const Pixel2f& q) {
    return q[0] >= 0.5f && q[0] <= static_cast<float>(image.width - 1) && q[1] >= 0.5f &&
           q[1] <= static_cast<float>(image.height - 1);
}

// Reads the image bilinearly at the count positions mapped through h, into out; false, reading
// nothing, when a mapped corner of the patch leaves the image or the corners straddle the line that
// h sends to infinity (every position must lie within the corners' square).
bool warpPatchValues(const GrayCameraImage& image, const Matrix3f& h, const std::array<float, 2>* positions,
                     std::size_t count, const std::array<Pixel2f, 4>& corners, float* out);

// (h - min) / step truncated toward zero; INT_MIN when that is no number within the int range, so
// that every range test of the caller fails.
inline int binNumber(float height, float min, float step) {
    const float q = (height - min) / step;
    if (!(q > -2147483648.0f && q < 2147483648.0f)) return std::numeric_limits<int>::min();
    return static_cast<int>(q);
}

// Whether entry l of the costs is a clear local minimum: not NaN, three entries from either end,
// within 1.5 times and within a of the least cost, not descending for three entries on either side
// (NaN neighbours pass), and at most 0.9 times and b below the largest of its six neighbours.
bool isClearLocalMinimum(const std::vector<float>& costs, std::size_t l, float least, float a, float b);

// Up to count peaks of the histogram smoothed by (0.25, 0.5, 1, 0.5, 0.25): the largest strict local
// maximum among bins 1 .. n - 2 (the lowest bin on ties) while it reaches minimum, each picked bin
// then closed to itself and its neighbours. Bin number to the bin's centre height.
std::map<std::int32_t, float> pickSmoothedLocalPeaks(const std::vector<float>& bins, std::int32_t count,
                                                     float minimum, float min, float step);

// A picture of one row per bin: a grey bar of value / fullScale of 400 pixels (a full bar at or
// beyond fullScale and for NaN), the rows of peaks recoloured up to their bar's end.
std::shared_ptr<RgbaCameraImage> histogramBarImage(const std::vector<float>& values,
                                                   const std::vector<std::int32_t>& peaks, float fullScale);

}  // namespace kv
