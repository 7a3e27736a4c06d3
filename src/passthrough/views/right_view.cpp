/*
 * Fills the right camera's sparse depth and confidence from left-view data, then draws the
 * controllers over them. computeRightView chooses the dense or the sparse left depth and hands it
 * to warpLeftDepthToRight, which sizes both outputs and runs one strategy: a point-wise 3D warp
 * with thinning, a mesh drawn on the GPU, or a shift along the row. The disparity strategy does
 * not use the depth it is handed; it works from the pipeline's own secondDisparity or
 * leftSparseDepth.
 */
#include "passthrough/views/right_view.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "passthrough/pipeline/depth_pipeline_state.h"
#include "passthrough/views/forward_warp_depth.h"

namespace norvik {
namespace {

using O = DepthFromStereoOptions;

// Upper limit for the request count used as confidence: request 5 writes 5, request 1000 writes
// 200.
constexpr float kMaxWarpConfidence = 200.0f;

// An image that already has the size keeps its old pixels, so callers must fill it before they
// write only parts of it.
void sizeTo(ConfidenceImage& image, int32_t w, int32_t h) {
    if (image.width != w || image.height != h) image.allocate(w, h);
}

void fill(ConfidenceImage& image, float value) {
    for (int32_t r = 0; r < image.height; ++r) std::fill(image.row(r), image.row(r) + image.width, value);
}

}  // namespace

void shiftWarpDepthToRight(const kv::Image<float, kv::NoImageInfo>& leftDepth,
                           const kv::Image<float, kv::NoImageInfo>& leftConfidence,
                           kv::Image<float, kv::NoImageInfo>& rightDepth,
                           kv::Image<float, kv::NoImageInfo>& rightConfidence, float fx, float baselineMm) {
    const int32_t w = leftDepth.width, h = leftDepth.height;
    sizeTo(rightDepth, w, h);
    sizeTo(rightConfidence, w, h);
    fill(rightDepth, 0.0f);
    fill(rightConfidence, 0.0f);
    // A confidence image of another size counts as absent: the depth still moves, with confidence
    // 0.
    const bool withConfidence = leftConfidence.width == w && leftConfidence.height == h;
    for (int32_t i = 0; i < h; ++i) {
        const float* z = leftDepth.row(i);
        float* d = rightDepth.row(i);
        float* c = rightConfidence.row(i);
        for (int32_t j = 0; j < w; ++j) {
            const float Z = z[j];
            // Written as a negation so that NaN is skipped along with 0 and negative depth.
            if (!(Z > 0.0f)) continue;
            // Single precision, as the disparity is defined: a wider type moves some pixels by one.
            const float shift = fx * baselineMm / Z;
            // Disparities beyond a row cannot land in it; this also keeps non-finite ones from
            // the integer conversion.
            if (!(shift >= 0.0f && shift <= static_cast<float>(j))) continue;
            // The shift is cut to whole pixels. With fx 400 and a baseline of 60 mm, a depth of
            // 700 mm gives 34.28, so column 100 lands on column 66.
            const int32_t m = j - static_cast<int32_t>(shift);
            if (m < 0 || m >= w) continue;
            // Plain overwriting needs no depth test: j only grows, so a later arrival at the same
            // m has shifted further and is nearer. At fx 400 and 60 mm, column 100 at 1000 mm and
            // column 105 at about 828 mm both land on 76, and the second stays.
            d[m] = Z;
            c[m] = withConfidence ? leftConfidence.row(i)[j] : 0.0f;
        }
    }
}

void DepthPipelineState::warpLeftDepthToRight(int32_t strategy, const GrayCameraImage& leftImage,
                                              const DepthImage& leftDepth, DepthImage& rightSparse,
                                              ConfidenceImage& rightConfidence) {
    const int32_t w = leftImage.width, h = leftImage.height;
    sizeTo(rightSparse, w, h);
    sizeTo(rightConfidence, w, h);
    if (strategy == O::WarpOnProcessor) {
        fill(rightConfidence, 0.0f);
        fill(rightSparse, 0.0f);
        // The request count, never carried: a first request's pixels get 1.
        const float c = std::min(static_cast<float>(requestCount), kMaxWarpConfidence);
        forwardWarpDepth(leftDepth, rightSparse, leftImage, rightFromLeft, &rightConfidence, c);
        // One pixel thinner around every hole the warp left.
        const DepthImage copy = rightSparse;
        // Neighbours are read from the copy while zeros go into rightSparse. Testing the image
        // being thinned would make each removed pixel a hole for the next one and eat away whole
        // areas. The outermost rows and columns are not tested, as they lack a neighbour.
        for (int32_t r = 1; r < h - 1; ++r) {
            const float* above = copy.row(r - 1);
            const float* here = copy.row(r);
            const float* below = copy.row(r + 1);
            for (int32_t k = 1; k < w - 1; ++k) {
                if (!(here[k] > 1.0f)) continue;
                // Four neighbours count; a hole that touches only diagonally removes nothing.
                if (here[k - 1] == 0.0f || above[k] == 0.0f || here[k + 1] == 0.0f || below[k] == 0.0f) {
                    rightSparse.row(r)[k] = 0.0f;
                    rightConfidence.row(r)[k] = 0.0f;
                }
            }
        }
    } else if (strategy == O::WarpOnGpu) {
        // The result can be ignored, since a failed warp leaves both images cleared.
        gpuWarp.warp(leftImage, leftDepth, rightFromLeft, rightSparse, rightConfidence);
    } else if (strategy == O::WarpByDisparity) {
        const float fx = leftImage.info.intrinsics.fx;
        if (options.sparseDepthCleaningAlgo == O::CleaningLeftRightCheck) {
            // No left depth is moved here: secondDisparity is turned straight into depth, and its
            // validity mask becomes confidence 1 or 0.
            fill(rightSparse, 0.0f);
            kv::Image<uint8_t, kv::NoImageInfo> validity;
            disparityToDepth(secondDisparity, rightSparse, nullptr, options.minDepth, options.maxDepth,
                             -16.0f, fx, baselineMm, 0.0f, &validity);
            fill(rightConfidence, 0.0f);
            const int32_t rows = std::min(h, validity.height), cols = std::min(w, validity.width);
            for (int32_t r = 0; r < rows; ++r)
                for (int32_t k = 0; k < cols; ++k)
                    rightConfidence.row(r)[k] = validity.row(r)[k] ? 1.0f : 0.0f;
        } else {
            shiftWarpDepthToRight(leftSparseDepth, leftConfidence, rightSparse, rightConfidence, fx,
                                  baselineMm);
        }
    }
}

int32_t DepthPipelineState::computeRightView(const DepthRunInput& input, DepthRunOutput& output) {
    // Before densifying (the parallel mode) only the sparse left depth exists.
    const bool dense = options.densifySidesInParallel == 0 && output.leftDepth;
    warpLeftDepthToRight(options.leftToRightWarpingStrategy, *input.leftImage,
                         dense ? *output.leftDepth : leftSparseDepth, rightSparseDepth, rightConfidence);
    // The warped depth is complete at this point, so skipping the controllers still counts as
    // produced.
    if (options.renderingType == ControllersRenderer::RenderingNone ||
        (options.backgroundProcessing && options.addDilatedController == O::DilatedControllerAtWarp) ||
        !input.controllers)
        return DepthProduced;
    const ControllersRenderer::RenderingType type =
        options.renderingType == ControllersRenderer::RenderingKeyPointsBothViews
            ? ControllersRenderer::RenderingKeyPoints
            : options.renderingType;
    sizeTo(rightControllerDepth, rightSparseDepth.width, rightSparseDepth.height);
    fill(rightControllerDepth, 0.0f);
    controllersRenderer.setup(type);
    const VL::Intrinsics& camera = input.rightCamera ? *input.rightCamera : input.leftImage->info.intrinsics;
    rightControllersRendered = controllersRenderer.render(
        input.controllers, camera, &rightSparseDepth, &rightConfidence, &rightControllerDepth, rightFromLeft);
    return DepthProduced;
}

}  // namespace norvik
