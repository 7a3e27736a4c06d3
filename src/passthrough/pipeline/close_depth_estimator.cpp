/*
 * Block-matches a stereo pair on a dispatch queue and later carries the result over to the current
 * camera pose. post admits one match at a time, run stores the disparity with the pose it was
 * requested for, and fetchInto turns that disparity into depth, reprojects it and converts it
 * back. The mutex guards busy, hasResult, pose and disparity; matching and reprojection run
 * outside it.
 */
#include <algorithm>
#include <cmath>

#include "passthrough/pipeline/depth_pipeline_state.h"
#include "sensor/depth/unprojection_table.h"

namespace norvik {

namespace {

// A header over the image's own pixels, without a copy. The const_cast is there because cv::Mat
// takes no const data, so the result must only be read.
cv::Mat matOver(const GrayCameraImage& image) {
    return cv::Mat(image.height, image.width, CV_8UC1, const_cast<uint8_t*>(image.pixels.data),
                   static_cast<size_t>(image.stride));
}

}  // namespace

void CloseDepthEstimator::post(const GrayCameraImage& left, const GrayCameraImage& right,
                               const kv::Affine3x4& requestPose) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A request that arrives during a match is dropped, not queued, so the caller has to post
        // again with newer images.
        if (busy) return;
        busy = true;
    }
    // The match runs after post may have returned, so the task shares ownership of its own copies.
    // It holds only a plain this, so the estimator must outlive the queued work.
    auto leftCopy = std::make_shared<GrayCameraImage>(left);
    auto rightCopy = std::make_shared<GrayCameraImage>(right);
    kv::cxx_dispatch_async(
        queue, 0, [this, leftCopy, rightCopy, requestPose] { run(*leftCopy, *rightCopy, requestPose); });
}

void CloseDepthEstimator::run(const GrayCameraImage& left, const GrayCameraImage& right,
                              const kv::Affine3x4& requestPose) {
    DisparityImage result;
    result.allocate(left.width, left.height);
    cv::Mat target(result.height, result.width, CV_16SC1, result.pixels.data,
                   static_cast<size_t>(result.stride));
    // StereoBM leaves columns at the left edge unmatched, because their search would leave the
    // image. Padding both images equally moves that strip into the padding without changing
    // disparities. With e = 64, column 10 becomes 74, and disparity 8 compares it with padded
    // column 66, which is column 2 of the right image.
    if (extension > 0) {
        const int32_t e = extension;
        cv::Mat extendedLeft = cv::Mat::zeros(left.height, left.width + e, CV_8UC1);
        cv::Mat extendedRight = cv::Mat::zeros(right.height, right.width + e, CV_8UC1);
        matOver(left).copyTo(extendedLeft(cv::Rect(e, 0, left.width, left.height)));
        matOver(right).copyTo(extendedRight(cv::Rect(e, 0, right.width, right.height)));
        cv::Mat extendedDisparity;
        matcher->compute(extendedLeft, extendedRight, extendedDisparity);
        // The cropped region has target's size and type, so copyTo writes into result's pixels
        // instead of giving target new memory.
        extendedDisparity(cv::Rect(e, 0, left.width, left.height)).copyTo(target);
    } else {
        matcher->compute(matOver(left), matOver(right), target);
    }
    // The disparity, its pose and the cleared busy flag change under one lock, so a reader never
    // pairs a disparity with another request's pose.
    std::lock_guard<std::mutex> lock(mutex);
    disparity = std::move(result);
    pose = requestPose;
    hasResult = true;
    busy = false;
}

