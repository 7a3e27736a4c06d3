/*
 * Takes requests and configuration from application threads and keeps them for a worker that
 * computes with the current pipeline. Requests are stored under dataMutex, each kind raising its
 * own flag; once construction is done, options and pipeline change under configMutex, which a
 * computation holds as well. The pipeline is exchanged atomically as a whole, so state queries
 * take a share of it without a lock. A configuration change stops the worker, builds a new
 * pipeline and starts the worker again.
 */
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/config/exception.h"
#include "core/config/json.h"
#include "core/files/logging.h"
#include "passthrough/frontend/cpu_support.h"
#include "passthrough/frontend/depth_from_stereo_option_tree.h"
#include "passthrough/frontend/depth_from_stereo_that.h"
#include "passthrough/frontend/pose_conversion.h"

namespace QV {

IDepthAugmentedPassthroughCallbacks::~IDepthAugmentedPassthroughCallbacks() = default;

DepthFromStereo::That::That() = default;

// The new pipeline goes in first, so later queries find it, and then the old one is waited for
// until nobody else owns it; it is thus released on the calling thread. A caller holding its own
// share of the old pipeline would wait here forever.
void DepthFromStereo::That::replacePipeline(std::shared_ptr<norvik::DepthFromStereo> next) {
    std::shared_ptr<norvik::DepthFromStereo> previous = std::atomic_exchange(&pipeline, std::move(next));
    // A query holds its share for a moment, the frame-and-pose service for one post.
    while (previous && previous.use_count() > 1) std::this_thread::yield();
    previous.reset();
}

// The destructor does not run when this constructor throws, so that_ is deleted by hand on both
// failing paths.
DepthFromStereo::DepthFromStereo() : that_(new That) {
    if (!norvik::processorHasSse41()) {
        delete that_;
        throw std::runtime_error("We require SSE4.1 for some parts of the code, like HFBS");
    }
    try {
        that_->replacePipeline(std::make_shared<norvik::DepthFromStereo>(that_->options));
    } catch (...) {
        delete that_;
        throw;
    }
}

// Takes ownership of the given That, which the destructor deletes; no pipeline is built here.
DepthFromStereo::DepthFromStereo(That* that) : that_(that) {}

DepthFromStereo::~DepthFromStereo() {
    that_->stopThread();
    delete that_;
}

bool DepthFromStereo::isSupportedOnThisCpu() {
    return norvik::processorHasSse41();
}

void DepthFromStereo::init(bool startWorker) {
    // Remembered so that destroy and setDepthFromStereoConfig know whether there is a worker to
    // stop or restart.
    that_->workerWanted = startWorker;
    if (startWorker) startThread();
}

void DepthFromStereo::startThread() {
    that_->startThread();
}

void DepthFromStereo::stopThread() {
    that_->stopThread();
}

// The order matters: GL objects are released while the worker whose thread they live on still
// runs, then the worker ends, and only then is the pipeline dropped. Afterwards the state queries
// find no pipeline and answer false.
void DepthFromStereo::destroy() {
    cleanGLContextIfNeededAndMakeSureThreadsAreFinished();
    if (that_->workerWanted) that_->stopThread();
    std::lock_guard<std::mutex> lock(that_->configMutex);
    that_->replacePipeline(nullptr);
}

void DepthFromStereo::cleanGLContextIfNeededAndMakeSureThreadsAreFinished() {
    That& t = *that_;
    {
        // Released before the wait below, because the worker may need configMutex to finish a
        // computation before it can get to the cleaning.
        std::lock_guard<std::mutex> lock(t.configMutex);
        if (const auto pipeline = t.currentPipeline()) pipeline->makeSureThreadsAreFinished();
    }
    // The pipeline's GL objects live on the worker's thread while it runs; without a worker the
    // calling thread releases them.
    {
        std::unique_lock<std::mutex> lock(t.glCleanMutex);
        // On the worker's own thread a wait would never end, so that case goes straight to the
        // cleaning. Otherwise the wait lasts until the request is cleared or the worker is gone;
        // if it is gone with the request still open, the request is withdrawn and this thread
        // cleans.
        if (t.workerAlive && !t.workerThreadIsCurrent()) {
            t.glCleanRequested = true;
            t.glCleaned.wait(lock, [&] { return !t.glCleanRequested || !t.workerAlive; });
            if (!t.glCleanRequested) return;
            t.glCleanRequested = false;
        }
    }
    t.cleanGlContext();
}

void DepthFromStereo::connectCallbacksInterface(IDepthAugmentedPassthroughCallbacks* callbacks) {
    that_->callbacks = callbacks;
}

// Text that does not parse throws before anything has changed. A failure while binding or building
// leaves the old pipeline in place and starts the worker again before the exception goes on.
void DepthFromStereo::setDepthFromStereoConfig(const char* json, bool keepCurrentOptions) {
    That& t = *that_;
    kv::Json config;
    if (json) {
        std::string error;
        config = kv::Json::parse(json, error, kv::JsonParse::COMMENTS);
        if (!error.empty()) throw kv::exception("OptionInvalidValueException: " + error);
    }
    // Stopped before configMutex is taken: a computation holds configMutex until it is done.
    const bool restart = t.workerWanted;
    if (restart) t.stopThread();
    try {
        std::lock_guard<std::mutex> lock(t.configMutex);
        if (!keepCurrentOptions) t.options = norvik::DepthFromStereoOptions();
        norvik::bindDepthFromStereoOptions(t.options, config);
        t.replacePipeline(std::make_shared<norvik::DepthFromStereo>(t.options));
    } catch (...) {
        if (restart) t.startThread();
        throw;
    }
    if (restart) t.startThread();
}

void DepthFromStereo::setControllerMeshPath(const unsigned char& side, const char* path) {
    std::lock_guard<std::mutex> lock(that_->configMutex);
    if (const auto pipeline = that_->currentPipeline()) pipeline->setControllerMeshPath(side, path);
}

void DepthFromStereo::setUseDefaultDepth(bool useDefaultDepth) {
    that_->useDefaultDepth = useDefaultDepth;
}

namespace {

// Factors of 0 and below are refused before the caller stores anything, so a request already
// waiting stays as it is.
bool refusedFactor(int factor) {
    if (factor >= 1) return false;
    kv::logMessage("WARNING", "Depth request refused: downsampling factor %d is below 1", factor);
    return true;
}

}  // namespace

// There is one slot, not a queue: a newer request overwrites the waiting one. The controller poses
// are converted under the same lock that guards the slot.
void DepthFromStereo::enqueueAllDataForFullProcessing(const VL::MultiCameraColorFrame& frame,
                                                      const VL::Matrix4& cameraPose, int downsamplingFactor,
                                                      const VL::Matrix4& leftControllerPose,
                                                      const VL::Matrix4& rightControllerPose) {
    if (refusedFactor(downsamplingFactor)) return;
    That& t = *that_;
    std::lock_guard<std::mutex> lock(t.dataMutex);
    t.frame = frame;
    t.pose = cameraPose;
    t.leftControllerPose = norvik::controllerPoseInRectifiedLeft(leftControllerPose, t.rawFromRectified[0]);
    t.rightControllerPose = norvik::controllerPoseInRectifiedLeft(rightControllerPose, t.rawFromRectified[0]);
    t.downsamplingFactor = downsamplingFactor;
    t.fullRequested = true;
}

// Shares the slot's frame, pose and factor with the full request, but leaves the stored controller
// poses alone.
void DepthFromStereo::enqueueMCCFDataAndPoseForProcessing(const VL::MultiCameraColorFrame& frame,
                                                          const VL::Matrix4& cameraPose,
                                                          int downsamplingFactor) {
    if (refusedFactor(downsamplingFactor)) return;
    That& t = *that_;
    std::lock_guard<std::mutex> lock(t.dataMutex);
    t.frame = frame;
    t.pose = cameraPose;
    t.downsamplingFactor = downsamplingFactor;
    t.frameAndPoseRequested = true;
}

// Replaces the pose but not the frame, so a full request still waiting is left with the newer
// pose.
void DepthFromStereo::enqueuePoseDataForWarping(const VL::Matrix4& cameraPose, const float& requestTime,
                                                const VL::Matrix4& leftControllerPose,
                                                const VL::Matrix4& rightControllerPose) {
    That& t = *that_;
    std::lock_guard<std::mutex> lock(t.dataMutex);
    t.pose = cameraPose;
    t.warpTime = requestTime;
    t.leftControllerPose = norvik::controllerPoseInRectifiedLeft(leftControllerPose, t.rawFromRectified[0]);
    t.rightControllerPose = norvik::controllerPoseInRectifiedLeft(rightControllerPose, t.rawFromRectified[0]);
    t.warpRequested = true;
}

bool DepthFromStereo::stillProcessingLatestInput() const {
    return that_->warpRequested || that_->frameAndPoseRequested || that_->fullRequested || that_->serving;
}

// The state queries take no lock of the front end: an application thread asking them never waits
// for a computation.
bool DepthFromStereo::useBackgroundProcessing() const {
    // The local share keeps the pipeline alive while it is read, and replacePipeline waits until
    // it is let go.
    const auto pipeline = that_->currentPipeline();
    return pipeline && pipeline->state->options.backgroundProcessing;
}

bool DepthFromStereo::backgroundThreadHasResult() const {
    const auto pipeline = that_->currentPipeline();
    return pipeline && pipeline->backgroundRunner && pipeline->backgroundRunner->hasResult();
}

bool DepthFromStereo::backgroundThreadIsProcessing() const {
    const auto pipeline = that_->currentPipeline();
    return pipeline && pipeline->backgroundRunner && pipeline->backgroundRunner->isProcessing();
}

}  // namespace QV
