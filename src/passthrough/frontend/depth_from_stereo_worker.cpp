/*
 * Runs the worker thread that takes stored requests, computes depth and hands world points to the
 * application's callback. The loop polls atomic flags in a fixed order: full request, frame and
 * pose, warp, then GL clean-up. A request is computed under dataMutex, with configMutex taken
 * inside it where the options or a computation need it, and is delivered after both are released.
 * The image and vector buffers pass from computation to delivery on this one thread, which is why
 * the delivery reads them without a lock.
 */
#include <algorithm>
#include <cstring>
#include <exception>

#include "core/files/logging.h"
#include "passthrough/frontend/depth_from_stereo_that.h"
#include "passthrough/frontend/pose_conversion.h"
#include "sensor/frames/multi_camera_color_frame_that.h"

namespace QV {

namespace {

// The constant depth of setUseDefaultDepth: a 240 x 240 grid at one metre.
constexpr int32_t kDefaultDepthGrid = 240;
constexpr float kDefaultDepthMm = 1000.0f;

// Copies row by row because an image row may be followed by padding, while the vector is packed:
// value (r, c) ends up at r * width + c. The factor 4 is the size of a float.
void copyImage(const norvik::DepthImage& image, std::vector<float>& values) {
    values.resize(size_t(image.width) * size_t(image.height));
    for (int32_t r = 0; r < image.height; ++r)
        std::memcpy(values.data() + size_t(r) * size_t(image.width), image.row(r), size_t(image.width) * 4);
}

}  // namespace

void DepthFromStereo::That::startThread() {
    std::lock_guard<std::mutex> lock(threadMutex);
    if (workerRunning) return;
    // Both flags are set before the thread exists. With stopRequested still true the loop would
    // end at once, and workerAlive set later could overwrite the false of a worker that had
    // already ended.
    stopRequested = false;
    {
        std::lock_guard<std::mutex> alive(glCleanMutex);
        workerAlive = true;
    }
    workerThread = std::make_unique<std::thread>([this] { workerLoop(); });
    workerRunning = true;
}

// Waits for the request in progress to finish. The caller must not hold dataMutex or configMutex,
// which the worker may need to get there, and must not be the worker itself, since a thread cannot
// join itself. That rules out a direct call from the depth callback.
void DepthFromStereo::That::stopThread() {
    std::lock_guard<std::mutex> lock(threadMutex);
    if (!workerRunning) return;
    stopRequested = true;
    workerThread->join();
    // Cleared only after the join, when the worker can no longer change them. Requests still
    // waiting are dropped and do not run after a restart.
    warpRequested = false;
    frameAndPoseRequested = false;
    fullRequested = false;
    serving = false;
    workerRunning = false;
}

void DepthFromStereo::That::workerLoop() {
    workerId = std::this_thread::get_id();
    // Polls without sleeping, so a stored request is taken at once.
    while (!stopRequested) {
        // One request is served per pass and the order is a priority: a warp waits while a full
        // request is pending, and a clean-up runs only when no request is.
        if (fullRequested) {
            serveFullRequest();
        } else if (frameAndPoseRequested) {
            serveFrameAndPoseRequest();
        } else if (warpRequested) {
            serveWarpRequest();
        } else if (glCleanRequested) {
            cleanGlContext();
            // The clean-up itself runs before this lock is taken. Changing the flag under the
            // mutex keeps a waiter that tests it under the same mutex from missing the
            // notification.
            std::lock_guard<std::mutex> lock(glCleanMutex);
            glCleanRequested = false;
            glCleaned.notify_all();
        }
    }
    // Swapping with an empty vector gives the memory back, whereas clear() would keep the
    // capacity.
    std::vector<float>().swap(leftDepth);
    std::vector<float>().swap(rightDepth);
    std::vector<float>().swap(leftPoints);
    std::vector<float>().swap(rightPoints);
    // What the pipeline made on this thread goes with it.
    cleanGlContext();
    workerId = std::thread::id();
    // Comes after the final clean-up, so a waiter released by this notification finds the GL work
    // already done.
    std::lock_guard<std::mutex> lock(glCleanMutex);
    workerAlive = false;
    glCleaned.notify_all();
}

void DepthFromStereo::That::cleanGlContext() {
    // Keeps the clean-up from running in the middle of a computation, which holds the same mutex.
    std::lock_guard<std::mutex> lock(configMutex);
    if (const auto current = currentPipeline()) current->cleanGLContext();
}

// Null means that neither controller pose is known. If only one has a NaN, the info is still
// marked valid and that pose is passed on as it is.
std::shared_ptr<norvik::ControllersInfo> DepthFromStereo::That::controllersInfo() const {
    if (leftControllerPose.hasNan() && rightControllerPose.hasNan()) return nullptr;
    auto info = std::make_shared<norvik::ControllersInfo>();
    info->valid = true;
    info->left = norvik::matrix4ToAffine3x4(leftControllerPose);
    info->right = norvik::matrix4ToAffine3x4(rightControllerPose);
    return info;
}

// Returns copies, so the delivery can use them after dataMutex is released, even if the
// application stores a new pose meanwhile.
norvik::DepthDeliveryGeometry DepthFromStereo::That::deliveryGeometry() const {
    norvik::DepthDeliveryGeometry g;
    g.pose = pose;
    g.leftFromRightCamera = leftFromRightCamera;
    g.rawFromRectified[0] = rawFromRectified[0];
    g.rawFromRectified[1] = rawFromRectified[1];
    g.rectifiedIntrinsics = rectifiedIntrinsics;
    return g;
}

void DepthFromStereo::That::takeComputedDepth(const kv::Affine3x4& outputPose,
                                              norvik::DepthDeliveryGeometry& geometry) {
    // Comes before deliveryGeometry(), which copies pose: the points must be placed with the pose
    // the depth belongs to. With a NaN output pose the requested pose stays in use.
    if (!outputPose.hasNan()) pose = norvik::applicationPoseFromPipeline(outputPose, rawFromRectified[0]);
    copyImage(leftImage, leftDepth);
    // A computation without right depth delivers none, not the previous one.
    if (rightImage.width > 0 && rightImage.height > 0)
        copyImage(rightImage, rightDepth);
    else
        rightDepth.clear();
    geometry = deliveryGeometry();
    geometry.gridWidth = leftImage.width;
    geometry.gridHeight = leftImage.height;
}

int32_t DepthFromStereo::That::computeFullRequest(const VL::Matrix4& pipelinePose,
                                                  norvik::DepthDeliveryGeometry& geometry) {
    std::lock_guard<std::mutex> lock(configMutex);
    // Needs neither a pipeline nor a run: it fills 240 * 240 = 57600 values of 1000 and leaves the
    // requested pose as it was.
    if (useDefaultDepth) {
        leftDepth.assign(size_t(kDefaultDepthGrid) * kDefaultDepthGrid, kDefaultDepthMm);
        rightDepth.clear();
        geometry = deliveryGeometry();
        geometry.gridWidth = geometry.gridHeight = kDefaultDepthGrid;
        return norvik::DepthProduced;
    }
    // The local share keeps the pipeline alive for the whole computation, even if another one is
    // put in its place.
    const auto pipeline = currentPipeline();
    if (!pipeline) return norvik::DepthPoseUnknown;
    const std::shared_ptr<kv::MultiCameraColorFrame> record = frame.that()->frame;
    // Integer division: a width of 1280 with factor 2 gives 640. The factor must not be 0.
    pipeline->setMaxImageWidth(frame.width(0) / downsamplingFactor);
    const kv::Affine3x4 input = norvik::matrix4ToAffine3x4(pipelinePose);
    kv::Affine3x4 output;
    float resultTime = 0.0f;
    norvik::DepthRunExtraImages extras;
    extras.leftColour = std::make_shared<norvik::RgbaCameraImage>();
    // Reset so that a run without right depth leaves an empty image, by which takeComputedDepth
    // recognises it. The left image is kept for reuse.
    rightImage = norvik::DepthImage();
    int32_t status;
    // An exception leaving the thread function would end the process, so it is logged and reported
    // as an unknown pose instead.
    try {
        status = pipeline->processFrame(*record, leftImage, output, resultTime, input, controllersInfo(),
                                        rightImage, extras);
    } catch (const std::exception& e) {
        kv::logMessage("ERROR", "Depth computation failed: %s", e.what());
        return norvik::DepthPoseUnknown;
    }
    // Done whatever the status is; deliverDepth decides later whether the copied values are used.
    takeComputedDepth(output, geometry);
    return status;
}

// Like the full request, but works from the pose and warpTime alone, so no stored frame is
// required or checked.
int32_t DepthFromStereo::That::computeWarpRequest(const VL::Matrix4& pipelinePose,
                                                  norvik::DepthDeliveryGeometry& geometry) {
    std::lock_guard<std::mutex> lock(configMutex);
    if (useDefaultDepth) {
        leftDepth.assign(size_t(kDefaultDepthGrid) * kDefaultDepthGrid, kDefaultDepthMm);
        rightDepth.clear();
        geometry = deliveryGeometry();
        geometry.gridWidth = geometry.gridHeight = kDefaultDepthGrid;
        return norvik::DepthProduced;
    }
    const auto pipeline = currentPipeline();
    if (!pipeline) return norvik::DepthPoseUnknown;
    const kv::Affine3x4 input = norvik::matrix4ToAffine3x4(pipelinePose);
    kv::Affine3x4 output;
    float resultTime = 0.0f;
    rightImage = norvik::DepthImage();
    int32_t status;
    try {
        status = pipeline->processWarpRequest(input, output, warpTime, resultTime, controllersInfo(),
                                              leftImage, rightImage);
    } catch (const std::exception& e) {
        kv::logMessage("ERROR", "Depth warp failed: %s", e.what());
        return norvik::DepthPoseUnknown;
    }
    takeComputedDepth(output, geometry);
    return status;
}

void DepthFromStereo::That::serveFullRequest() {
    // Stays in force when the stored frame is invalid, so the application still gets a callback,
    // with null points.
    int32_t status = norvik::DepthPoseUnknown;
    norvik::DepthDeliveryGeometry geometry;
    {
        // Held for the whole computation, since the frame, the pose and the rectification data are
        // read throughout.
        std::lock_guard<std::mutex> lock(dataMutex);
        // Taken now, so a request stored during the computation is served next instead of being
        // cleared with this one.
        serving = true;
        fullRequested = false;
        if (frame.isValid(0)) {
            const VL::Matrix4 p = norvik::pipelinePoseFromApplication(pose, rawFromRectified[0]);
            frameWidth = frame.width(0);
            frameHeight = frame.height(0);
            status = computeFullRequest(p, geometry);
        }
    }
    // Called without locks, so the callback may store the next request, which needs dataMutex.
    deliverDepth(status, geometry);
    serving = false;
}

// Only posts the frame for background work. Nothing is delivered, and the depth is fetched by a
// later request.
void DepthFromStereo::That::serveFrameAndPoseRequest() {
    {
        std::lock_guard<std::mutex> lock(dataMutex);
        serving = true;
        frameAndPoseRequested = false;
        if (frame.isValid(0)) {
            const VL::Matrix4 p = norvik::pipelinePoseFromApplication(pose, rawFromRectified[0]);
            frameWidth = frame.width(0);
            frameHeight = frame.height(0);
            // Without configMutex, which a computation or a GL clean-up holds for its whole run:
            // the application's next enqueue waits for this post under dataMutex.
            if (const auto pipeline = currentPipeline()) {
                pipeline->setMaxImageWidth(frame.width(0) / downsamplingFactor);
                pipeline->postBackgroundFrame(*frame.that()->frame, norvik::matrix4ToAffine3x4(p));
            }
        }
    }
    serving = false;
}

void DepthFromStereo::That::serveWarpRequest() {
    int32_t status;
    norvik::DepthDeliveryGeometry geometry;
    {
        std::lock_guard<std::mutex> lock(dataMutex);
        serving = true;
        warpRequested = false;
        status = computeWarpRequest(norvik::pipelinePoseFromApplication(pose, rawFromRectified[0]), geometry);
    }
    deliverDepth(status, geometry);
    serving = false;
}

void DepthFromStereo::That::deliverDepth(int32_t status, const norvik::DepthDeliveryGeometry& geometry) {
    // Loaded once, so the null test and the calls below use the same pointer even if the callback
    // is replaced meanwhile.
    IDepthAugmentedPassthroughCallbacks* target = callbacks;
    if (!target) return;
    const uint64_t none = 0;
    if (status == norvik::DepthPoseUnknown) {
        target->onDepthPointsReady(nullptr, nullptr, none, none, status);
        return;
    }
    // Other statuses, such as a repeated frame, end without a callback.
    if (status != norvik::DepthProduced && status != norvik::DepthTooSparse) return;
    // The point buffers keep their capacity from delivery to delivery.
    norvik::depthToWorldPoints(geometry, leftDepth, leftPoints, true);
    if (rightDepth.empty())
        rightPoints.clear();
    else
        norvik::depthToWorldPoints(geometry, rightDepth, rightPoints, false);
    // The counts are numbers of floats in the buffers. The pointers lead into the worker's own
    // vectors, which the next delivery overwrites, so the callback must copy what it wants to
    // keep.
    const uint64_t leftCount = leftPoints.size(), rightCount = rightPoints.size();
    const int delivered = status;
    target->onDepthPointsReady(leftPoints.empty() ? nullptr : leftPoints.data(),
                               rightPoints.empty() ? nullptr : rightPoints.data(), leftCount, rightCount,
                               delivered);
}

}  // namespace QV
