/*
 * Draws the controllers as the left camera sees them into the sparse left depth, and also into a
 * depth layer of their own that is zeroed before each drawing.
 */
#include <algorithm>

#include "passthrough/pipeline/depth_pipeline_state.h"

namespace norvik {

void DepthPipelineState::drawLeftControllers(const DepthRunInput& input) {
    using O = DepthFromStereoOptions;
    if (options.postprocessingFilter == O::FilterNone ||
        options.renderingType == ControllersRenderer::RenderingNone ||
        (options.backgroundProcessing && options.addDilatedController == O::DilatedControllerAtWarp) ||
        !input.controllers)
        return;
    // Only one view is drawn here, so the both-views kind becomes plain key points.
    const ControllersRenderer::RenderingType type =
        options.renderingType == ControllersRenderer::RenderingKeyPointsBothViews
            ? ControllersRenderer::RenderingKeyPoints
            : options.renderingType;
    if (leftControllerDepth.width != leftSparseDepth.width ||
        leftControllerDepth.height != leftSparseDepth.height)
        leftControllerDepth.allocate(leftSparseDepth.width, leftSparseDepth.height);
    for (int32_t r = 0; r < leftControllerDepth.height; ++r)
        std::fill(leftControllerDepth.row(r), leftControllerDepth.row(r) + leftControllerDepth.width, 0.0f);
    controllersRenderer.setup(type);
    // The left camera is the reference, so nothing is moved; the right view passes rightFromLeft
    // here.
    kv::Affine3x4 identity;
    identity.setIdentity();
    const VL::Intrinsics& camera = input.leftCamera ? *input.leftCamera : input.leftImage->info.intrinsics;
    // The confidence is only drawn into when it has the depth's size.
    ConfidenceImage* confidence =
        leftConfidence.width == leftSparseDepth.width && leftConfidence.height == leftSparseDepth.height
            ? &leftConfidence
            : nullptr;
    // Only the size is cut, focal lengths and centre stay: a 640x480 camera over a 320x240 depth
    // becomes a 320x240 view, so that it does not exceed the depth image.
    VL::Intrinsics view = camera;
    view.width = std::min(camera.width, leftSparseDepth.width);
    view.height = std::min(camera.height, leftSparseDepth.height);
    leftControllersRendered = controllersRenderer.render(input.controllers, view, &leftSparseDepth,
                                                         confidence, &leftControllerDepth, identity);
}

}  // namespace norvik
