#pragma once

#include <array>
#include <cstddef>

#include "core/math/rigid_transform.h"
#include "planedetector/primitives/frame_data.h"
#include "planes/plane_record.h"

// Camera geometry of the detector. World y points down; poses are camera to world.
namespace kv {

using Pixel2f = std::array<float, 2>;
using Matrix3f = std::array<float, 9>;  // column-major

// Any of k1, k2, k3, p1, p2 non-zero or NaN.
bool hasDistortion(const VL::Intrinsics& intrinsics);

// The world direction (not normalised) of the ray through the pixel position (u, v), taken as given
// (pixel centres are at integer + 0.5): undistorted when the camera has distortion, through the
// intrinsics, then turned by the orthonormalised rotation of the pose.
Point3f pixelRayDirection(const GrayCameraImage& image, const Affine3x4& pose, float u, float v);

// Where the ray through (u, v) meets the horizontal plane y = h; callers pass rays that point down.
Point3f intersectPixelRayWithHeight(const FrameData& frame, float u, float v, float height);
Point3f intersectPixelRayWithHeight(const GrayCameraImage& image, const Affine3x4& pose, float u, float v,
                                    float height);

// Bilinear grey value at (x, y), pixel centres at integer + 0.5. No bounds test: callers keep (x, y)
// within [0.5, width - 1] x [0.5, height - 1]. Inline: the modes call it for every patch pixel.
inline float sampleGrayBilinear(const GrayCameraImage& image, float x, float y) {
    const float xs = x - 0.5f;
    const float ys = y - 0.5f;
    const int i = static_cast<int>(xs);
    const int j = static_cast<int>(ys);
    const float a = xs - static_cast<float>(i);
    const float b = ys - static_cast<float>(j);
    const std::uint8_t* top = image.row(j) + i;
    const std::uint8_t* bottom = image.row(j + 1) + i;
    return (1.0f - b) * (1.0f - a) * top[0] + (1.0f - b) * a * top[1] + b * (1.0f - a) * bottom[0] +
           b * a * bottom[1];
}
// The same for count positions (xs[k], ys[k]) into out[k], to the bit, several at a time.
void sampleGrayBilinear(const GrayCameraImage& image, const float* xs, const float* ys, std::size_t count,
                        float* out);

// The pixel of a camera-space point; with distort through the camera's lens distortion.
Pixel2f projectWithDistortion(const Point3f& point, const GrayCameraImage& image, bool distort);

// The homography from view A's pixels to view B's for points on the plane n . X + d = 0 given in
// view A's camera coordinates.
Matrix3f planeInducedHomography(const Affine3x4& poseA, const Affine3x4& poseB, const GrayCameraImage& imageA,
                                const GrayCameraImage& imageB, const Point3f& normal, float d);

// The homography of the world plane y = h from the second frame's pixels to the first frame's.
Matrix3f pairHomographyAtHeight(const FrameData& first, const FrameData& second, float height);

}  // namespace kv
