/*
 * Builds a synthetic fisheye stereo frame and gives benchmarks the means to work on it without
 * altering it. The constructor of FisheyePair computes the camera models and one picture holding
 * both views, and frame() passes them to the VL library as a finished frame. deepCopy then
 * provides a private input for a call that changes its frame in place. sameLuma checks afterwards
 * that two ways of processing such copies ended in the same bytes.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "VL/MultiCameraColorFrame.h"
#include "VL/WhiteBalanceGains.h"
#include "sensor/frames/multi_camera_color_frame_that.h"

namespace kv::bench {

// A headset-like fisheye stereo pair of width x height cameras (focal length 0.4 width, mild
// distortion, 64 mm apart, the right one turned by 2 degrees) with a smooth colour pattern.
struct FisheyePair {
    int width, height;
    VL::KBIntrinsics fisheyes[2];
    VL::Extrinsics extrinsics[2];
    VL::Intrinsics pinholes[2];
    cv::Mat sideBySide;  // RGBA, 2 width x height

    FisheyePair(int w, int h) : width(w), height(h), sideBySide(h, 2 * w, CV_8UC4) {
        const float f = 0.4f * static_cast<float>(w);
        for (int i = 0; i < 2; ++i) {
            fisheyes[i].setKBIntrinsics(f, f, w / 2.0f, h / 2.0f, 0.03f, -0.012f, 0.004f, -0.001f, w, h);
            // The pinhole focal length is 0.8 of the fisheye one and has no distortion terms: at
            // width 960 that is 384 against 307.2 pixels.
            pinholes[i] = VL::Intrinsics(w, h, 0.8f * f, 0.8f * f, w / 2.0f, h / 2.0f, 0, 0, 0, 0, 0);
            // Half the turn, as a quaternion needs: 0.0175 rad stands for 0.035 rad, about 2
            // degrees, around y. For the left camera sine and cosine give 0 and 1, the identity.
            const float half = i ? 0.0175f : 0.f;
            extrinsics[i].setExtrinsics(0.064f * static_cast<float>(i), 0, 0, 0, std::sin(half), 0,
                                        std::cos(half));
        }
        // The waves stay within 38 to 218 (amplitude 90) and 68 to 188 (amplitude 60), so the
        // casts to a byte cannot overflow.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < 2 * w; ++x)
                sideBySide.at<cv::Vec4b>(y, x) = {
                    static_cast<unsigned char>(128 + 90 * std::sin(x / 7.0)),
                    static_cast<unsigned char>(128 + 90 * std::cos(y / 5.0)),
                    static_cast<unsigned char>(128 + 60 * std::sin((x + y) / 11.0)), 255};
    }

    VL::MultiCameraColorFrame frame() const {
        VL::SampleBuffer sample;
        sample.data = sideBySide.data;
        // Bytes rather than pixels, for both cameras together: 1920 x 960 x 4 = 7372800 for a 960
        // x 960 pair.
        sample.size = static_cast<std::int32_t>(sideBySide.total() * sideBySide.elemSize());
        const float zeros[2] = {0, 0};
        VL::WhiteBalanceGains gains[2];
        const double timestamps[2] = {1.0, 1.0}, exposures[2] = {0.01, 0.01};
        VL::MultiCameraColorFrame made;
        VL::createMultiCameraColorFrameWithMetadata(made, 2, pinholes, fisheyes, extrinsics, zeros, zeros,
                                                    gains, &sample, "korvo_rgba", timestamps, timestamps,
                                                    exposures, 0);
        return made;
    }
};

// A frame of its own with deep copies of the source's cameras and its transform.
inline VL::MultiCameraColorFrame deepCopy(const VL::MultiCameraColorFrame& source) {
    VL::MultiCameraColorFrame copy;
    // The copy needs a frame object of its own before deepCopyTo, which writes through the
    // dereferenced pointer.
    copy.that()->frame = std::make_shared<kv::MultiCameraColorFrame>();
    source.that()->frame->deepCopyTo(*copy.that()->frame);
    copy.that()->frame->rigTransform = source.that()->frame->rigTransform;
    return copy;
}

// Every camera's luma plane equal, byte for byte.
inline bool sameLuma(const VL::MultiCameraColorFrame& a, const VL::MultiCameraColorFrame& b) {
    if (a.getNumberOfCameras() != b.getNumberOfCameras()) return false;
    for (int i = 0; i < a.getNumberOfCameras(); ++i) {
        const VL::ColorFrame x = a.getColorFrame(i), y = b.getColorFrame(i);
        // Sizes are compared first so that memcmp cannot read past the shorter plane, and empty
        // planes skip it altogether.
        if (x.ySize() != y.ySize() || (x.ySize() && std::memcmp(x.yData(), y.yData(), x.ySize()) != 0))
            return false;
    }
    return true;
}

}  // namespace kv::bench
