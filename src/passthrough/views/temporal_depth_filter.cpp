/*
 * Steadies sparse depth by keeping a fused depth and a weight per pixel that follow the camera. On
 * each run TemporalDepthFilter::warp moves that state from the previous pose to the current one
 * and fuses the new measurements into it. filter() then replaces the run's depth by the fused
 * pixels of high weight, once enough runs have passed, and fills the image border in either case.
 * Weights run from 0 to 1, and NaN marks a pixel without history.
 */
#include "passthrough/views/temporal_depth_filter.h"

#include <cmath>
#include <cstring>

#include "core/math/nan.h"
#include "sensor/visual/visual_logger.h"
#include "passthrough/views/forward_warp_depth.h"

namespace norvik {
namespace {

// Low but above 0, so border pixels copied from further in stay distinct from fused ones, which
// get 1.
constexpr float kBorderConfidence = 0.0039f;

void fill(FilterDepthImage& image, int32_t width, int32_t height, float value) {
    image.allocate(width, height);
    for (int32_t r = 0; r < height; ++r) std::fill(image.row(r), image.row(r) + width, value);
}

bool hasPixels(const FilterDepthImage& image) {
    return image.width != 0 && image.height != 0;
}

}  // namespace

TemporalFusionState::TemporalFusionState(int32_t w, int32_t h, const VL::Intrinsics& cameraModel)
    : width(w), height(h), camera(cameraModel) {
    fill(fusedDepth, w, h, 0.0f);
    fill(weights, w, h, kv::unknownFloat());
}

void TemporalFusionState::warp(const kv::Affine3x4& relative) {
    // The warp needs its source apart from its target, and the target must be cleared first.
    const FilterDepthImage copy = fusedDepth;
    fill(fusedDepth, width, height, 0.0f);
    // weights is both input and output. A pixel that no point reaches comes back with depth 0 and
    // weight 0, not NaN; update() therefore treats weight 0 without a measurement as empty.
    forwardWarpDepthCarryingConfidence(copy, fusedDepth, camera, relative, weights);
}

// Each pixel goes one of three ways: without a measurement it ages, a first measurement starts it,
// and a further one is blended in or, if it disagrees, empties it. The loops run over the state's
// size, so depth must not be smaller.
void TemporalFusionState::update(const FilterDepthImage& depth) {
    // The tolerance line passes through 10 mm at 100 mm.
    constexpr float kSlope = 0.16779661f;
    constexpr float kOffset = 10.0f - 100.0f * kSlope;
    for (int32_t r = 0; r < height; ++r) {
        const float* d = depth.row(r);
        float* f = fusedDepth.row(r);
        float* wt = weights.row(r);
        for (int32_t c = 0; c < width; ++c) {
            const float D = d[c];
            float& F = f[c];
            float& W = wt[c];
            if (D == 0.0f) {
                // A pixel measured just once does not survive a run without a measurement.
                if (W == 0.0f) {
                    F = 0.0f;
                    W = kv::unknownFloat();
                } else if (F > 0.0f) {
                    // A miss costs half a unit of weight: 0.9 falls to 0.4, and the second miss
                    // empties the pixel.
                    W = static_cast<float>(static_cast<double>(W) - 0.5);
                    if (!(W > 0.0f)) {
                        W = kv::unknownFloat();
                        F = 0.0f;
                    }
                }
                continue;
            }
            if (F == 0.0f) {
                F = D;
                // Weight 0 lets the next agreeing measurement decide alone: (0 * F + w * D) / w is
                // D.
                W = 0.0f;
                continue;
            }
            const float sigma = kSlope * F + kOffset;
            const float x = (D - F) * (D - F) / (sigma * sigma);
            // (1 - x/16)^16 by four squarings: close to exp(-x), exactly 0 from x = 16.
            float w = std::max(-x, -16.0f) * 0.0625f + 1.0f;
            // At F = 1000 the tolerance is about 161 mm, so a measurement of 1100 gives x near
            // 0.39 and w near 0.68.
            w *= w;
            w *= w;
            w *= w;
            w *= w;
            // Below 0.4 the old depth and the new one are both dropped, and the next measurement
            // starts afresh. At 1000 mm this happens from a difference of about 152 mm.
            if (static_cast<double>(w) < 0.4) {
                F = 0.0f;
                W = kv::unknownFloat();
            } else {
                // F has to be computed before W changes, as it uses the old weight. The divisor is
                // at least about 0.4 here. With perfect agreement W goes 0, 0.5, 0.75, so the
                // third measurement is the first to pass the 0.6 in filter().
                F = (W * F + w * D) / (W + w);
                W = (w + W) * 0.5f;
            }
        }
    }
    kv::VisualLogger& logger = kv::VisualLogger::instance();
    if (logger.verbosity >= 2) {
        auto image = std::make_shared<kv::GrayCameraImage>();
        image->allocate(width, height);
        for (int32_t r = 0; r < height; ++r) {
            const float* wt = weights.row(r);
            uint8_t* g = image->row(r);
            for (int32_t c = 0; c < width; ++c) {
                const float v = wt[c] * 255.0f;
                // Weights stay within 0 to 1, so only NaN needs keeping away from the cast.
                g[c] = std::isnan(v) ? 0 : static_cast<uint8_t>(static_cast<int32_t>(v) & 0xff);
            }
        }
        logger.showGrayImage(image, "[After update] weights");
    }
}

void TemporalDepthFilter::warp(const FilterDepthImage& depth, const kv::GrayCameraImage& cameraImage,
                               const kv::Affine3x4& pose) {
    if (!initialised_ || fusion_->width != depth.width || fusion_->height != depth.height) {
        fusion_ =
            std::make_unique<TemporalFusionState>(depth.width, depth.height, cameraImage.info.intrinsics);
        initialised_ = true;
        // A moved state of the old size means nothing in the new view.
        previousPose_ = kv::Affine3x4();
    }
    // Previous camera to world, then world to current camera. NaN in the previous pose means there
    // is nothing to move from.
    if (!previousPose_.hasNan()) fusion_->warp(kv::composePoses3x4(pose.inverse(), previousPose_));
    previousPose_ = pose;
    fusion_->update(depth);
    ++fusedRuns_;
}

void TemporalDepthFilter::filter(FilterDepthImage& depth, FilterDepthImage& confidence) {
    const bool withConfidence =
        hasPixels(confidence) && confidence.width == depth.width && confidence.height == depth.height;
    // Output starts with the 21st fused run; before that the sparse depth passes through with only
    // its border filled.
    if (fusedRuns_ > kRunsBeforeOutput && fusion_ && fusion_->width == depth.width &&
        fusion_->height == depth.height) {
        for (int32_t r = 0; r < depth.height; ++r) {
            float* d = depth.row(r);
            float* c = withConfidence ? confidence.row(r) : nullptr;
            const float* f = fusion_->fusedDepth.row(r);
            const float* w = fusion_->weights.row(r);
            for (int32_t x = 0; x < depth.width; ++x) {
                // NaN fails the comparison, so pixels without history give 0.
                d[x] = static_cast<double>(w[x]) > 0.6 ? f[x] : 0.0f;
                if (c) c[x] = d[x] > 0.0f ? 1.0f : 0.0f;
            }
        }
    }
    // An empty image tells fillBorder to write no confidence.
    FilterDepthImage none;
    fillBorder(depth, withConfidence ? confidence : none);
}

void TemporalDepthFilter::fillBorder(FilterDepthImage& depth, FilterDepthImage& confidence) {
    const int32_t W = depth.width, H = depth.height;
    const bool withConfidence = hasPixels(confidence) && confidence.width == W && confidence.height == H;
    auto set = [&](int32_t r, int32_t c, float value) {
        depth.row(r)[c] = value;
        if (withConfidence) confidence.row(r)[c] = kBorderConfidence;
    };
    auto value = [&](int32_t r, int32_t c) { return depth.row(r)[c]; };
    // The search starts at row 1 and runs down the column, so the value may come from far inside;
    // a column without one is left as it is.
    if (H >= 3) {
        for (int32_t c = 1; c <= W - 2; ++c)
            for (int32_t r = 1; r <= H - 2; ++r)
                if (value(r, c) != 0.0f) {
                    const float v = value(r, c);
                    set(0, c, v);
                    set(1, c, v);
                    break;
                }
    }
    if (H >= 4) {
        for (int32_t c = 1; c <= W - 2; ++c)
            for (int32_t r = H - 2; r >= 2; --r)
                if (value(r, c) != 0.0f) {
                    const float v = value(r, c);
                    set(H - 1, c, v);
                    set(H - 2, c, v);
                    break;
                }
    }
    if (W >= 3) {
        // Covers all rows, including those just filled at the top and bottom: that is how the
        // corners get values. Doing the columns first would miss them.
        for (int32_t r = 0; r < H; ++r)
            for (int32_t c = 1; c <= W - 2; ++c)
                if (value(r, c) != 0.0f) {
                    const float v = value(r, c);
                    set(r, 0, v);
                    set(r, 1, v);
                    break;
                }
        for (int32_t r = 0; r < H; ++r)
            for (int32_t c = W - 1; c >= 2; --c)
                if (value(r, c) != 0.0f) {
                    const float v = value(r, c);
                    set(r, W - 1, v);
                    set(r, W - 2, v);
                    break;
                }
    }
}

}  // namespace norvik
