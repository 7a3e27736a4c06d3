#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "VL/Intrinsics.h"
#include "sensor/frames/depth_image_info.h"
#include "sensor/image/image.h"

namespace kv {

struct DepthContext;

// The depth sensor as two pinholes on the 1280 x 1024 reference grid: the camera and the pattern
// projector beside it, with the shift model that links depth and shift.
struct DepthSensorGeometry {
    VL::Intrinsics intrinsics;  // rescaled to 1280 x 1024
    double K[9];                // column-major
    double Kinv[9];
    float t[3];
    float referencePlane;  // D, metres
    float emitterDistance;
    float referenceDistance;
    float referencePixelSize;  // p'
    double A;
    double B;
    double offset;
    // Undistorted position of each grid pixel centre, filled as needed.
    std::vector<float> undistortionMap;

    double depth(double s) const { return A / (s + B) + offset; }
    double shift(double z) const { return A / (z - offset) - B; }
};

struct RefinementData {
    static constexpr int kColumns = 40;
    static constexpr int kRows = 30;
    static constexpr int kLayerStep = 32;

    DepthSensorGeometry geometry;
    // L: the grid has L + 1 layers of (kColumns + 1) x (kRows + 1) refined shifts.
    int cells = -1;
    std::vector<float> grid;
    std::int32_t shiftMin = 0;
    std::int32_t shiftMax = -1;
    // Squared mask radii per shift from shiftMin to shiftMax.
    std::vector<float> radiusA;
    std::vector<float> radiusB;

    float at(int layer, int row, int column) const {
        return grid[(static_cast<std::size_t>(layer) * (kRows + 1) + row) * (kColumns + 1) + column];
    }
};

// Builds the geometry, the grid and the mask radii of the context. A context whose camera has no
// usable width (0, or wider than the reference grid) gets refinement data without a grid.
void buildRefinementGrid(DepthContext& context);

// The shift that depth z (metres) produces at grid pixel (u0, v0) through the distorted geometry.
float projectShiftSample(DepthSensorGeometry& geometry, float z, std::int32_t u0, std::int32_t v0,
                         bool& outside);

// The shift that, through the distorted geometry, reproduces the measured shift.
float refineShift(DepthSensorGeometry& geometry, float measured, float column, float row, float scale,
                  bool& outside);

// Mode 2 of a depth sensor frame. Fills depth, shift and a reliability mask (0xFF inside the
// sensor's reliable field); a frame taller than the grid covers gets no depth.
void depthFromShiftRefined(const DepthContext* context, const SensorDepthFrameMetadata& metadata,
                           Image<float, DepthImageInfo>& depth, Image<float, DepthImageInfo>& shift,
                           const std::uint16_t* samples, std::int32_t width, std::int32_t height,
                           std::int64_t sampleStride, float intercept, float slope,
                           std::int32_t depthFormatCode, float depthUnitValue);

}  // namespace kv
