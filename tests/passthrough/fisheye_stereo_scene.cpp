/*
 * Builds a synthetic stereo pair whose correct rectification is known, along with helpers to
 * compare images against it. The constructor sets up both cameras, then casts a ray through every
 * raw pixel and colours it from a formula where the ray meets a flat plane. The camera matrix and
 * distortion used for those rays are also what rectifyWithOpenCv uses, so the rendered images and
 * the reference share one camera model. The remaining functions package the images as a frame,
 * reduce them to luma and measure differences.
 */
#include "fisheye_stereo_scene.h"

#include <cmath>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "VL/WhiteBalanceGains.h"

namespace norvik {
namespace testing {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kK[4] = {0.03f, -0.012f, 0.004f, -0.001f};
// Camera 1's turn about y, then x (radians).
constexpr double kYaw = 0.03, kPitch = -0.015;

// Each channel stays within 128 ± 80, that is 48 to 208, so the byte never clips. The channels
// vary along x, along y and diagonally with different periods, which gives matching something to
// hold on to in both directions.
cv::Vec4b textureAt(double x, double y) {
    auto channel = [](double v) { return static_cast<unsigned char>(std::lround(128 + 80 * v)); };
    return {channel(std::sin(2 * kPi * x / 0.31)), channel(std::cos(2 * kPi * y / 0.27)),
            channel(std::sin(2 * kPi * (x + y) / 0.43)), 255};
}

// Turns a ray from the camera's own axes into those of camera 0. The same matrix feeds the
// extrinsics and the rendering, so the two cannot disagree.
cv::Matx33d cameraRotation(int camera) {
    if (camera == 0) return cv::Matx33d::eye();
    const cv::Matx33d ry(std::cos(kYaw), 0, std::sin(kYaw), 0, 1, 0, -std::sin(kYaw), 0, std::cos(kYaw));
    const cv::Matx33d rx(1, 0, 0, 0, std::cos(kPitch), -std::sin(kPitch), 0, std::sin(kPitch),
                         std::cos(kPitch));
    return ry * rx;
}

}  // namespace

FisheyeStereoScene::FisheyeStereoScene(int w, int h) : width(w), height(h) {
    const float focal = 0.4f * static_cast<float>(w);
    for (int i = 0; i < 2; ++i) {
        // The principal points are off centre, and differently for each camera, so code that
        // assumes the image centre or mixes up the cameras gives a visible error. At width 640
        // they lie at 319 and 321.5.
        const float cx = w / 2.0f + (i ? 1.5f : -1.0f), cy = h / 2.0f + (i ? -0.5f : 0.75f);
        fisheyes[i].setKBIntrinsics(focal, focal * 1.01f, cx, cy, kK[0], kK[1], kK[2], kK[3], w, h);
        pinholes[i] = VL::Intrinsics(w, h, focal * 0.8f, focal * 0.8f, cx, cy, 0, 0, 0, 0, 0);
        // The rotation as a quaternion (x, y, z, w) from its matrix.
        const cv::Matx33d r = cameraRotation(i);
        // This form divides by qw, so it needs a rotation well short of half a turn, which holds
        // for these small angles. For the identity the trace is 3, giving qw = sqrt(4) / 2 = 1 and
        // zeros for the rest.
        const double qw = std::sqrt(1.0 + r(0, 0) + r(1, 1) + r(2, 2)) / 2;
        extrinsics[i].setExtrinsics(i * kBaseline, 0, 0, static_cast<float>((r(2, 1) - r(1, 2)) / (4 * qw)),
                                    static_cast<float>((r(0, 2) - r(2, 0)) / (4 * qw)),
                                    static_cast<float>((r(1, 0) - r(0, 1)) / (4 * qw)),
                                    static_cast<float>(qw));

        // Stored row by row, the order the index y * w + x relies on below.
        std::vector<cv::Point2d> pixels;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) pixels.emplace_back(x, y);
        std::vector<cv::Point2d> rays;
        // Gives each ray as x and y at depth 1. It reads the intrinsics through cameraMatrix and
        // distortion, so the fisheye must already be set above.
        cv::fisheye::undistortPoints(pixels, rays, cameraMatrix(i), distortion(i));
        raw[i] = cv::Mat(h, w, CV_8UC4);
        const cv::Matx33d rotation = cameraRotation(i);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const cv::Point2d& p = rays[static_cast<size_t>(y) * w + x];
                const cv::Vec3d d = rotation * cv::Vec3d(p.x, p.y, 1.0);
                // Stretches the ray until its depth equals the plane's. For camera 0 d[2] is 1, so
                // s is simply 1.2; camera 1 also starts from its own position, hence the baseline
                // added to x.
                const double s = kPlaneDepth / d[2];
                raw[i].at<cv::Vec4b>(y, x) = textureAt(i * kBaseline + s * d[0], s * d[1]);
            }
    }
}