bool CloseDepthEstimator::fetchInto(const kv::Affine3x4& currentPose, const GrayCameraImage& left,
                                    float baselineMm, DisparityImage& target) {
    kv::Affine3x4 storedPose;
    DisparityImage stored;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Until a first match finishes, target stays untouched. A stored result is not used up, so
        // it can be fetched again for later poses.
        if (!hasResult) return false;
        storedPose = pose;
        stored = disparity;
    }
    const int32_t w = stored.width, h = stored.height;
    const float focal = left.info.intrinsics.fx;
    // Disparities are in 1/16 pixel, so depth = focal * baseline * 16 / d. With a focal length of
    // 200 and a baseline of 60 mm this is 192000, and d = 160, or 10 pixels, gives 1200 mm.
    const float fb16 = focal * baselineMm * 16.0f;
    // The reprojection works on depth: the stored disparity becomes millimetres first.
    DisparityImage depth;
    depth.allocate(w, h);
    for (int32_t r = 0; r < h; ++r) {
        const int16_t* d = stored.row(r);
        int16_t* z = depth.row(r);
        for (int32_t c = 0; c < w; ++c) {
            const float mm = d[c] > 0 ? fb16 / d[c] : 0.0f;
            // Depths under 1 mm or beyond int16_t become 0, which the reprojection skips. With the
            // figures above, d = 5 would be 38400 mm and is dropped.
            z[c] = mm >= 1.0f && mm < 32767.0f ? static_cast<int16_t>(mm) : 0;
        }
    }
    DisparityImage reprojected;
    reprojected.allocate(w, h);
    // Zero marks an empty cell in reprojectDepth16's nearest-point test, so the target has to be
    // cleared first.
    for (int32_t r = 0; r < h; ++r) std::fill(reprojected.row(r), reprojected.row(r) + w, int16_t(0));
    const kv::Affine3x4 relative = kv::composePoses3x4(currentPose.inverse(), storedPose);
    reprojectDepth16(depth, reprojected, left, relative);
    // Back to 1/16 pixel of the current view; pixels no point reached hold the no-match marker.
    target.allocate(w, h);
    for (int32_t r = 0; r < h; ++r) {
        const int16_t* z = reprojected.row(r);
        int16_t* d = target.row(r);
        for (int32_t c = 0; c < w; ++c) {
            const float disparity16 = z[c] > 0 ? fb16 / z[c] : -16.0f;
            // Very near points would overflow int16_t and are clamped: 192000 / 1 mm becomes
            // 32767. An empty cell's -16 is -1 pixel in sixteenths.
            d[c] = disparity16 < 32767.0f ? static_cast<int16_t>(disparity16) : int16_t(32767);
        }
    }
    return true;
}

// Moves each source depth in millimetres through transform, whose translation is in metres, and
// projects it with the same intrinsics. Without an unprojection table that covers the source,
// target is left as it was. Cells no point reaches also keep their values.
void reprojectDepth16(const DisparityImage& source, DisparityImage& target, const GrayCameraImage& camera,
                      const kv::Affine3x4& transform) {
    const VL::Intrinsics& k = camera.info.intrinsics;
    std::shared_ptr<const kv::UnprojectionTable> table = kv::UnprojectionTableCache::instance().get(k, true);
    if (!table || table->rays.width < source.width || table->rays.height < source.height) return;
    const int32_t w = source.width, h = source.height;
    const int32_t tw = std::min(w, target.width), th = std::min(h, target.height);
    const float* R = transform.rotation();
    const float* t = transform.translation();
    for (int32_t r = 2; r <= h - 3; ++r) {
        const int16_t* s = source.row(r);
        const kv::KVVector3<float>* ray = table->rays.row(r);
        for (int32_t c = 2; c <= w - 3; ++c) {
            if (s[c] == 0) continue;
            const float v = s[c] * 0.001f;
            const float px = v * ray[c].x, py = v * ray[c].y, pz = v * ray[c].z;
            // The rotation is stored by columns, so R[0], R[3] and R[6] form its first row.
            const float qx = R[0] * px + R[3] * py + R[6] * pz + t[0];
            const float qy = R[1] * px + R[4] * py + R[7] * pz + t[1];
            const float qz = R[2] * px + R[5] * py + R[8] * pz + t[2];
            // Points behind the camera, and projections that are not finite, land nowhere.
            if (!(qz > 0.0f)) continue;
            const float u = qx * k.fx / qz + k.cx;
            const float wv = qy * k.fy / qz + k.cy;
            if (!(u >= 0.0f && u < static_cast<float>(tw) && wv >= 0.0f && wv < static_cast<float>(th)))
                continue;
            const int32_t x = static_cast<int32_t>(u), y = static_cast<int32_t>(wv);
            const float z = qz * 1000.0f;
            int16_t& cell = target.row(y)[x];
            if (!(z < 32767.0f)) continue;
            // When several points land in one cell the nearest wins: 800 replaces 1200, and 1500
            // does not.
            if (cell == 0 || cell > z) cell = static_cast<int16_t>(z);
        }
    }
}

void DepthPipelineState::waitForCloseDepth() {
    drainCloseDepthQueue();
}

}  // namespace norvik
