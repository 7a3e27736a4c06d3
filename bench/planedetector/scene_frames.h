#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "../../tests/support/rendered_room.h"
#include "planedetector/primitives/camera_geometry.h"

// Frames of the rendered room path for the detector benchmarks, and the OpenCV warp of a patch
// that the modes' own warps are compared with.
namespace kv::bench {

inline const test::PinholeCamera& sceneCamera() {
    static const test::PinholeCamera camera;
    return camera;
}

struct SceneFrame {
    GrayCameraImage image;
    Affine3x4 pose;
};

inline const std::vector<SceneFrame>& sceneFrames(int count) {
    static std::vector<SceneFrame> frames;
    if (static_cast<int>(frames.size()) >= count) return frames;
    test::RoomOptions options;
    const test::RenderedRoom room(options);
    for (int k = static_cast<int>(frames.size()); k < count; ++k) {
        const Affine3x4 pose = test::roomPathPose(k);
        frames.push_back({test::toCameraImage(room.render(sceneCamera(), pose, 100 + k), sceneCamera(),
                                              test::roomFrameTime(k), false),
                          pose});
    }
    return frames;
}

inline cv::Mat asMat(const GrayCameraImage& image) {
    return cv::Mat(image.height, image.width, CV_8U, const_cast<std::uint8_t*>(image.row(0)),
                   static_cast<std::size_t>(image.stride));
}

// The size x size patch whose pixel (j, i) is the source read at h (x0 + j + 0.5, y0 + i + 0.5), our
// pixel centres being OpenCV's plus 0.5.
inline cv::Mat warpPatch(const GrayCameraImage& source, const Matrix3f& h, float x0, float y0, int size) {
    const cv::Matx33d m(h[0], h[3], h[6], h[1], h[4], h[7], h[2], h[5], h[8]);
    const cv::Matx33d in(1, 0, x0 + 0.5, 0, 1, y0 + 0.5, 0, 0, 1);
    const cv::Matx33d out(1, 0, -0.5, 0, 1, -0.5, 0, 0, 1);
    cv::Mat warped;
    cv::warpPerspective(asMat(source), warped, cv::Mat(out * m * in), cv::Size(size, size),
                        cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
    return warped;
}

inline void expectNear(double ours, double reference, double tolerance, const char* what) {
    if (!(std::fabs(ours - reference) <= tolerance)) {
        std::fprintf(stderr, "%s: ours %.6f, reference %.6f\n", what, ours, reference);
        std::abort();
    }
}

}  // namespace kv::bench
