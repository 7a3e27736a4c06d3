#pragma once

#include <memory>
#include <vector>

#include "VL/VisualInertialCalibration.h"

namespace kv {

// Corrections of the inertial unit's raw samples: matrices column-major 3 x 3.
struct ImuCalibration {
    bool valid = true;
    double gyroscopeMatrix[9] = {};
    double gyroscopeBias[3] = {};
    double accelerometerMatrix[9] = {};
    double accelerometerBias[3] = {};
};

}  // namespace kv

struct VL::VisualInertialCalibration::That {
    std::vector<VL::Intrinsics> pinholeIntrinsics;
    std::vector<VL::KBIntrinsics> fisheyeIntrinsics;
    std::vector<VL::Extrinsics> extrinsics;
    VL::Extrinsics imuExtrinsics;
    // Shared by copies; empty until a file provides every correction.
    std::shared_ptr<const kv::ImuCalibration> imuCalibration;
};
