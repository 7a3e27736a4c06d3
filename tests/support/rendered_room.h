#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/math/rigid_transform.h"
#include "sensor/frames/color_frame_data.h"

// A textured room rendered through pinhole cameras, for detector and geometry tests. World y points
// down; poses are camera to world. Pixel centres of the rendered images are at i + 0.5.
namespace kv::test {

struct TexturedPlane {
    // World position of the texture's corner, and the world directions of its columns and rows.
    std::array<double, 3> origin;
    std::array<double, 3> u;
    std::array<double, 3> v;
    double texel = 0.002;
    cv::Mat texture;  // CV_8U

    // The world point of texture coordinates (a, b) in texels from the corner.
    std::array<double, 3> at(double a, double b) const {
        std::array<double, 3> p;
        for (int i = 0; i < 3; ++i) p[i] = origin[i] + a * texel * u[i] + b * texel * v[i];
        return p;
    }
    std::array<double, 3> normal() const {
        return {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    }
};

// Fixed-seed white noise blurred by sigma 1.5 texels and stretched to 20..235; a uniform texture
// when flat.
inline cv::Mat noiseTexture(int columns, int rows, std::uint64_t seed, bool flat = false) {
    cv::Mat noise(rows, columns, CV_32F);
    if (flat) return cv::Mat(rows, columns, CV_8U, cv::Scalar(128));
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 1.5);
    double low, high;
    cv::minMaxLoc(noise, &low, &high);
    cv::Mat out;
    noise.convertTo(out, CV_8U, 215.0 / (high - low), 20.0 - low * 215.0 / (high - low));
    return out;
}

struct PinholeCamera {
    double fx = 450, fy = 450, cx = 320, cy = 240;
    int width = 640, height = 480;

    VL::Intrinsics intrinsics() const {
        return VL::Intrinsics(width, height, static_cast<float>(fx), static_cast<float>(fy),
                              static_cast<float>(cx), static_cast<float>(cy), 0, 0, 0, 0, 0);
    }
};

struct RoomOptions {
    double floorHeight = 1.21;
    bool walls = true;
    bool table = false;
    double tableHeight = 0.8;
    bool flatFloor = false;
};

class RenderedRoom {
  public:
    explicit RenderedRoom(const RoomOptions& options) : options_(options) {
        const double h = options.floorHeight;
        // Floor: x from -1.5 to 3.5 m, z from -1 to 3 m.
        planes_.push_back(
            {{-1.5, h, -1.0}, {1, 0, 0}, {0, 0, 1}, 0.002, noiseTexture(2500, 2000, 11, options.flatFloor)});
        if (options.walls) {
            // Ahead at z = 1.5, from y = h up by 3 m; and to the right at x = 3.5.
            planes_.push_back(
                {{-1.5, h - 3.0, 1.5}, {1, 0, 0}, {0, 1, 0}, 0.002, noiseTexture(2500, 1500, 12)});
            planes_.push_back(
                {{3.0, h - 3.0, -1.0}, {0, 0, 1}, {0, 1, 0}, 0.002, noiseTexture(1250, 1500, 13)});
        }
        if (options.table)
            planes_.push_back({{-0.9, h - options.tableHeight, 0.2},
                               {1, 0, 0},
                               {0, 0, 1},
                               0.002,
                               noiseTexture(550, 400, 14)});
    }

    const std::vector<TexturedPlane>& planes() const { return planes_; }

    // The homography from a plane's texture (OpenCV coordinates, texel a's centre at a) to the
    // image upsampled by scale (OpenCV coordinates), for the camera at pose.
    static cv::Matx33d textureToImage(const TexturedPlane& plane, const PinholeCamera& camera,
                                      const Affine3x4& pose, double scale) {
        cv::Matx33d r;
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col) r(row, col) = pose.m[row + 3 * col];
        const cv::Vec3d c(pose.m[9], pose.m[10], pose.m[11]);
        const cv::Matx33d rt = r.t();
        const cv::Vec3d su = rt * cv::Vec3d(plane.u[0], plane.u[1], plane.u[2]) * plane.texel;
        const cv::Vec3d sv = rt * cv::Vec3d(plane.v[0], plane.v[1], plane.v[2]) * plane.texel;
        // Texel a covers [a, a + 1) texels from the corner: its OpenCV centre a lies at a + 0.5.
        const cv::Vec3d o =
            rt * (cv::Vec3d(plane.origin[0], plane.origin[1], plane.origin[2]) - c) + 0.5 * (su + sv);
        const cv::Matx33d m(su[0], sv[0], o[0], su[1], sv[1], o[1], su[2], sv[2], o[2]);
        const cv::Matx33d k(camera.fx, 0, camera.cx, 0, camera.fy, camera.cy, 0, 0, 1);
        // Our pixel centres are at i + 0.5, OpenCV's at i.
        const cv::Matx33d up(scale, 0, -0.5, 0, scale, -0.5, 0, 0, 1);
        return up * k * m;
    }

