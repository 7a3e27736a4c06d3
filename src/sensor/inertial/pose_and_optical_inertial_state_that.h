#pragma once

#include <cstdint>

#include "VL/PoseAndOpticalInertialState.h"
#include "core/math/nan.h"

struct VL::PoseAndOpticalInertialState::That {
    static constexpr int kStateValueCount = 24;

    That() {
        for (double& v : worldFromDevice) v = kv::unknownDouble();
        for (double& v : state) v = kv::unknownDouble();
    }

    double timestamp = kv::unknownDouble();
    std::int32_t status = -2;
    // Rotation r00, r10, r20, r01, r11, r21, r02, r12, r22 (column by column), then tx, ty, tz.
    double worldFromDevice[12];
    // Linear velocity (3), angular velocity (3), gravity (3), gyroscope biases (3), accelerometer
    // biases (3), accelerometer scale factors (3), pre-calibrated-to-real IMU rotation as a
    // quaternion x, y, z, w (4), latency, confidence.
    double state[kStateValueCount];
};