cv::Mat FisheyeStereoScene::cameraMatrix(int i) const {
    const VL::KBIntrinsics& k = fisheyes[i];
    return openCvCameraMatrix(k.getFx(), k.getFy(), k.getCx(), k.getCy());
}

cv::Mat FisheyeStereoScene::distortion(int i) const {
    const VL::KBIntrinsics& k = fisheyes[i];
    return (cv::Mat_<double>(4, 1) << k.getK1(), k.getK2(), k.getK3(), k.getK4());
}

cv::Mat FisheyeStereoScene::sideBySide() const {
    cv::Mat both;
    cv::hconcat(raw[0], raw[1], both);
    return both;
}

VL::MultiCameraColorFrame FisheyeStereoScene::frame() const {
    const cv::Mat both = sideBySide();
    VL::SampleBuffer sample;
    sample.data = both.data;
    // Size in bytes, not pixels: a 640 x 480 pair gives 1280 * 480 * 4 = 2457600.
    sample.size = static_cast<std::int32_t>(both.total() * both.elemSize());
    const float zeros[2] = {0, 0};
    VL::WhiteBalanceGains gains[2];
    const double timestamps[2] = {1.0, 1.0};
    const double exposures[2] = {0.01, 0.01};
    VL::MultiCameraColorFrame made;
    VL::createMultiCameraColorFrameWithMetadata(made, 2, pinholes, fisheyes, extrinsics, zeros, zeros, gains,
                                                &sample, "korvo_rgba", timestamps, timestamps, exposures, 0);
    return made;
}

cv::Mat openCvCameraMatrix(double fx, double fy, double cx, double cy) {
    // For example, a centre of 320 in a 640-wide image becomes 319.5, halfway between OpenCV's
    // pixel centres 0 and 639.
    return (cv::Mat_<double>(3, 3) << fx, 0, cx - 0.5, 0, fy, cy - 0.5, 0, 0, 1);
}

cv::Mat lumaOf(const cv::Mat& rgba) {
    cv::Mat y(rgba.size(), CV_8UC1);
    for (int r = 0; r < rgba.rows; ++r)
        for (int c = 0; c < rgba.cols; ++c) {
            const cv::Vec4b p = rgba.at<cv::Vec4b>(r, c);
            // The weights add up to 256, so a grey pixel keeps its value and white gives 255
            // without overflowing the byte. Alpha is ignored.
            y.at<unsigned char>(r, c) = static_cast<unsigned char>((77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8);
        }
    return y;
}

cv::Mat rectifyWithOpenCv(const cv::Mat& image, const FisheyeStereoScene& scene, int camera,
                          const cv::Mat& rectifiedFromRaw, const cv::Mat& rectified) {
    cv::Mat mapX, mapY, out;
    cv::fisheye::initUndistortRectifyMap(scene.cameraMatrix(camera), scene.distortion(camera),
                                         rectifiedFromRaw, rectified, image.size(), CV_32FC1, mapX, mapY);
    // Pixels whose source lies outside the raw image become zero, alpha included.
    cv::remap(image, out, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    return out;
}

int largestInnerDifference(const cv::Mat& a, const cv::Mat& b, double margin) {
    // The margin must stay below 0.5 to leave any area. With 0.1 and 640 columns, 64 are dropped
    // on each side and 512 compared, which keeps the black borders left by remapping out of the
    // result.
    const int mx = static_cast<int>(a.cols * margin), my = static_cast<int>(a.rows * margin);
    const cv::Rect inner(mx, my, a.cols - 2 * mx, a.rows - 2 * my);
    cv::Mat difference;
    cv::absdiff(a(inner), b(inner), difference);
    double largest = 0;
    cv::minMaxLoc(difference, nullptr, &largest);
    return static_cast<int>(largest);
}

}  // namespace testing
}  // namespace norvik