    // The image of the camera at pose: each plane warped at three times the resolution, the
    // nearest plane in front per pixel, reduced by area, Gaussian noise of sigma 2 added.
    cv::Mat render(const PinholeCamera& camera, const Affine3x4& pose, std::uint64_t noiseSeed) const {
        constexpr int kScale = 3;
        const cv::Size size(camera.width * kScale, camera.height * kScale);
        cv::Mat depth(size, CV_64F, cv::Scalar(1e30));
        cv::Mat image(size, CV_8U, cv::Scalar(0));
        const double c[3] = {pose.m[9], pose.m[10], pose.m[11]};
        for (const TexturedPlane& plane : planes_) {
            const cv::Matx33d h = textureToImage(plane, camera, pose, kScale);
            cv::Mat warped;
            cv::warpPerspective(plane.texture, warped, h, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
            const cv::Matx33d inverse = h.inv();
            // Plain arithmetic in the order of cv::Matx's product (so the images are the same to the
            // bit): the unoptimised sanitizer trees spend most of a scene test here otherwise.
            const double* m = inverse.val;
            const std::array<double, 3> n = plane.normal();
            const double nc = n[0] * (plane.origin[0] - c[0]) + n[1] * (plane.origin[1] - c[1]) +
                              n[2] * (plane.origin[2] - c[2]);
            const double columns = plane.texture.cols - 0.5, rows = plane.texture.rows - 0.5;
            for (int y = 0; y < size.height; ++y) {
                double* d = depth.ptr<double>(y);
                std::uint8_t* out = image.ptr<std::uint8_t>(y);
                const std::uint8_t* in = warped.ptr<std::uint8_t>(y);
                const double yy = y;
                for (int x = 0; x < size.width; ++x) {
                    const double xx = x;
                    const double t0 = 0.0 + m[0] * xx + m[1] * yy + m[2] * 1.0;
                    const double t1 = 0.0 + m[3] * xx + m[4] * yy + m[5] * 1.0;
                    const double t2 = 0.0 + m[6] * xx + m[7] * yy + m[8] * 1.0;
                    const double a = t0 / t2, b = t1 / t2;
                    if (!(t2 > 0 && a >= -0.5 && b >= -0.5 && a < columns && b < rows)) continue;
                    // Distance along the ray: the plane's offset over the ray's cosine.
                    const double xd = (x + 0.5) / kScale, yd = (y + 0.5) / kScale;
                    const double rc[3] = {(xd - camera.cx) / camera.fx, (yd - camera.cy) / camera.fy, 1.0};
                    double rw[3];
                    for (int i = 0; i < 3; ++i)
                        rw[i] = pose.m[i] * rc[0] + pose.m[i + 3] * rc[1] + pose.m[i + 6] * rc[2];
                    const double s = nc / (n[0] * rw[0] + n[1] * rw[1] + n[2] * rw[2]);
                    if (s > 0 && s < d[x]) {
                        d[x] = s;
                        out[x] = in[x];
                    }
                }
            }
        }
        cv::Mat reduced;
        cv::resize(image, reduced, cv::Size(camera.width, camera.height), 0, 0, cv::INTER_AREA);
        cv::Mat noise(reduced.size(), CV_32F);
        cv::RNG rng(noiseSeed);
        rng.fill(noise, cv::RNG::NORMAL, 0.0, 2.0);
        cv::Mat noisy;
        reduced.convertTo(noisy, CV_32F);
        noisy += noise;
        cv::Mat out;
        noisy.convertTo(out, CV_8U);  // rounds and saturates
        return out;
    }

  private:
    RoomOptions options_;
    std::vector<TexturedPlane> planes_;
};

// Camera 0's pose on frame k of the path: y = 0, pitched 65 degrees down, 1 cm per frame along x
// with 5 cm of sway along z and 5 degrees of yaw; still keeps it at frame 0's pose.
inline Affine3x4 roomPathPose(int k, bool still = false) {
    const double step = still ? 0.0 : static_cast<double>(k);
    const double pitch = 65.0 * M_PI / 180.0;
    const double yaw = 5.0 * M_PI / 180.0 * std::sin(step * 2.0 * M_PI / 50.0);
    const double sway = 0.05 * std::sin(step * 2.0 * M_PI / 37.0);
    // Camera to world: yaw about world y after pitching the forward axis (0, 0, 1) down to
    // (0, sin p, cos p).
    const cv::Matx33d rx(1, 0, 0, 0, std::cos(pitch), std::sin(pitch), 0, -std::sin(pitch), std::cos(pitch));
    const cv::Matx33d ry(std::cos(yaw), 0, std::sin(yaw), 0, 1, 0, -std::sin(yaw), 0, std::cos(yaw));
    const cv::Matx33d r = ry * rx;
    Affine3x4 pose;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) pose.m[row + 3 * col] = static_cast<float>(r(row, col));
    pose.m[9] = static_cast<float>(0.01 * step);
    pose.m[10] = 0.0f;
    pose.m[11] = static_cast<float>(sway);
    return pose;
}

