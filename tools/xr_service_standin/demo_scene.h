#pragma once

// What the stand-in serves in demo mode: a headset moving on a circle inside a textured box
// room, seen by a colour camera, a fisheye stereo pair and a depth camera, all rendered on the
// CPU from known intrinsics and poses so that tests can check what they receive.

#include <cstdint>
#include <vector>

#include "QV/XRSessionTypes.h"
#include "VL/Intrinsics.h"

namespace standin {

struct DemoScene {
    // The room: x and z from -3 to 3 m, y (up) from the floor to the ceiling.
    static constexpr float kFloorHeight = -1.6f;
    static constexpr float kCeilingHeight = 1.2f;
    static constexpr float kRoomHalfWidth = 3.f;
    static constexpr float kCircleRadius = 0.5f;
    static constexpr double kAngularSpeed = 0.5;  // radians per second
    static constexpr float kStereoBaseline = 0.064f;
    static constexpr int kWidth = 640;
    static constexpr int kHeight = 480;
    // Equidistant fisheye of the stereo cameras (the Kannala-Brandt model with k1..k4 zero).
    static constexpr float kFisheyeFocal = 200.f;
    static constexpr int kDepthWidth = 320;
    static constexpr int kDepthHeight = 240;

    // The headset's pose at a time (seconds on the monotonic clock): world from camera, the
    // camera looking along +z with y down, the world's y up. Pixel (x, y) is centred at (x + 0.5, y + 0.5).
    static QV::XRPose poseAt(double time);
    static VL::Intrinsics colorIntrinsics();
    static VL::Intrinsics depthIntrinsics();

    // Reply payloads in the channel's layouts.
    static std::vector<unsigned char> colorFrameContainer(double time);
    // The payload as announced (reportedSize) and its bytes, which run 16 bytes past it.
    static std::vector<unsigned char> stereoPairContainer(double time, uint64_t& reportedSize);
    static std::vector<unsigned char> depthFrameContainer(double time);
    static std::vector<unsigned char> sparseMap();
    static std::vector<unsigned char> denseMap();
    static std::vector<unsigned char> roomLayout();
};

}  // namespace standin
