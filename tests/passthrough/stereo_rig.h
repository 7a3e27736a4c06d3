#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "VL/Extrinsics.h"
#include "VL/Intrinsics.h"
#include "VL/KBIntrinsics.h"
#include "VL/Matrix4.h"
#include "VL/MultiCameraColorFrame.h"

namespace norvik {
namespace testing {

// A headset-like stereo rig: two fisheye cameras (320 x 240 unless given) without distortion
// terms, the right one 64 mm to the right of the left one and parallel to it. Its rectified pinhole
// camera has the fisheye focal length times 0.8.
struct StereoRig {
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 240;
    static constexpr float kFisheyeFocal = 250.0f;
    static constexpr float kBaselineMetres = 0.064f;

    VL::Intrinsics pinholes[2];
    VL::KBIntrinsics fisheyes[2];
    VL::Extrinsics extrinsics[2];
    VL::Matrix4 poses[2];

    explicit StereoRig(int width = kWidth, int height = kHeight) {
        for (int i = 0; i < 2; ++i) {
            pinholes[i] = VL::Intrinsics(width, height, kFisheyeFocal * 0.8f, kFisheyeFocal * 0.8f,
                                         width / 2.0f, height / 2.0f, 0, 0, 0, 0, 0);
            fisheyes[i].setKBIntrinsics(kFisheyeFocal, kFisheyeFocal, width / 2.0f, height / 2.0f, 0, 0, 0, 0,
                                        width, height);
            extrinsics[i].setExtrinsics(i * kBaselineMetres, 0, 0, 0, 0, 0, 1);
            poses[i] = VL::Matrix4::identity().translated(i * kBaselineMetres, 0, 0);
        }
    }

    // count YUYV images side by side; image i has luma base + 7 i + x + y (mod 256) and chroma
    // that changes along x only, so both rows of a pair share it.
    static std::vector<uint8_t> yuyv(int width, int height, int count, int base = 40) {
        std::vector<uint8_t> bytes(size_t(width) * 2 * count * height);
        for (int y = 0; y < height; ++y)
            for (int i = 0; i < count; ++i)
                for (int x = 0; x < width; x += 2) {
                    uint8_t* p = &bytes[(size_t(y) * width * count + size_t(i) * width + x) * 2];
                    p[0] = uint8_t(base + 7 * i + x + y);
                    p[1] = uint8_t(64 + x / 4);
                    p[2] = uint8_t(base + 7 * i + x + 1 + y);
                    p[3] = uint8_t(200 - x / 8);
                }
        return bytes;
    }

    // A frame as the application hands it on: both cameras rectified grey images with the
    // rectified pinhole camera, camera 1 at the baseline.
    static VL::MultiCameraColorFrame rectifiedFrame(const cv::Mat& left, const cv::Mat& right,
                                                    double timestamp) {
        VL::Intrinsics pinhole(left.cols, left.rows, kFisheyeFocal * 0.8f, kFisheyeFocal * 0.8f,
                               left.cols / 2.0f, left.rows / 2.0f, 0, 0, 0, 0, 0);
        VL::Intrinsics pinholes[2] = {pinhole, pinhole};
        VL::KBIntrinsics fisheyes[2];
        VL::Extrinsics extrinsics[2];
        extrinsics[0].setExtrinsics(0, 0, 0, 0, 0, 0, 1);
        extrinsics[1].setExtrinsics(kBaselineMetres, 0, 0, 0, 0, 0, 1);
        const float zeros[2] = {0, 0};
        VL::WhiteBalanceGains gains[2];
        cv::Mat views[2] = {left.isContinuous() ? left : left.clone(),
                            right.isContinuous() ? right : right.clone()};
        VL::SampleBuffer samples[2];
        for (int i = 0; i < 2; ++i) {
            samples[i].data = views[i].data;
            samples[i].size = int32_t(views[i].total());
        }
        const double timestamps[2] = {timestamp, timestamp};
        const double exposures[2] = {0.01, 0.01};
        VL::MultiCameraColorFrame frame;
        VL::createMultiCameraColorFrameWithMetadata(frame, 2, pinholes, fisheyes, extrinsics, zeros, zeros,
                                                    gains, samples, "grey", timestamps, timestamps, exposures,
                                                    0);
        return frame;
    }
};

}  // namespace testing
}  // namespace norvik
