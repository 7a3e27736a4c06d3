#pragma once

#include "core/math/rigid_transform.h"

namespace norvik {

// The two hand-controller poses in the rectified left camera (metres, x right, y down, z forward).
// A pose with a NaN element means that controller is absent.
struct ControllersInfo {
    bool valid = true;
    kv::Affine3x4 left;
    kv::Affine3x4 right;
};

}  // namespace norvik
