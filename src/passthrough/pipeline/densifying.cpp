/*
 * Turns one side's sparse depth and confidence into a dense depth image with the filter the
 * options select, and adjusts depth images in place. densify picks the side's guide, inputs and
 * output, and returns without writing when something the chosen filter needs is absent. The planar
 * solver and the remote stage serve both sides, so their use is serialised by
 * sharedDensifierMutex. The erosion, discontinuity and controller steps are separate calls that
 * work on whatever depth they are given.
 */
#include <algorithm>
#include <cfloat>
#include <cmath>

#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc/edge_filter.hpp>

#include "sensor/visual/visual_logger.h"
#include "passthrough/pipeline/depth_pipeline_state.h"
#include "remote/remote_multiview_depth_stage.h"

namespace norvik {

namespace {

using O = DepthFromStereoOptions;

// With sigma 8 over 5 taps, the outermost weight along an axis is still about 0.97 of the
// centre's, so this blur is close to a plain 5 x 5 mean.
constexpr int kGuideBlurSize = 5;
constexpr double kGuideBlurSigma = 8.0;
constexpr float kErosionKeepsAbove = 500.0f;
constexpr float kRefinementSkipsAbove = 3000.0f;
constexpr float kDiscontinuityStep = 100.0f;

cv::Mat matOver(const kv::Image<uint8_t, kv::CameraImageInfo>& image) {
    return cv::Mat(image.height, image.width, CV_8UC1, const_cast<uint8_t*>(image.pixels.data),
                   static_cast<size_t>(image.stride));
}

// A header on the image's own pixels, so OpenCV output written through it lands in the image. That
// holds only while the output has the same size and type; otherwise OpenCV gives the header new
// memory and the image stays unchanged.
cv::Mat matOver(const DepthImage& image) {
    return cv::Mat(image.height, image.width, CV_32FC1, const_cast<uint8_t*>(image.pixels.data),
                   static_cast<size_t>(image.stride));
}

// An image that already fits keeps its old pixels, so the caller must write or clear them.
void sizeToGuide(DepthImage& image, const GrayCameraImage& guide) {
    if (image.width != guide.width || image.height != guide.height) image.allocate(guide.width, guide.height);
}

GrayCameraImage blurredGuide(const GrayCameraImage& guide) {
    GrayCameraImage blurred;
    blurred.allocate(guide.width, guide.height);
    cv::Mat target = matOver(blurred);
    cv::GaussianBlur(matOver(guide), target, cv::Size(kGuideBlurSize, kGuideBlurSize), kGuideBlurSigma,
                     kGuideBlurSigma);
    return blurred;
}

void gaussianInPlace(DepthImage& image) {
    // The filter reads from a deep copy, so no already blurred value feeds into a later pixel.
    const cv::Mat copy = matOver(image).clone();
    cv::Mat target = matOver(image);
    cv::GaussianBlur(copy, target, cv::Size(kGuideBlurSize, kGuideBlurSize), kGuideBlurSigma,
                     kGuideBlurSigma);
}

void medianInPlace(DepthImage& image) {
    const cv::Mat copy = matOver(image).clone();
    cv::Mat target = matOver(image);
    // For float images cv::medianBlur accepts only apertures 3 and 5, so a larger one would fail
    // here.
    cv::medianBlur(copy, target, 5);
}

}  // namespace

void DepthPipelineState::densify(const DepthRunInput& input, DepthRunOutput& output, bool left) {
    const GrayCameraImage* guide = left ? input.leftImage : input.rightImage;
    const DepthImage& sparse = left ? leftSparseDepth : rightSparseDepth;
    const ConfidenceImage& confidence = left ? leftConfidence : rightConfidence;
    DepthImage* out = left ? output.leftDepth : output.rightDepth;

    switch (options.postprocessingFilter) {
        case O::FilterNone:
            if (!out || !guide) return;
            // Only this matcher and cleaning pair gates depth by confidence; every other
            // combination copies the sparse depth unchanged.
            if (options.initialDepthAlgo == O::InitialDepthBm &&
                options.sparseDepthCleaningAlgo == O::CleaningWlsCloseDepthSlow) {
                // Confidences below 1/255 clear the pixel.
                sizeToGuide(*out, *guide);
                // The three images may differ in size. Only their common area is copied, and the
                // clearing below leaves the rest of the output at 0.
                const int32_t rows = std::min({out->height, sparse.height, confidence.height});
                const int32_t cols = std::min({out->width, sparse.width, confidence.width});
                for (int32_t r = 0; r < out->height; ++r)
                    std::fill(out->row(r), out->row(r) + out->width, 0.0f);
                for (int32_t r = 0; r < rows; ++r) {
                    const float* s = sparse.row(r);
                    const float* c = confidence.row(r);
                    float* o = out->row(r);
                    for (int32_t x = 0; x < cols; ++x) {
                        const float scaled = c[x] * 255.0f;
                        // Keeps a depth when the scaled confidence would not truncate to 0: 0.004
                        // gives 1.02 and is kept, 0.003 gives 0.765 and is cleared. The negated
                        // comparison also keeps NaN and values of -1/255 or less.
                        o[x] = (scaled >= 1.0f || !(scaled > -1.0f)) ? s[x] : 0.0f;
                    }
                }
                return;
            }
            *out = sparse;
            return;

        case O::FilterFastBilateral: {
            if (!out || !guide) return;
            // The guide is bound at creation, so a new solver is built per call. The arguments are
            // the spatial, luma and chroma sigmas, the smoothness weight, the iteration limit and
            // the tolerance.
            cv::Ptr<cv::ximgproc::FastBilateralSolverFilter> solver =
                cv::ximgproc::createFastBilateralSolverFilter(matOver(*guide), 12.0, 12.0, 12.0, 2.0, 100,
                                                              1e-5);
            cv::Mat filtered;
            solver->filter(matOver(sparse), matOver(confidence), filtered);
            sizeToGuide(*out, *guide);
            const int32_t rows = std::min({out->height, sparse.height, confidence.height, filtered.rows});
            const int32_t cols = std::min({out->width, sparse.width, confidence.width, filtered.cols});
            for (int32_t r = 0; r < rows; ++r) {
                const float* s = sparse.row(r);
                const float* c = confidence.row(r);
                const float* f = filtered.ptr<float>(r);
                float* o = out->row(r);
                // Solved values fill only pixels of exactly zero confidence; any other pixel keeps
                // its measured depth.
                for (int32_t x = 0; x < cols; ++x) o[x] = c[x] == 0.0f ? f[x] : s[x];
            }
            return;
        }

        case O::FilterHardwareFriendlyBilateral: {
            HardwareFriendlyBilateralSolver* solver = left ? leftSolver.get() : rightSolver.get();
            if (!out || !guide || !solver) return;
            // With no guide blur the solve is the whole step: head motion is not measured and
            // postProcessingStrategy is not applied.
            if (options.blurGuideImage == 0) {
                solver->solve(sparse, confidence, *guide, *out);
                return;
            }
            const GrayCameraImage blurred = blurredGuide(*guide);
            // Temporal reuse has to be set before the solve it is meant for. Under another
            // strategy, or without a pose, the solver's current setting stays.
            if (options.solverOptions.temporalConsistentStrategy ==
                    HardwareFriendlyBilateralSolver::TemporalBlendWhileStill &&
                input.pose) {
                measureHeadMotion(input.timestamp, *input.pose);
                solver->setTemporalReuse(
                    isHeadMotionSlow(options.stillMaxRotationSpeed, options.stillMaxTranslationSpeed));
            }
            solver->solve(sparse, confidence, blurred, *out);
            if (options.postProcessingStrategy == O::PostProcessingGaussian)
                gaussianInPlace(*out);
            else if (options.postProcessingStrategy == O::PostProcessingMedian)
                medianInPlace(*out);
            return;
        }

        case O::FilterPlanarBilateral: {
            if (!out || !guide || !planarSolver) return;
            // Both sides share the one solver; in parallel mode they take turns.
            std::lock_guard<std::mutex> lock(sharedDensifierMutex);
            if (options.blurGuideImage == 0) {
                planarSolver->solve(sparse, confidence, *guide, *out);
                return;
            }
            // Here a median always follows the blurred-guide solve, whatever
            // postProcessingStrategy says. The temporary guide lives until solve returns.
            planarSolver->solve(sparse, confidence, blurredGuide(*guide), *out);
            medianInPlace(*out);
            return;
        }

        case O::FilterRemoteMultiview: {
            // This case needs neither guide nor sparse depth and ignores left: a call for either
            // side computes and writes the left output.
            if (!remoteStage || !input.pose || !output.leftDepth) return;
            // Both sides share the one stage and write the left output; in parallel mode they
            // take turns.
            std::lock_guard<std::mutex> lock(sharedDensifierMutex);
            std::vector<kv::MultiviewDepthResult> results;
            remoteStage->compute(input.leftColour, input.rightColour, *input.pose, rightFromLeft, results);
            if (results.empty() || !results.front().depth) return;
            DepthImage half;
            // Two halvings bring the result to a quarter of its width and height, for example 640
            // x 480 to 320 x 240 to 160 x 120.
            DepthImage::downsample2x(*results.front().depth, half);
            DepthImage::downsample2x(half, *output.leftDepth);
            // The output takes the pose delivered with this depth rather than input.pose, so the
            // two stay paired.
            output.pose = results.front().pose;
            return;
        }

        default:
            return;
    }
}

// Erosion takes the minimum over an ellipse 10 wide and 15 high, which grows near surfaces over
// farther ones. The default border value keeps pixels outside the image from affecting that
// minimum.
void DepthPipelineState::erodeDepth(DepthImage& left, DepthImage* right) {
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(10, 15));
    auto erodeOne = [&](DepthImage& image, int32_t rows, int32_t cols) {
        cv::Mat eroded;
        cv::erode(matOver(image), eroded, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                  cv::morphologyDefaultBorderValue());
        rows = std::min(rows, image.height);
        cols = std::min(cols, image.width);
        for (int32_t r = 0; r < rows; ++r) {
            float* v = image.row(r);
            const float* e = eroded.ptr<float>(r);
            // Only minima below 500 are taken over: a 1200 pixel near a 400 becomes 400, but near
            // a 600 it stays 1200. A zero counts as a minimum too, so empty pixels also spread.
            for (int32_t c = 0; c < cols; ++c)
                if (e[c] < kErosionKeepsAbove) v[c] = e[c];
        }
    };
    // An empty left image ends the call before the right one is looked at.
    if (left.width * left.height == 0) return;
    erodeOne(left, left.height, left.width);
    if (right && right->width != 0) erodeOne(*right, left.height, left.width);
}

