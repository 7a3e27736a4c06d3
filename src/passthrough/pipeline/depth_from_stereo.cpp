/*
 * Turns one set of options into a working stereo depth pipeline and later takes it apart in a
 * fixed order. The constructor makes the shared state, then createPipeline fills it with the
 * matchers, filters, solvers, queues and worker pools the options call for; later stages decide
 * what to do partly by which of these pointers are set. A background runner, when made, works on
 * that same state through its address. Teardown therefore drains the queues, releases GL objects
 * on the threads that made them, and destroys the runner before the state.
 */
#include "passthrough/pipeline/depth_from_stereo.h"

#include <algorithm>

#include <opencv2/core/utility.hpp>
#include <opencv2/ximgproc/disparity_filter.hpp>

#include "core/config/exception.h"

namespace norvik {

namespace {

using O = DepthFromStereoOptions;

// The close-range matcher takes these three values in place of the options' block size, uniqueness
// ratio and speckle range; its other settings are the main matcher's.
constexpr int32_t kCloseMatcherBlockSize = 7;
constexpr int32_t kCloseMatcherUniquenessRatio = 25;
constexpr int32_t kCloseMatcherSpeckleRange = 2;
constexpr int32_t kBackgroundQueuePriority = 4;
// Solvers fed by the WLS cleanings, and the right solver, settle on fewer steps.
constexpr int32_t kShortSolverIterations = 150;
// Beyond this the steps' meetings cost more than the extra workers save on the default grid.
constexpr int kMaxSolverWorkers = 8;

// CleaningWlsSecondBm does not count here: its filter and right matcher come from a second block
// matcher, in a branch of its own.
bool isWlsCleaning(int32_t cleaning) {
    return cleaning == O::CleaningWls || cleaning == O::CleaningWlsCloseDepth ||
           cleaning == O::CleaningWlsCloseDepthSlow;
}

cv::Ptr<cv::StereoSGBM> makeSgbm(const DepthFromStereoOptions& o, int32_t blockSize, int32_t uniqueness,
                                 int32_t speckleRange) {
    return cv::StereoSGBM::create(o.sgbmMinDisparity, o.sgbmNumDisparities, blockSize, o.sgbmP1, o.sgbmP2,
                                  o.sgbmDisp12MaxDiff, o.sgbmPreFilterCap, uniqueness,
                                  o.sgbmSpeckleWindowSize, speckleRange, cv::StereoSGBM::MODE_SGBM);
}

}  // namespace

DepthFromStereo::DepthFromStereo(const DepthFromStereoOptions& options)
    : state(std::make_unique<DepthPipelineState>(this, options)) {
    // Runs in the body because it writes into state and reads meshPaths_, so all members must
    // exist. An exception leaving it skips ~DepthFromStereo, and the members' own destructors then
    // clean up.
    createPipeline();
}

// Queued blocks use the state and must finish first, the GL release still needs the runner's
// queue, and the runner holds the state's address, so it goes before the state.
DepthFromStereo::~DepthFromStereo() {
    makeSureThreadsAreFinished();
    cleanGLContext();
    backgroundRunner.reset();
    state.reset();
    mask.reset();
}

void DepthFromStereo::createPipeline() {
    DepthPipelineState& s = *state;
    // These are the state's own options, so the changes made below are what later runs see, while
    // the caller's object stays as it was.
    DepthFromStereoOptions& o = s.options;

    // The semi-global matcher with a left margin has neither WLS filter nor right matcher, which
    // these cleanings need.
    if (o.initialDepthAlgo == O::InitialDepthSgbmLeftMargin &&
        (isWlsCleaning(o.sparseDepthCleaningAlgo) || o.sparseDepthCleaningAlgo == O::CleaningLeftRightCheck))
        kv::throwOptionInvalidValue("sparseDepthCleaningAlgo", "this cleaning needs initialDepthAlgo 2 or 3");

    // The semi-global matchers' first column is set by the views' extension when they match.
    switch (o.initialDepthAlgo) {
        case O::InitialDepthSgbmLeftMargin:
        case O::InitialDepthSgbm:
            s.sgbm = makeSgbm(o, o.sgbmBlockSize, o.sgbmUniquenessRatio, o.sgbmSpeckleRange);
            break;
        case O::InitialDepthBm:
            // With CleaningWlsSecondBm the main matcher takes bmCleaningBlockSize, and bmBlockSize
            // goes to the second matcher made below.
            s.bm = cv::StereoBM::create(
                o.bmNumDisparities,
                o.sparseDepthCleaningAlgo == O::CleaningWlsSecondBm ? o.bmCleaningBlockSize : o.bmBlockSize);
            break;
        default:
            break;
    }

    // The WLS filter retunes the matcher it is given and the right matcher copies the settings it
    // finds, so the order below matters.
    if (isWlsCleaning(o.sparseDepthCleaningAlgo)) {
        if (o.initialDepthAlgo == O::InitialDepthSgbm) {
            s.wlsFilter = cv::ximgproc::createDisparityWLSFilter(s.sgbm);
            s.rightMatcher = cv::ximgproc::createRightMatcher(s.sgbm);
        } else if (o.initialDepthAlgo == O::InitialDepthBm) {
            s.wlsFilter = cv::ximgproc::createDisparityWLSFilter(s.bm);
            s.rightMatcher = cv::ximgproc::createRightMatcher(s.bm);
        }
    } else if (o.sparseDepthCleaningAlgo == O::CleaningLeftRightCheck) {
        if (o.initialDepthAlgo == O::InitialDepthBm) {
            // A twin of bm is handed to the filter, so the filter's retuning lands on the twin and
            // bm keeps the thresholds set next.
            s.bmCleaning5 = cv::StereoBM::create(o.bmNumDisparities, o.bmBlockSize);
            s.wlsFilter = cv::ximgproc::createDisparityWLSFilter(s.bmCleaning5);
            s.rightMatcherCleaning5 = cv::ximgproc::createRightMatcher(s.bmCleaning5);
            s.bm->setDisp12MaxDiff(o.bmDisp12MaxDiff);
            s.bm->setSpeckleWindowSize(o.bmSpeckleWindowSize);
            s.bm->setSpeckleRange(o.bmSpeckleRange);
            s.bm->setTextureThreshold(o.bmTextureThreshold);
            s.bm->setUniquenessRatio(o.bmUniquenessRatio);
            s.rightMatcher = cv::ximgproc::createRightMatcher(s.bm);
            // The right matcher's own texture, uniqueness, consistency and speckle checks are
            // turned off, so it rejects fewer pixels than bm; a negative disp12MaxDiff disables
            // the consistency check. For another matcher type the cast gives null and the settings
            // stay as created.
            if (auto right = s.rightMatcher.dynamicCast<cv::StereoBM>()) {
                right->setTextureThreshold(0);
                right->setUniquenessRatio(0);
                right->setDisp12MaxDiff(-1);
                right->setSpeckleWindowSize(0);
                right->setSpeckleRange(0);
            }
        } else if (o.initialDepthAlgo == O::InitialDepthSgbm) {
            // No WLS filter is made for this pairing, so wlsFilter stays null.
            s.rightMatcher = cv::ximgproc::createRightMatcher(s.sgbm);
        }
    } else if (o.sparseDepthCleaningAlgo == O::CleaningWlsSecondBm) {
        s.bmCleaning6 = cv::StereoBM::create(o.bmNumDisparities, o.bmBlockSize);
        s.wlsFilter = cv::ximgproc::createDisparityWLSFilter(s.bmCleaning6);
        s.rightMatcher = cv::ximgproc::createRightMatcher(s.bmCleaning6);
    }

    if (o.postprocessingFilter == O::FilterNone) {
        // No runner is made below once this is cleared, and later tests of the flag, as in
        // addControllerDepth, take the foreground branch.
        o.backgroundProcessing = false;
    } else if (o.postprocessingFilter == O::FilterHardwareFriendlyBilateral) {
        s.leftSolver = std::make_unique<HardwareFriendlyBilateralSolver>(o.solverOptions);
        // Without a WLS cleaning the left solver keeps the iteration count it was constructed
        // with.
        if (isWlsCleaning(o.sparseDepthCleaningAlgo)) s.leftSolver->iterations = kShortSolverIterations;
        if (o.computeRightDepth != 0) {
            // The right side keeps its measured depth and fills only its holes.
            o.solverOptions.preventBackgroundLeak = true;
            // The left solver was constructed before the leak flag was set, from the caller's
            // value, so these steps must not be swapped.
            s.rightSolver = std::make_unique<HardwareFriendlyBilateralSolver>(o.solverOptions);
            s.rightSolver->iterations = kShortSolverIterations;
        }
    } else if (o.postprocessingFilter == O::FilterPlanarBilateral) {
        s.planarSolver = std::make_unique<PlanarBilateralSolver>();
    } else if (o.postprocessingFilter == O::FilterRemoteMultiview) {
        kv::RemoteMultiviewDepthSettings settings(o.deepDepthParameters);
        settings.serverAddress = o.serverAddress;
        s.remoteStage = std::make_unique<kv::RemoteMultiviewDepthStage>(settings);
    }

    if (o.sparseDepthCleaningAlgo == O::CleaningWlsCloseDepth ||
        o.sparseDepthCleaningAlgo == O::CleaningWlsCloseDepthSlow) {
        // The queue is serial, which lets drainCloseDepthQueue wait for all earlier blocks by
        // posting a single empty one.
        s.closeDepth.queue = kv::cxx_dispatch_queue_create(
            "Close depth estimation", kv::cxx_dispatch_queue_attr_make_with_priority(
                                          kv::CXX_DISPATCH_QUEUE_SERIAL, kBackgroundQueuePriority));
        // The extension set below follows the same rule as the main matcher's: 96 disparities and
        // a left margin of 32 give 96 - 32 = 64 zero columns, and a margin above 96 gives 0.
        s.closeDepth.matcher =
            makeSgbm(o, kCloseMatcherBlockSize, kCloseMatcherUniquenessRatio, kCloseMatcherSpeckleRange);
        // Given the left margin unless the main matcher keeps its own first column.
        if (o.initialDepthAlgo != O::InitialDepthSgbm && o.sgbmLeftMargin >= 0)
            s.closeDepth.extension = std::max(0, o.sgbmNumDisparities - o.sgbmLeftMargin);
    }

    if (o.backgroundProcessing) {
        backgroundRunner = std::make_unique<BackgroundDepthRunner>(&s);
        backgroundRunner->createQueue();
    }
    if (o.renderingType != ControllersRenderer::RenderingNone) s.controllersRenderer.setup(o.renderingType);
    for (uint8_t side = 0; side < 2; ++side)
        if (!meshPaths_[side].empty()) s.controllersRenderer.setMeshPath(side, meshPaths_[side].c_str());
    // Two workers, one for each side; run() takes its parallel path only when this pool exists.
    if (o.densifySidesInParallel != 0) s.bilateralPool = kv::WorkerThreadPool::create("BilateralSolver", 2);

    // One side at a time, the solver's call spreads its cells over the processors this process may
    // use (OpenCV's count honours the affinity mask), as the matchers do.
    const int processors = std::min(cv::getNumberOfCPUs(), kMaxSolverWorkers);
    // 16 processors give 8 workers and 4 give 4; with one processor no pool is made and the solver
    // gets none.
    if (s.leftSolver && o.densifySidesInParallel == 0 && processors > 1) {
        s.solverCellPool = kv::WorkerThreadPool::create("BilateralGrid", processors);
        s.leftSolver->setThreadPool(s.solverCellPool.get());
        // Both solvers can share the pool because run() then densifies the sides one after the
        // other.
        if (s.rightSolver) s.rightSolver->setThreadPool(s.solverCellPool.get());
    }
}

// Called on the thread whose runs made the GL objects.
void DepthFromStereo::cleanGLContext() {
    if (!state) return;
    DepthPipelineState& s = *state;
    // Capturing the state by reference holds because both branches below finish the release before
    // this method returns.
    auto release = [&s] {
        s.controllersRenderer.releaseGlResources();
        s.gpuWarp.release();
    };
    // Runs made them on the background queue's thread; answers made the runner's on this one.
    if (backgroundRunner) {
        kv::cxx_dispatch_sync(backgroundRunner->queue(), release);
        backgroundRunner->controllersRenderer.releaseGlResources();
    } else {
        release();
    }
}

void DepthFromStereo::makeSureThreadsAreFinished() {
    if (backgroundRunner) {
        DepthPipelineState& s = *state;
        // The drain runs on the background queue, behind the runs posted earlier, because those
        // runs themselves post close-range estimates. Draining straight from this thread could
        // miss estimates they had yet to post.
        kv::cxx_dispatch_sync(backgroundRunner->queue(), [&s] { s.drainCloseDepthQueue(); });
    } else {
        state->drainCloseDepthQueue();
    }
}

void DepthFromStereo::setMaxImageWidth(int32_t width) {
    state->options.maxImageWidth = width;
}

// A side above 1 is ignored. A null path is stored as an empty string, while the renderers receive
// the pointer as given. The runner's own renderer takes the path only when controllers are added
// at warp time.
void DepthFromStereo::setControllerMeshPath(const uint8_t& side, const char* path) {
    if (side > 1) return;
    meshPaths_[side] = path ? path : "";
    if (state) state->controllersRenderer.setMeshPath(side, path);
    if (backgroundRunner &&
        state->options.addDilatedController == DepthFromStereoOptions::DilatedControllerAtWarp)
        backgroundRunner->controllersRenderer.setMeshPath(side, path);
}

// A missing mask counts as a mismatch, so the first request asks for one, and a 640 x 480 mask
// does not serve 480 x 640.
bool DepthFromStereo::visibilityMaskNeedsBuilding(int32_t width, int32_t height) const {
    return !mask || mask->width != width || mask->height != height;
}

void DepthFromStereo::buildPassthroughVisibilityMask(const int32_t& width, const int32_t& height) {
    // The qualifier selects the free function; the bare name would find this member, which returns
    // nothing to assign. Other holders of the earlier mask keep it alive.
    mask = norvik::buildPassthroughVisibilityMask(width, height);
}

}  // namespace norvik
