#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "VL/Intrinsics.h"
#include "core/math/nan.h"
#include "core/math/rigid_transform.h"
#include "sensor/camera/extrinsics_values.h"
#include "sensor/camera/kb_intrinsics_block.h"

namespace kv {

// Something the depth-from-stereo preprocessor keeps with the rectification and owns through it.
struct RectificationResource {
    virtual ~RectificationResource() = default;
};

// The stereo rig's rectification. The stereo rectification fills the named members; the
// depth-from-stereo preprocessor fills the rest.
struct StereoRectificationData {
    using Homography = std::array<double, 9>;  // column-major

    static Homography unknownHomography() {
        Homography h;
        h.fill(unknownDouble());
        return h;
    }

    std::vector<std::shared_ptr<void>> sharedObjects;
    std::unique_ptr<RectificationResource> ownedObject;
    RigidTransform rectifiedFromRawCamera0;
    RigidTransform rectifiedFromRawCamera1;
    Homography rectifyingHomography0 = unknownHomography();
    Homography rectifyingHomography1 = unknownHomography();
    VL::Intrinsics rectifiedIntrinsics;
    std::vector<ExtrinsicsValues> rectifiedExtrinsics;
    std::vector<VL::Intrinsics> cameraPinholeIntrinsics;
    std::vector<KBIntrinsicsBlock> cameraKBIntrinsics;
    std::vector<ExtrinsicsValues> cameraExtrinsics;
    std::pair<std::unique_ptr<RectificationResource>, std::unique_ptr<RectificationResource>> ownedPair;
    std::pair<std::shared_ptr<void>, std::shared_ptr<void>> sharedPair;
    std::array<std::uint32_t, 2> preprocessorValues{};
    VL::Intrinsics secondIntrinsics;
    std::int64_t preprocessorInteger64 = 0;
    std::int32_t preprocessorInteger32 = 0;
};

}  // namespace kv