// Pulls pixels at depth steps to the nearest value around them. Reading from the copy keeps an
// already lowered pixel from lowering its neighbours in turn.
void DepthPipelineState::refineDiscontinuities(DepthImage& depth) {
    const DepthImage copy = depth;
    auto marks = std::make_shared<GrayCameraImage>();
    marks->allocate(depth.width, depth.height);
    for (int32_t r = 0; r < marks->height; ++r)
        std::fill(marks->row(r), marks->row(r) + marks->width, uint8_t(0));
    kv::VisualLogger& logger = kv::VisualLogger::instance();
    const bool show = logger.verbosity >= 2;
    if (show)
        logger.showDepthImage(std::make_shared<DepthImage>(copy), "Depth before refining discontinuities",
                              0.001f);
    for (int32_t r = 2; r < depth.height - 2; ++r)
        for (int32_t c = 2; c < depth.width - 2; ++c) {
            if (copy.row(r)[c] > kRefinementSkipsAbove) continue;
            float high = 0.0f;
            float low = FLT_MAX;
            // The window is 4 x 4, from two before the pixel to one after it, so it reaches
            // further up and left. The two-pixel border of the outer loops keeps it inside the
            // image.
            for (int32_t wr = r - 2; wr <= r + 1; ++wr) {
                const float* row = copy.row(wr);
                for (int32_t wc = c - 2; wc <= c + 1; ++wc) {
                    if (row[wc] > high) high = row[wc];
                    if (row[wc] < low) low = row[wc];
                }
            }
            // A window from 900 to 1050 spans 150, so the pixel becomes 900; one from 900 to 1000
            // spans exactly 100 and changes nothing.
            if (high - low > kDiscontinuityStep) {
                depth.row(r)[c] = low;
                marks->row(r)[c] = 255;
            }
        }
    if (show) {
        logger.showGrayImage(marks, "Discontinuities");
        logger.showDepthImage(std::make_shared<DepthImage>(depth), "Depth after refining discontinuities",
                              0.001f);
    }
}

// Dilation takes the maximum over 5 x 5, so the controller's area grows by two pixels on each side
// and, where its depths differ, the farther one is used.
void DepthPipelineState::addDilatedControllerDepth(DepthImage& depth, const DepthImage& controllerDepth) {
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5));
    cv::Mat dilated;
    cv::dilate(matOver(controllerDepth), dilated, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
               cv::morphologyDefaultBorderValue());
    const int32_t rows = std::min(depth.height, controllerDepth.height);
    const int32_t cols = std::min(depth.width, controllerDepth.width);
    for (int32_t r = 0; r < rows; ++r) {
        float* d = depth.row(r);
        const float* v = dilated.ptr<float>(r);
        // Zero means no controller here, and depth is only ever lowered: with a controller at 600,
        // 1500 becomes 600, while 400 and an empty 0 stay.
        for (int32_t c = 0; c < cols; ++c)
            if (v[c] != 0.0f && d[c] > v[c]) d[c] = v[c];
    }
}

}  // namespace norvik