// Camera 1 sits 0.12 m along camera 0's x.
constexpr float kStereoBaseline = 0.12f;

inline Affine3x4 secondCameraPose(const Affine3x4& pose0) {
    Affine3x4 offset;
    offset.setIdentity();
    offset.m[9] = kStereoBaseline;
    return composePoses3x4(pose0, offset);
}

// Capture and arrival time of frame k.
inline double roomFrameTime(int k) {
    return 10.0 + k / 30.0;
}

// A grey camera image with the rig's pinhole camera, time and (for camera 1) its extrinsics.
inline GrayCameraImage toCameraImage(const cv::Mat& pixels, const PinholeCamera& camera, double time,
                                     bool second) {
    GrayCameraImage image;
    image.allocate(pixels.cols, pixels.rows);
    for (int y = 0; y < pixels.rows; ++y) std::copy_n(pixels.ptr<std::uint8_t>(y), pixels.cols, image.row(y));
    image.info.intrinsics = camera.intrinsics();
    image.info.cameraModelCode = 4;
    image.info.presentationTimestamp = time;
    image.info.arrivalTimestamp = time;
    ExtrinsicsValues extrinsics;
    extrinsics.tx = second ? kStereoBaseline : 0.0f;
    extrinsics.ty = 0.0f;
    extrinsics.tz = 0.0f;
    extrinsics.qx = extrinsics.qy = extrinsics.qz = 0.0f;
    extrinsics.qw = 1.0f;
    image.info.extrinsics = extrinsics;
    return image;
}

// The images of one camera along the room's path, rendered once per process: every test, and every
// repeat within a test, that walks the same room with the same camera and noise seeds shares them.
// Camera 0 draws noise seed seedBase + k on frame k; second gives camera 1 (seed 1000 + k).
inline const std::vector<cv::Mat>& roomPathImages(const RoomOptions& options, const PinholeCamera& camera,
                                                  int frames, bool second = false, bool still = false,
                                                  std::uint64_t seedBase = 100) {
    using Key = std::tuple<double, bool, bool, double, bool, double, double, double, double, int, int, bool,
                           bool, std::uint64_t>;
    struct Path {
        std::unique_ptr<RenderedRoom> room;  // its textures take long to make: made once per path
        std::vector<cv::Mat> images;
    };
    static std::mutex mutex;
    static std::map<Key, Path> paths;
    const Key key{options.floorHeight,
                  options.walls,
                  options.table,
                  options.tableHeight,
                  options.flatFloor,
                  camera.fx,
                  camera.fy,
                  camera.cx,
                  camera.cy,
                  camera.width,
                  camera.height,
                  second,
                  still,
                  second ? 1000 : seedBase};
    std::lock_guard<std::mutex> lock(mutex);
    Path& path = paths[key];
    std::vector<cv::Mat>& images = path.images;
    if (static_cast<int>(images.size()) < frames) {
        if (!path.room) path.room = std::make_unique<RenderedRoom>(options);
        for (int k = static_cast<int>(images.size()); k < frames; ++k) {
            const Affine3x4 pose = roomPathPose(k, still);
            images.push_back(path.room->render(camera, second ? secondCameraPose(pose) : pose,
                                               std::get<13>(key) + static_cast<std::uint64_t>(k)));
        }
    }
    return images;
}

}  // namespace kv::test
