#pragma once

// What the stand-in serves in demo mode: a headset walking on a circle inside a textured box
// room with its head pitched down at the floor, seen by a colour camera, a Kannala-Brandt fisheye
// stereo pair and a depth camera, all rendered on the CPU from known calibrations and poses so
// that tests can check what they receive.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "QV/XRSessionTypes.h"
#include "VL/Intrinsics.h"
#include "sensor/camera/extrinsics_values.h"
#include "sensor/camera/kb_intrinsics_block.h"

namespace standin {

struct DemoScene {
    // The room: x and z from -3 to 3 m, y (up) from the floor to the ceiling.
    static constexpr float kFloorHeight = -1.6f;
    static constexpr float kCeilingHeight = 1.2f;
    static constexpr float kRoomHalfWidth = 3.f;
    // Camera 0 walks on this circle at the height of the origin (give or take a head bob), at
    // 0.5 m/s.
    static constexpr float kCircleRadius = 0.5f;
    static constexpr double kAngularSpeed = 1.0;  // radians per second
    // The head looks this far below the horizon, swinging by the second figure either way.
    static constexpr double kPitchDegrees = 50.0;
    static constexpr double kPitchSwingDegrees = 6.0;
    // Camera 1 sits about this far along camera 0's x, as the tracking pairs at a headset's edges.
    static constexpr float kStereoBaseline = 0.12f;
    static constexpr int kWidth = 640;
    static constexpr int kHeight = 480;
    static constexpr int kDepthWidth = 320;
    static constexpr int kDepthHeight = 240;
    // Frames per second of the stereo cameras; their frames are taken at whole multiples of 1 / rate.
    static constexpr double kCameraRate = 30.0;

    // Camera 0's pose at a time (seconds on the session's monotonic clock): world from camera,
    // the camera looking along +z with y down, the world's y up. Pixel (x, y) is centred at
    // (x + 0.5, y + 0.5).
    static QV::XRPose poseAt(double time);
    // The stereo cameras' fisheye calibration, and camera i's pose in camera 0's frame.
    static kv::KBIntrinsicsBlock fisheyeIntrinsics(int camera);
    static kv::ExtrinsicsValues stereoExtrinsics(int camera);
    static VL::Intrinsics colorIntrinsics();
    static VL::Intrinsics depthIntrinsics();
    // The capture time of the last stereo frame taken at or before a time.
    static double stereoFrameTime(double time);

    // A plane a x + b y + c z + d = 0 found in a world turned half a turn about x from the
    // scene's (y down, as the room-layout front end has it): how far above the floor it meets the
    // vertical through the origin (metres, negative below), and its angle to the floor (degrees).
    // Inline, for the programs that do not link the scene.
    static double floorHeightError(double, double b, double, double d) { return d / b - kFloorHeight; }
    static double floorTiltDegrees(double a, double b, double c) {
        const double length = std::sqrt(a * a + b * b + c * c);
        return std::acos(std::min(std::fabs(b) / length, 1.0)) * 180.0 / M_PI;
    }

    // Reply payloads in the channel's layouts.
    static std::vector<unsigned char> colorFrameContainer(double time);
    // The pair captured at time (a stereo frame time), as announced (reportedSize) and its
    // bytes, which run 16 bytes past it.
    static std::vector<unsigned char> stereoPairContainer(double time, uint64_t& reportedSize);
    static std::vector<unsigned char> depthFrameContainer(double time);
    static std::vector<unsigned char> sparseMap();
    static std::vector<unsigned char> denseMap();
    static std::vector<unsigned char> roomLayout();
};

}  // namespace standin
