#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace norvik {
namespace testing {

// A plane of the scene seen from the rectified left camera: its disparity in pixels is
// a x + b y + c at left pixel (x, y), and it covers the left pixels where region is non-zero.
struct ScenePlane {
    double a = 0, b = 0, c = 0;
    cv::Rect region;      // in the left view
    std::string texture;  // a sample image of opencv-doc, or "" for a flat grey patch
    cv::Point textureOffset;
};

// A rectified stereo pair rendered from planes: each plane's texture is warped into both views by
// the homographies its disparity implies, nearer planes drawn over farther ones, so the left
// disparity is known exactly wherever the left view sees a plane.
struct RenderedStereoPair {
    cv::Mat left;  // 8-bit grey
    cv::Mat right;
    cv::Mat disparity;  // 32-bit float, the true left disparity in pixels; 0 where nothing is seen
};

// Folder of OpenCV's sample images.
std::string sampleImagePath(const std::string& name);

// Renders the planes at width x height with Gaussian noise of the given deviation (grey levels,
// a fixed seed) and the right view's gain and offset.
RenderedStereoPair renderStereoPair(int width, int height, std::vector<ScenePlane> planes,
                                    double noiseSigma = 1.5, double rightGain = 0.94,
                                    double rightOffset = 4.0);

struct NamedScene {
    std::string name;
    std::vector<ScenePlane> planes;
};

// Fronto-parallel and slanted textured planes, a step edge, a thin object before a wall and a
// textureless patch, laid out for width x height.
std::vector<NamedScene> standardScenes(int width, int height);

}  // namespace testing
}  // namespace norvik
