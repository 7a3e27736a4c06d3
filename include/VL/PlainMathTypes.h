#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

// Plain twins of the math types, for callers that work with plain records: each has exactly the
// memory layout of its counterpart, so the two can be copied into each other byte for byte.

// Sixteen floats, column-major as in VL::Matrix4. Default construction leaves them unset.
struct VL_Matrix4 {
    float m[16];
};

struct VL_Vector2f {
    float x, y;
};

struct VL_Vector3f {
    float x, y, z;
};

struct VL_Vector4f {
    float x, y, z, w;
};

// The layout of VL::Intrinsics; default construction gives an unknown camera.
struct VL_Intrinsics {
    std::int32_t width = 0;
    std::int32_t height = 0;
    float fx = -std::numeric_limits<float>::quiet_NaN();
    float fy = -std::numeric_limits<float>::quiet_NaN();
    float cx = -std::numeric_limits<float>::quiet_NaN();
    float cy = -std::numeric_limits<float>::quiet_NaN();
    float k1 = -std::numeric_limits<float>::quiet_NaN();
    float k2 = -std::numeric_limits<float>::quiet_NaN();
    float p1 = -std::numeric_limits<float>::quiet_NaN();
    float p2 = -std::numeric_limits<float>::quiet_NaN();
    float k3 = -std::numeric_limits<float>::quiet_NaN();
};

static_assert(sizeof(VL_Matrix4) == 64, "VL_Matrix4 is the layout of VL::Matrix4");
static_assert(sizeof(VL_Vector2f) == 8 && sizeof(VL_Vector3f) == 12 && sizeof(VL_Vector4f) == 16,
              "plain vectors are packed floats");
static_assert(sizeof(VL_Intrinsics) == 44 && offsetof(VL_Intrinsics, k3) == 40,
              "VL_Intrinsics is the layout of VL::Intrinsics");
