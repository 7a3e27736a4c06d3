/*
 * Converts shift samples to depth while correcting for lens distortion. buildRefinementGrid runs
 * once per context: it derives the closed shift model A / (s + B) + offset, solves refineShift at
 * the nodes of a coarse grid over shift, row and column, and tabulates mask radii per shift.
 * depthFromShiftRefined then only interpolates that grid for each pixel, converts the result to
 * depth and marks whether the pixel lies inside the mask radius. Nodes that project outside the
 * reference grid hold NaN, which spreads through the interpolation and leaves the pixels around
 * them unknown.
 */
#include "sensor/depth/expensive_correction.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "core/math/lens_distortion.h"
#include "core/math/nan.h"
#include "sensor/depth/shift_to_depth.h"

namespace kv {

namespace {

constexpr int kGridWidth = 1280;
constexpr int kGridHeight = 1024;

// Depth (m) and the two mask radii (pixels of a 320 x 240 image) left and right of the principal
// point; the first row only starts the interpolation.
constexpr struct {
    float depth;
    float radiusA;
    float radiusB;
} kRadii[] = {{0.38f, 151, 173}, {0.47f, 156, 173}, {0.68f, 168, 180}, {0.96f, 184, 200}, {1.19f, 184, 200},
              {1.51f, 180, 158}, {1.95f, 173, 154}, {2.45f, 173, 154}, {2.83f, 168, 151}, {2.91f, 168, 151},
              {3.54f, 168, 151}, {3.67f, 170, 151}, {4.1f, 170, 151}};
constexpr int kRadiusRows = sizeof(kRadii) / sizeof(kRadii[0]);

// Rescales the camera to the reference grid: a border b is added, then everything is multiplied by
// the whole factor f, and rows move by another 24. For 640 x 480 with cx 320 and cy 240, b is 4
// and f is 2, so cx becomes 648 and cy becomes 2 * 244 + 24 = 512. Returns false, with out
// untouched, for widths of 0 or less or above 1280.
bool geometryIntrinsics(const VL::Intrinsics& in, VL::Intrinsics& out) {
    if (in.width <= 0 || in.width > kGridWidth) return false;
    out = in;
    const int b = in.width == 320 ? 2 : 4;
    out.height += 2 * b;
    out.cx += static_cast<float>(b);
    out.cy += static_cast<float>(b);
    const int f = kGridWidth / in.width;
    out.width = kGridWidth;
    out.height = kGridHeight;
    out.fx *= static_cast<float>(f);
    out.fy *= static_cast<float>(f);
    out.cx *= static_cast<float>(f);
    out.cy = static_cast<float>(f) * out.cy + 24.0f;
    return true;
}

// Works in place on pixel coordinates: normalise, scale by the radial polynomial, return to
// pixels. The k2 threshold must match the one in undistortRadial, so that both directions use the
// same model.
void distortRadial(const VL::Intrinsics& K, float& u, float& v) {
    const float x = (u - K.cx) / K.fx, y = (v - K.cy) / K.fy;
    const float r2 = x * x + y * y;
    const float f = std::fabs(K.k2) <= FLT_EPSILON ? 1.0f + K.k1 * r2 : 1.0f + K.k1 * r2 + K.k2 * r2 * r2;
    u = x * f * K.fx + K.cx;
    v = y * f * K.fy + K.cy;
}

void undistortRadial(const VL::Intrinsics& K, float u, float v, float& x, float& y) {
    if (std::fabs(K.k2) <= FLT_EPSILON) {
        undistortPixelRadialK1(u, v, K.fx, K.fy, K.cx, K.cy, K.k1, x, y, 5);
    } else {
        undistortPixelRadialK1K2(u, v, K.fx, K.fy, K.cx, K.cy, K.k1, K.k2, x, y, 5);
    }
}

// Floor of a float as an int, for values already known to be in range.
int floorIndex(float v) {
    return static_cast<int>(std::floor(v));
}

}  // namespace

float projectShiftSample(DepthSensorGeometry& g, float z, std::int32_t u0, std::int32_t v0, bool& outside) {
    const VL::Intrinsics& K = g.intrinsics;
    const float cu = static_cast<float>(u0) + 0.5f, cv = static_cast<float>(v0) + 0.5f;
    float x, y;
    // Grid columns reach the reference grid's right edge (u0 = 1280), which has no map entry.
    if (u0 >= 0 && u0 < kGridWidth && v0 >= 0 && v0 < kGridHeight) {
        // The map is a cache with two floats per pixel, where NaN means not computed yet. Filling
        // it here changes g, so one geometry must not be projected from several threads at once.
        float* entry = &g.undistortionMap[2 * (static_cast<std::size_t>(v0) * kGridWidth + u0)];
        if (std::isnan(entry[0]) || std::isnan(entry[1])) undistortRadial(K, cu, cv, entry[0], entry[1]);
        x = entry[0];
        y = entry[1];
    } else {
        undistortRadial(K, cu, cv, x, y);
    }
    // Kinv turns the undistorted pixel into a ray, and z in metres scales it to a point in front
    // of the camera.
    const float X = static_cast<float>((g.Kinv[0] * x + g.Kinv[6]) * z);
    const float Y = static_cast<float>((g.Kinv[4] * y + g.Kinv[7]) * z);
    const float D = g.referencePlane;
    // The point is moved into the projector's frame by t, its ray is extended to the reference
    // plane D, and the hit is moved back and projected into the camera. At z = D the translation
    // cancels and the pixel maps to itself.
    float u = ((X + g.t[0]) / z * D - g.t[0]) * K.fx / (D - g.t[2]) + K.cx;
    float v = (Y / z * D - g.t[1]) * K.fy / (D - g.t[2]) + K.cy;
    if (u >= 0.0f && u < kGridWidth && v >= 0.0f && v < kGridHeight) {
        distortRadial(K, u, v);
        outside = false;
    } else {
        // Beyond the grid the distortion is evaluated at the nearest border point and the
        // overshoot is added unchanged, so the radial polynomial is never applied far from the
        // image.
        const float clampedU = std::min(std::max(u, 0.0f), static_cast<float>(kGridWidth));
        const float clampedV = std::min(std::max(v, 0.0f), static_cast<float>(kGridHeight));
        float du = clampedU, dv = clampedV;
        distortRadial(K, du, dv);
        u = du + (u - clampedU);
        v = dv + (v - clampedV);
        outside = true;
    }
    // Only the column displacement counts, in quarter pixels around 800. Without displacement the
    // result is 0.375 * 4 + 800 = 801.5, which is also what the closed model gives at the
    // reference distance when the depth offset is 0 and the pixel size factor is 1.
    return (u - cu + 0.375f) * 4.0f + 800.0f;
}

float refineShift(DepthSensorGeometry& g, float measured, float column, float row, float scale,
                  bool& outside) {
    const std::int32_t u0 = static_cast<std::int32_t>(column * scale);
    // The 32 rows equal what geometryIntrinsics adds to cy at widths 640 and 320: 2 * 4 + 24 and 4
    // * 2 + 24.
    const std::int32_t v0 = static_cast<std::int32_t>(row * scale + 32.0f);
    float s = measured;
    outside = false;
    // Fixed-point iteration: the current shift is turned into a depth, projected, and corrected by
    // the remaining error. It ends once the error is below 0.1 or after ten rounds, and outside
    // then describes the last projection. Model depths are in millimetres, hence the division by
    // 1000.
    for (int i = 0; i < 10; ++i) {
        const float z = static_cast<float>(g.A / (static_cast<double>(s) + g.B) + g.offset) / 1000.0f;
        const float delta = measured - projectShiftSample(g, z, u0, v0, outside);
        s += delta;
        if (std::fabs(delta) < 0.1f) break;
    }
    return s;
}

void buildRefinementGrid(DepthContext& context) {
    auto data = std::make_unique<RefinementData>();
    const ShiftToDepthConfig& cfg = *context.config;
    DepthSensorGeometry& g = data->geometry;
    VL::Intrinsics K;
    if (!geometryIntrinsics(context.intrinsics, K) || cfg.pixelSizeFactor <= 0) {
        // Storing data without a grid makes the refinement non-null, so the pool does not try to
        // build it again for each frame.
        context.refinement = std::move(data);
        return;
    }
    g.intrinsics = K;
    const double K9[9] = {K.fx, 0, 0, 0, K.fy, 0, K.cx, K.cy, 1};
    std::copy(K9, K9 + 9, g.K);
    const double Kinv[9] = {1.0 / K.fx, 0, 0, 0, 1.0 / K.fy, 0, -K.cx / K.fx, -K.cy / K.fy, 1};
    std::copy(Kinv, Kinv + 9, g.Kinv);
    // Distances in the configuration are in centimetres, the geometry works in metres: 90 becomes
    // 0.9.
    g.t[0] = static_cast<float>(-cfg.emitterDistance * 0.01);
    g.t[1] = 0.0f;
    g.t[2] = -0.0f;
    g.referencePlane = static_cast<float>(cfg.referenceDistance * 0.01);
    g.emitterDistance = static_cast<float>(cfg.emitterDistance);
    g.referenceDistance = static_cast<float>(cfg.referenceDistance);
    // The pixel size is derived from the focal length, not taken from the configuration: 0.9 /
    // 1152 * 100 is 0.078125 cm.
    g.referencePixelSize = static_cast<float>(static_cast<double>(g.referencePlane) * g.Kinv[0] * 100.0);
    const double q = cfg.pixelSizeFactor;
    const double P = q * g.referencePixelSize;
    // This is the formula of buildShiftTables solved into one fraction, with its default
    // coefficient 4, constant shift 200 and scale 10 written in as numbers. Changing those
    // defaults means changing A and B too. Emitter distance 6.5, reference distance 90 and P 0.078
    // give A = -300000 and B of about -1134.83.
    g.A = -40.0 * cfg.emitterDistance * cfg.referenceDistance / P;
    g.B = -800.0 / q - 4.0 * cfg.emitterDistance / P - 1.5;
    g.offset = cfg.depthOffset;
    // Two floats for each of 1280 x 1024 pixels, 10 MiB, which the context keeps along with its
    // grid.
    g.undistortionMap.assign(static_cast<std::size_t>(kGridWidth) * kGridHeight * 2, unknownFloat());

    // Shifts up to the last one whose depth is not negative, within the 11-bit range.
    int n = 0;
    while (n < 2047 && !(static_cast<float>(g.depth(n + 1)) < 0.0f)) ++n;
    // With the A and B of that example depth turns negative after shift 1134, so n / 32 is 35 and
    // cells is 34: layers 0 to 34, the last at shift 1088. If n is below 32, cells is -1 and no
    // grid is built.
    data->cells = n / RefinementData::kLayerStep - 1;

    // NaN becomes 0 and the clamp bounds the result, so the conversion to int is defined and the
    // radius loop stays short.
    auto roundedShift = [&](double z) {
        const double s = std::round(g.shift(z));
        return static_cast<std::int32_t>(std::min(std::max(std::isnan(s) ? 0.0 : s, 0.0), 2048.0));
    };
    data->shiftMin = roundedShift(380.0);
    data->shiftMax = roundedShift(4100.0);
    for (std::int32_t s = data->shiftMin; s <= data->shiftMax; ++s) {
        float z = static_cast<float>(g.depth(s) * 0.001);
        z = std::isnan(z) ? kRadii[0].depth
                          : std::min(std::max(z, kRadii[0].depth), kRadii[kRadiusRows - 1].depth);
        // Finds the first row at or beyond z. A depth of 0.82 lies halfway between 0.68 and 0.96,
        // so the radii are 176 and 190. They are stored squared, which spares the pixel loop a
        // square root.
        int hi = 1;
        while (hi < kRadiusRows - 1 && kRadii[hi].depth < z) ++hi;
        const auto& a = kRadii[hi - 1];
        const auto& b = kRadii[hi];
        const float w = (z - a.depth) / (b.depth - a.depth);
        const float rA = a.radiusA + w * (b.radiusA - a.radiusA);
        const float rB = a.radiusB + w * (b.radiusB - a.radiusB);
        data->radiusA.push_back(rA * rA);
        data->radiusB.push_back(rB * rB);
    }

    if (data->cells >= 0) {
        const int w = context.intrinsics.width;
        const int step = w / RefinementData::kColumns;
        const float scale = static_cast<float>(kGridWidth) / static_cast<float>(w);
        const int layers = data->cells + 1;
        data->grid.resize(static_cast<std::size_t>(layers) * (RefinementData::kRows + 1) *
                          (RefinementData::kColumns + 1));
        std::size_t index = 0;
        // The nesting of layer, row and column must match the index computed by
        // RefinementData::at.
        for (int i = 0; i < layers; ++i)
            for (int j = 0; j <= RefinementData::kRows; ++j)
                for (int c = 0; c <= RefinementData::kColumns; ++c) {
                    bool outside = false;
                    const float r = refineShift(g, static_cast<float>(i * RefinementData::kLayerStep),
                                                static_cast<float>(c * step), static_cast<float>(j * step),
                                                scale, outside);
                    data->grid[index++] = outside ? unknownFloat() : r;
                }
    }
    context.refinement = std::move(data);
}

void depthFromShiftRefined(const DepthContext* context, const SensorDepthFrameMetadata& metadata,
                           Image<float, DepthImageInfo>& depth, Image<float, DepthImageInfo>& shift,
                           const std::uint16_t* samples, std::int32_t width, std::int32_t height,
                           std::int64_t sampleStride, float intercept, float slope,
                           std::int32_t depthFormatCode, float depthUnitValue) {
    // Both images start as NaN and the mask as 0, so a pixel skipped below, or a whole frame that
    // is not usable, needs no further writes.
    fillUnknown(depth, width, height);
    fillUnknown(shift, width, height);
    auto mask = std::make_shared<Image<std::uint8_t, NoImageInfo>>();
    mask->allocate(std::max(width, 0), std::max(height, 0));
    if (mask->pixels.size)
        std::fill(mask->pixels.data, mask->pixels.data + mask->pixels.size, std::uint8_t{0});
    const RefinementData* data = context ? context->refinement.get() : nullptr;
    const bool usable =
        data && !data->grid.empty() && samples && width > 0 && height > 0 && depth.pixels.size &&
        shift.pixels.size &&
        // Rows are placed on the grid with the column factor; rows beyond its last
        // cell have no grid to read.
        static_cast<std::int64_t>(height - 1) * RefinementData::kColumns / width < RefinementData::kRows;
    float params[3] = {unknownFloat(), unknownFloat(), unknownFloat()};
    if (usable) {
        const DepthSensorGeometry& g = data->geometry;
        params[0] = g.emitterDistance;
        params[1] = g.referenceDistance;
        params[2] = g.referencePixelSize;
        const ShiftToDepthConfig& cfg = *context->config;
        // The depth limits are converted to shifts once, so each pixel can be tested before its
        // depth is computed.
        const double lowShift = g.shift(cfg.minDepthCutOff), highShift = g.shift(cfg.maxDepthCutOff);
        const float factor = 1280.0f / static_cast<float>(width);
        std::vector<float> corr(static_cast<std::size_t>(width));
        for (std::int32_t j = 0; j < width; ++j)
            corr[j] = (static_cast<float>(j) * slope + intercept) * factor;
        const VL::Intrinsics& I = context->intrinsics;
        const int L = data->cells;
        const float cellScale = static_cast<float>(RefinementData::kColumns) / static_cast<float>(width);
        for (std::int32_t i = 0; i < height; ++i) {
            const std::uint16_t* s = samples + i * sampleStride;
            float* d = depth.row(i);
            float* t = shift.row(i);
            std::uint8_t* m = mask->row(i);
            const float y = static_cast<float>(i) * cellScale;
            const int y0 = std::min(floorIndex(y), RefinementData::kRows - 1);
            const float fy = y - static_cast<float>(y0);
            for (std::int32_t j = 0; j < width; ++j) {
                if (s[j] == 0 || s[j] == 2047) continue;
                // The correction is a linear function of the column, scaled from image to
                // reference grid pixels. The negated range test below also drops NaN, before
                // floorIndex would convert it to int.
                const float sample = static_cast<float>(s[j]) + corr[j];
                if (!(sample >= 0.0f && sample < 2048.0f)) continue;
                const float x = static_cast<float>(j) * cellScale;
                const float l = sample / RefinementData::kLayerStep;
                const int l0 = floorIndex(l);
                float R = FLT_MAX;
                // Interpolation needs layers l0 and l0 + 1, and the last layer is L. A sample
                // beyond that keeps FLT_MAX and fails the upper limit below.
                if (l0 < L) {
                    const int x0 = std::min(floorIndex(x), RefinementData::kColumns - 1);
                    const float fx = x - static_cast<float>(x0), fl = l - static_cast<float>(l0);
                    auto bilinear = [&](int layer) {
                        const float top =
                            data->at(layer, y0, x0) * (1 - fx) + data->at(layer, y0, x0 + 1) * fx;
                        const float bottom =
                            data->at(layer, y0 + 1, x0) * (1 - fx) + data->at(layer, y0 + 1, x0 + 1) * fx;
                        return top * (1 - fy) + bottom * fy;
                    };
                    R = bilinear(l0) * (1 - fl) + bilinear(l0 + 1) * fl;
                }
                if (std::isnan(R) || !(R >= lowShift && R < highShift)) continue;
                t[j] = R;
                d[j] = static_cast<float>(g.A / (static_cast<double>(R) + g.B) + g.offset);
                // Clamped before the conversion: a degenerate model can give shifts no int holds.
                const float rounded = std::min(std::max(R + 0.5f, static_cast<float>(data->shiftMin)),
                                               static_cast<float>(data->shiftMax));
                const std::int32_t r = static_cast<std::int32_t>(rounded);
                // With no radii, or shiftMax below shiftMin, k falls outside the table. The pixel
                // then keeps its depth but stays 0 in the mask.
                const std::size_t k = static_cast<std::size_t>(r - data->shiftMin);
                if (k >= data->radiusA.size()) continue;
                const float r2 = static_cast<float>(j) < I.cx ? data->radiusA[k] : data->radiusB[k];
                // Offsets are scaled to the 320 x 240 image in which the radii are given. Column
                // 100 of 640 with cx 320 gives -110, and on the row of cy its square 12100 lies
                // inside a radius of 176, squared 30976.
                const float yy = (static_cast<float>(i) - I.cy) * 240.0f / static_cast<float>(I.height);
                const float xx = (static_cast<float>(j) - I.cx) * 320.0f / static_cast<float>(I.width);
                m[j] = r2 > xx * xx + yy * yy ? 0xFF : 0;
            }
        }
    }
    setDepthImageInfo(depth, metadata, params, depthFormatCode, depthUnitValue, mask);
    setDepthImageInfo(shift, metadata, params, depthFormatCode, depthUnitValue, mask);
}

}  // namespace kv
