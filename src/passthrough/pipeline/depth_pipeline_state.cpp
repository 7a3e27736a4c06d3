/*
 * Carries a stereo pair from grey views to depth: match, clean, check coverage, densify, merge the
 * controllers and remember the pose. run() drives the chain, either left side first and right side
 * after, or with both sides densified together on a pool; the sequential path can also apply the
 * temporal filter, edge refinement and erosion. Stages hand their results on through members such
 * as disparity, extended, leftSparseDepth and leftConfidence, so their order matters and one
 * object serves one run at a time. A run that ends too sparse leaves the remembered pose as it
 * was.
 */
#include "passthrough/pipeline/depth_pipeline_state.h"

#include <algorithm>
#include <cstring>

#include "core/math/nan.h"
#include "sensor/visual/visual_logger.h"

namespace norvik {

namespace {

using O = DepthFromStereoOptions;

// This is a header over the image's own pixels, not a copy, so it must not outlive the image. Mat
// takes a non-const pointer, hence the cast; the callers here only read through it. The stride is
// the row step in bytes.
cv::Mat matOver(const GrayCameraImage& image) {
    return cv::Mat(image.height, image.width, CV_8UC1, const_cast<uint8_t*>(image.pixels.data),
                   static_cast<size_t>(image.stride));
}

template <class T, class I>
void fillImage(kv::Image<T, I>& image, int32_t width, int32_t height, T value) {
    if (image.width != width || image.height != height) image.allocate(width, height);
    // Filling goes row by row because the stride may make a row longer than its visible width.
    for (int32_t r = 0; r < image.height; ++r) std::fill(image.row(r), image.row(r) + image.width, value);
}

// The width of 0 this leaves is what computeInitialDepth later reads as no confidence from the
// cleaning.
void clearImage(ConfidenceImage& image) {
    image = ConfidenceImage();
}

// The region of an extended disparity where the input view sits, copied into a W x H image.
void copyRegion(const cv::Mat& extended, const cv::Rect& region, DisparityImage& target) {
    if (target.width != region.width || target.height != region.height)
        target.allocate(region.width, region.height);
    // The view already has the region's size and type, so copyTo writes into the target's memory
    // instead of allocating a matrix of its own.
    cv::Mat view(target.height, target.width, CV_16SC1, target.pixels.data,
                 static_cast<size_t>(target.stride));
    extended(region).copyTo(view);
}

std::shared_ptr<DepthImage> showableCopy(const DepthImage& image) {
    return std::make_shared<DepthImage>(image);
}

}  // namespace

DepthPipelineState::DepthPipelineState(DepthFromStereo* owner_, const DepthFromStereoOptions& options_)
    : owner(owner_),
      options(options_),
      angularSpeed(kv::unknownFloat()),
      linearSpeed(kv::unknownFloat()),
      previousTimestamp(kv::unknownDouble()),
      previousAngularSpeed(kv::unknownFloat()),
      previousLinearSpeed(kv::unknownFloat()),
      baselineMm(kv::unknownFloat()) {
    rightFromLeft.setIdentity();
    // run() uses temporalFilter without a null check whenever the option is set, so the option
    // must not be switched on after construction.
    if (options.useTemporalFilter) temporalFilter = std::make_unique<TemporalDepthFilter>();
}

DepthPipelineState::~DepthPipelineState() {
    // Queued estimates work on the members of closeDepth, so they must finish before those members
    // are destroyed.
    drainCloseDepthQueue();
    kv::WorkerThreadPool::destroy(bilateralPool);
    kv::WorkerThreadPool::destroy(solverCellPool);
}

void DepthPipelineState::drainCloseDepthQueue() {
    // On a serial queue the empty block runs last, so the synchronous call returns once the
    // earlier blocks are done. Configurations without the queue have nothing to wait for.
    if (closeDepth.queue) kv::cxx_dispatch_sync(closeDepth.queue, [] {});
}

// A negative margin means no extension. The result can be negative, as 96 disparities with a
// margin of 128 give -32, so callers clamp it to 0.
int32_t DepthPipelineState::extensionWidth() const {
    return options.sgbmLeftMargin >= 0 ? options.sgbmNumDisparities - options.sgbmLeftMargin : 0;
}

void DepthPipelineState::matchSemiGlobal(const GrayCameraImage& left, const GrayCameraImage& right) {
    // The stock matcher has no first-column setting: zero columns put left of both views move its
    // first computed column onto the wanted one, and the crop takes the input's columns back.
    const int32_t e = std::max(0, extensionWidth());
    const int32_t w = left.width, h = left.height;
    // With minimum disparity 0, 96 disparities and a margin of 32, e is 64. The matcher starts at
    // extended column 96, which is input column 96 - 64 = 32. Both views shift equally, so the
    // disparities themselves do not change.
    cv::Mat extendedLeft = cv::Mat::zeros(h, w + e, CV_8UC1);
    cv::Mat extendedRight = cv::Mat::zeros(right.height, right.width + e, CV_8UC1);
    matOver(left).copyTo(extendedLeft(cv::Rect(e, 0, w, h)));
    // The right view is copied at its own size, and the matcher demands equal sizes, so both views
    // must match here; matchBlocks crops instead.
    matOver(right).copyTo(extendedRight(cv::Rect(e, 0, right.width, right.height)));
    cv::Mat extendedDisparity = cv::Mat::zeros(h, w + e, CV_16SC1);
    sgbm->compute(extendedLeft, extendedRight, extendedDisparity);
    // Mat assignment shares the pixels by reference count, so the extended views and disparity
    // outlive these locals for later stages.
    extended = {extendedLeft, extendedRight, extendedDisparity};
    copyRegion(extendedDisparity, cv::Rect(e, 0, w, h), disparity);
}

void DepthPipelineState::matchBlocks(const GrayCameraImage& left, const GrayCameraImage& right) {
    BlockMatcherBuffers& b = matcherBuffers;
    const int32_t w = left.width, h = left.height;
    // Made for the first size and made again whenever the views change size.
    if (!b.bmBuffersCreated || b.bmRegion.width != w || b.bmRegion.height != h) {
        // The extension is fixed together with the buffers, so a changed margin takes effect only
        // when the view size changes.
        b.bmExtension = options.sgbmLeftMargin >= 0 ? std::max(0, extensionWidth()) : 0;
        b.bmRegion = cv::Rect(b.bmExtension, 0, w, h);
        b.bmLeft = cv::Mat(h, w + b.bmExtension, CV_8UC1);
        b.bmRight = cv::Mat(h, w + b.bmExtension, CV_8UC1);
        b.bmDisparity = cv::Mat(h, w + b.bmExtension, CV_16SC1);
        b.bmBuffersCreated = true;
    }
    b.bmLeft.setTo(0);
    matOver(left).copyTo(b.bmLeft(b.bmRegion));
    // Clearing matters beyond the zero columns: a right view smaller than the left would otherwise
    // leave the previous frame's pixels at its edges.
    b.bmRight.setTo(0);
    // The right view is cut to the left one's size: 642 columns against 640 lose the last two, and
    // a narrower view leaves zeros.
    const cv::Rect rightRegion(b.bmExtension, 0, std::min(w, right.width), std::min(h, right.height));
    matOver(right)(cv::Rect(0, 0, rightRegion.width, rightRegion.height)).copyTo(b.bmRight(rightRegion));
    b.bmDisparity.setTo(0);
    bandedMatcher.compute(*bm, b.bmLeft, b.bmRight, b.bmDisparity);
    // These share memory with the persistent buffers, so the next match overwrites them; disparity
    // below gets its own copy.
    extended = {b.bmLeft, b.bmRight, b.bmDisparity};
    copyRegion(b.bmDisparity, b.bmRegion, disparity);
}

int32_t DepthPipelineState::computeInitialDepth(const DepthRunInput& input, DepthRunOutput& output,
                                                DepthRunExtraImages* extras) {
    // Returns before cleaning, controller drawing and the coverage check, leaving leftSparseDepth
    // as it was.
    if (options.initialDepthAlgo == O::InitialDepthNone) return DepthProduced;
    const GrayCameraImage& left = *input.leftImage;
    const GrayCameraImage& right = *input.rightImage;
    // Posted first, so that the close-range pair is matched while the main matcher runs.
    if (closeDepth.queue && closeDepth.matcher && input.pose) closeDepth.post(left, right, *input.pose);
    switch (options.initialDepthAlgo) {
        case O::InitialDepthSgbmLeftMargin:
        case O::InitialDepthSgbm:
            if (sgbm) matchSemiGlobal(left, right);
            break;
        case O::InitialDepthBm:
            if (bm) matchBlocks(left, right);
            break;
        default:
            break;
    }
    // Cleared before the cleaning so that the previous run's confidence cannot pass for this
    // one's.
    clearImage(leftConfidence);
    cleanSparseDepth(input);
    if (leftConfidence.width == 0 && options.postprocessingFilter != O::FilterNone) {
        // When the cleaning gave no confidence, a later filter gets a plain one: 0 where depth is
        // exactly 0, otherwise 1.
        leftConfidence.allocate(leftSparseDepth.width, leftSparseDepth.height);
        for (int32_t r = 0; r < leftSparseDepth.height; ++r) {
            const float* d = leftSparseDepth.row(r);
            float* c = leftConfidence.row(r);
            for (int32_t x = 0; x < leftSparseDepth.width; ++x) c[x] = d[x] == 0.0f ? 0.0f : 1.0f;
        }
    }
    // Drawn after the default confidence, which so comes from the cleaned depth alone, and before
    // the coverage count, which sees the drawn depth.
    drawLeftControllers(input);
    kv::VisualLogger& logger = kv::VisualLogger::instance();
    if (logger.verbosity >= 2)
        logger.showDepthImage(showableCopy(leftSparseDepth), "Sparse left depth frame", 0.001f);
    // Copied before the coverage check, so callers can inspect a too-sparse frame as well.
    if (extras) {
        if (extras->sparseLeftDepth) *extras->sparseLeftDepth = leftSparseDepth;
        if (extras->leftConfidence) *extras->leftConfidence = leftConfidence;
    }
    // The sequential path of run() makes the coverage check itself, after the temporal filter has
    // worked on the depth.
    if (options.useTemporalFilter) return DepthProduced;
    return checkSparseCoverage(input, output);
}

int32_t DepthPipelineState::checkSparseCoverage(const DepthRunInput& input, DepthRunOutput& output) {
    const int32_t w = input.leftImage->width, h = input.leftImage->height;
    const int32_t rows = std::min(h, leftSparseDepth.height), cols = std::min(w, leftSparseDepth.width);
    int64_t n = 0;
    for (int32_t r = 0; r < rows; ++r) {
        const float* d = leftSparseDepth.row(r);
        for (int32_t c = 0; c < cols; ++c) n += d[c] > 0.0f;
    }
    // The share is of the input view, not of the sparse image. For 640 x 480, or 307200 pixels,
    // 30720 with depth give 10 % and pass, while 30719 fail. The 64-bit product cannot overflow.
    const float percent = static_cast<float>(n) / static_cast<float>(int64_t(w) * h) * 100.0f;
    // The negated test also lets an empty view through: 0 / 0 is NaN, which is not below the
    // limit, so the outputs stay untouched.
    if (!(percent < kMinSparseCoveragePercent)) return DepthProduced;
    // leftDepth must be set here, whereas a null rightDepth is skipped.
    fillImage(*output.leftDepth, w, h, kFallbackDepthMm);
    if (options.computeRightDepth != 0 && output.rightDepth)
        fillImage(*output.rightDepth, w, h, kFallbackDepthMm);
    return DepthTooSparse;
}

void DepthPipelineState::bookkeepPose(const DepthRunInput& input) {
    if (!(options.solverOptions.temporalConsistentStrategy ==
              HardwareFriendlyBilateralSolver::TemporalBlendWhileStill ||
          options.backgroundProcessing || options.sparseDepthCleaningAlgo == O::CleaningWlsCloseDepthSlow))
        return;
    // The configurations that get this far must supply a pose, as it is read without a check.
    previousPose = *input.pose;
    previousTimestamp = input.timestamp;
    // The speeds move to the previous slots before being reset, and clearing speedsMeasured lets
    // the next run measure again.
    previousAngularSpeed = angularSpeed;
    previousLinearSpeed = linearSpeed;
    angularSpeed = kv::unknownFloat();
    linearSpeed = kv::unknownFloat();
    speedsMeasured = false;
}

void DepthPipelineState::addControllerDepth(const DepthRunInput& input, DepthRunOutput& output, bool right) {
    // With background processing the merge happens here only for DilatedControllerEveryRun; in the
    // foreground any choice but none merges.
    const bool wanted = options.backgroundProcessing
                            ? options.addDilatedController == O::DilatedControllerEveryRun
                            : options.addDilatedController != O::DilatedControllerNone;
    if (!wanted || !input.controllers) return;
    if (leftControllersRendered && output.leftDepth)
        addDilatedControllerDepth(*output.leftDepth, leftControllerDepth);
    if (right && rightControllersRendered && output.rightDepth)
        addDilatedControllerDepth(*output.rightDepth, rightControllerDepth);
}

int32_t DepthPipelineState::run(const DepthRunInput& input, DepthRunOutput& output,
                                DepthRunExtraImages* extras) {
    if (options.densifySidesInParallel != 0 && bilateralPool) {
        // As in sequential mode, a too-sparse frame is not densified and keeps its run state.
        const int32_t result = computeInitialDepth(input, output, extras);
        if (result != DepthProduced) return result;
        // Both sides must see one measure of the run.
        if (options.postprocessingFilter == O::FilterHardwareFriendlyBilateral &&
            options.blurGuideImage != 0 &&
            options.solverOptions.temporalConsistentStrategy ==
                HardwareFriendlyBilateralSolver::TemporalBlendWhileStill &&
            input.pose)
            measureHeadMotion(input.timestamp, *input.pose);
        // Must come before the parallel part, since densifying the right side needs its sparse
        // depth. Unlike in the sequential path, the left side is not yet dense at this point.
        computeRightView(input, output);
        bilateralPool->parallelForChunks(0, 2, [&](int64_t, int64_t first, int64_t last) {
            // A chunk may hold one side or both, hence the loop; side 1 is the left and side 0 the
            // right.
            for (int64_t side = first; side < last; ++side) densify(input, output, side == 1);
        });
        addControllerDepth(input, output, true);
        bookkeepPose(input);
        return DepthProduced;
    }
    int32_t result = computeInitialDepth(input, output, extras);
    if (result == DepthProduced) {
        if (options.useTemporalFilter) {
            // Without a pose the filter receives a default-constructed one. The coverage check
            // below then judges the filtered depth.
            temporalFilter->warp(leftSparseDepth, *input.leftImage,
                                 input.pose ? *input.pose : kv::Affine3x4());
            temporalFilter->filter(leftSparseDepth, leftConfidence);
            result = checkSparseCoverage(input, output);
        }
        if (result == DepthProduced) {
            densify(input, output, true);
            if (options.refineDepthDiscontinuities && output.leftDepth)
                refineDiscontinuities(*output.leftDepth);
        }
    }
    // Leaves before bookkeepPose, so the next run measures its motion from the last pose that
    // produced depth.
    if (result != DepthProduced) return result;
    if (options.computeRightDepth != 0) {
        computeRightView(input, output);
        densify(input, output, false);
    }
    addControllerDepth(input, output, options.computeRightDepth != 0);
    // Erosion comes after the controller merge and so works on the merged depth; the right image
    // takes part only when right depth is computed.
    if (options.postProcessingStrategy == O::PostProcessingErode && output.leftDepth)
        erodeDepth(*output.leftDepth, options.computeRightDepth != 0 ? output.rightDepth : nullptr);
    // Last, because the stages above may still compare this pose with the previous one; storing it
    // earlier would make the camera seem still.
    bookkeepPose(input);
    return result;
}

}  // namespace norvik
