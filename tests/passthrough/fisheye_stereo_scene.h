#pragma once

#include <opencv2/core.hpp>

#include "VL/Extrinsics.h"
#include "VL/Intrinsics.h"
#include "VL/KBIntrinsics.h"
#include "VL/MultiCameraColorFrame.h"

namespace norvik {
namespace testing {

// Two distorted fisheye cameras, the second 64 mm to the right and turned a little, looking at a
// colour-textured plane fronto-parallel to camera 0 at kPlaneDepth. Every raw pixel shows the
// texture where its ray (from cv::fisheye::undistortPoints) meets the plane, so the rectified
// views are known independently of the library's own warps.
struct FisheyeStereoScene {
    static constexpr double kPlaneDepth = 1.2;
    static constexpr float kBaseline = 0.064f;

    int width = 0;
    int height = 0;
    VL::KBIntrinsics fisheyes[2];
    VL::Extrinsics extrinsics[2];
    // Valid pinhole cameras (the fisheye focal lengths times 0.8), so that frames count as valid.
    VL::Intrinsics pinholes[2];
    cv::Mat raw[2];  // 8-bit RGBA, width x height

    FisheyeStereoScene(int width, int height);

    cv::Mat cameraMatrix(int camera) const;  // 3 x 3 double
    cv::Mat distortion(int camera) const;    // k1 .. k4
    // The raw images side by side, camera 0 on the left.
    cv::Mat sideBySide() const;
    // Both cameras as a multi-camera frame with fisheye intrinsics.
    VL::MultiCameraColorFrame frame() const;
};

// The library's pixel (c, r) covers [c, c + 1) x [r, r + 1), OpenCV's is centred on (c, r): the
// same camera has its principal point half a pixel further in OpenCV's terms.
cv::Mat openCvCameraMatrix(double fx, double fy, double cx, double cy);

// (77 R + 150 G + 29 B) >> 8 of an RGBA image.
cv::Mat lumaOf(const cv::Mat& rgba);

// The camera's raw image remapped by OpenCV's fisheye model into the rectified pinhole camera
// `rectified` (3 x 3, OpenCV's form), rotated by rectifiedFromRaw (3 x 3).
cv::Mat rectifyWithOpenCv(const cv::Mat& image, const FisheyeStereoScene& scene, int camera,
                          const cv::Mat& rectifiedFromRaw, const cv::Mat& rectified);

// The largest absolute difference of two 8-bit images inside the central part that leaves
// margin (a fraction of each side) out.
int largestInnerDifference(const cv::Mat& a, const cv::Mat& b, double margin);

}  // namespace testing
}  // namespace norvik
