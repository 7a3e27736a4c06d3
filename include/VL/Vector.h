#pragma once

namespace VL {

// Plain vectors of the exported interface. They carry no invariants; a default-constructed
// vector is all zeros.
template <typename T>
struct Vector2 {
    T x = T();
    T y = T();
};

template <typename T>
struct Vector3 {
    T x = T();
    T y = T();
    T z = T();
};

// Also carries rotations as quaternions: vector part (x, y, z), scalar part w.
struct Vector4 {
    float x = 0.f;
    float y = 0.f;
    float z = 0.f;
    float w = 0.f;
};

static_assert(sizeof(Vector2<float>) == 8, "Vector2<float> is two packed floats");
static_assert(sizeof(Vector3<float>) == 12, "Vector3<float> is three packed floats");
static_assert(sizeof(Vector4) == 16, "Vector4 is four packed floats");

}  // namespace VL
