#pragma once

#include <cstddef>
#include <cstdint>

#include "VL/Export.h"

namespace VL {

// Pinhole camera with Brown-Conrady distortion. The 44 bytes of this record are stored and carried
// as they are (frame records, shared memory), so the member order is the storage order: note that
// k3 comes last, after p1 and p2, while the eleven-argument constructor takes k3 before p1, p2.
class VL_EXPORT Intrinsics {
  public:
    enum FillingStrategy : std::int32_t {
        ScaleByWidth = 0,
        ScaleByWidthCenterVertically = 1,
        ScaleByWidthQuarterPixelShift = 2,
    };

    enum MatchingStrategy : std::int32_t {
        KeepEdgeMidpointsInside = 0,
        MatchHorizontalExtent = 1,
        CoverSourceCorners = 2,
    };

    // Unknown camera: size 0 x 0 and every parameter NaN.
    Intrinsics();
    Intrinsics(int width, int height, float fx, float fy, float cx, float cy, float k1, float k2, float k3,
               float p1, float p2);

    // Tolerant comparison: parameters within FLT_EPSILON (absolute), sizes exact; NaN never matches.
    bool operator==(const Intrinsics& other) const;
    bool operator!=(const Intrinsics& other) const;

    static Intrinsics Identity(int width, int height);
    static Intrinsics Zero();
    void setIdentity(int width, int height);

    bool isValid() const;
    bool k1k2k3p1p2AreZero() const;
    bool k3p1p2AreZero() const;
    bool p1p2AreZero() const;
    bool hasSameDistortionAs(const Intrinsics& other) const;

    Intrinsics inverted() const;

    void setZeroDistortion();
    // Removes the distortion and picks focal lengths whose field of view matches the distorted
    // source camera in the way the strategy names. Degenerate input leaves this record unchanged.
    void setZeroDistortion(MatchingStrategy strategy, const Intrinsics& source);
    void setZeroDistortionAndHorizontalFOV(float fovDegrees);

    void fillFrom(FillingStrategy strategy, const Intrinsics& source, int newWidth, int newHeight);
    Intrinsics closestRoundQVGALikeIntrinsics() const;

    std::int32_t width;
    std::int32_t height;
    float fx;
    float fy;
    float cx;
    float cy;
    float k1;
    float k2;
    float p1;
    float p2;
    float k3;
};

static_assert(sizeof(Intrinsics) == 44, "the intrinsics record is stored as 44 bytes");
static_assert(offsetof(Intrinsics, fx) == 8 && offsetof(Intrinsics, k1) == 24 &&
                  offsetof(Intrinsics, p1) == 32 && offsetof(Intrinsics, k3) == 40,
              "storage order: width, height, fx, fy, cx, cy, k1, k2, p1, p2, k3");

}  // namespace VL
