/*
 * Turns a stream of stereo views into filtered depth maps of past views. Each processed compute
 * call appends a history entry, raises the neighbour counts of older ones, lets processHistory
 * send at most one server request and collect finished depths, then drops stale entries. The steps
 * share history_ and pass lists of indices into it, reference view first. Depth images are edited
 * in place: speckles go right after the answer, and the cross-check runs just before a view is
 * reported.
 */
#include "remote/remote_multiview_depth_stage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "VL/Directories.h"
#include "VL/SmartPath.h"
#include "core/files/smart_path.h"
#include "core/math/nan.h"
#include "core/math/rotation.h"
#include "core/math/small_svd.h"
#include "sensor/visual/visual_logger.h"
#include "sensor/camera/exposure_timing.h"
#include "sensor/image/image_files.h"

namespace kv {

namespace {

constexpr double kDegreesToRadians = 0.017453292519943295;

double viewTime(const MultiviewHistoryEntry& view) {
    return computeColorFrameExposureTimes(view.leftImage->info).timestamp;
}

bool showsWindows() {
    return VisualLogger::instance().verbosity.load() >= 2;
}

void showRgb(const std::shared_ptr<RgbCameraImage>& image, const char* window) {
    VisualLogger::instance().showRgbImage(std::make_shared<RgbCameraImage>(*image), window);
}

void showDepth(const PlainFloatImage& depth, const char* window) {
    VisualLogger::instance().showDepthImage(std::make_shared<PlainFloatImage>(depth), window, 0.001f);
}

std::string dumpName(const std::string& folder, const char* kind, std::int32_t viewNumber) {
    char name[64];
    std::snprintf(name, sizeof name, "/%s_%06d.png", kind, viewNumber);
    return folder + name;
}

// Wraps the image's own pixels without copying, so writes through the Mat change the image, and
// the image must outlive the Mat.
cv::Mat floatView(PlainFloatImage& image) {
    return cv::Mat(image.height, image.width, CV_32FC1, image.pixels.data,
                   static_cast<std::size_t>(image.stride));
}

}  // namespace

// Uses 2 atan2(|xyz|, w) of the quaternion, which stays accurate near zero where an arc cosine of
// w would not. A 90 degree turn has |xyz| and w both 0.707 and gives 1.571.
float rotationAngle(const Affine3x4& pose) {
    float rotation[9];
    std::copy(pose.m, pose.m + 9, rotation);
    orthonormalizeRotation3x3(rotation);
    const Quaternionf q = quaternionFromRotationMatrix(rotation);
    return std::abs(2.0f * std::atan2(std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z), q.w));
}

std::int32_t timeKeyMs(double seconds) {
    const double ms = std::trunc(seconds * 1000.0);
    if (std::isnan(ms)) return 0;
    // The limits are tested before the cast because converting a double outside the int32 range is
    // undefined. 1.2345 s gives 1234.
    if (ms >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (ms <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(ms);
}

RemoteMultiviewDepthStage::RemoteMultiviewDepthStage(const RemoteMultiviewDepthSettings& settings)
    : settings_(settings) {
    if (!settings_.depthDumpPath.empty()) {
        settings_.depthDumpPath =
            VL::resolveSmartPath(joinPathComponents({settings_.depthDumpPath, settings_.name}));
        VL::createDirectories(settings_.depthDumpPath);
    }
}

void RemoteMultiviewDepthStage::compute(const std::shared_ptr<RgbCameraImage>& leftImage,
                                        const std::shared_ptr<RgbCameraImage>& rightImage,
                                        const Affine3x4& leftPose, const Affine3x4& stereoTransform,
                                        std::vector<MultiviewDepthResult>& results) {
    if (showsWindows()) {
        showRgb(leftImage, "Input left color full sized");
        showRgb(rightImage, "Input right color full sized");
    }
    const std::uint64_t n = counter_++;
    // A step below 1 processes every call.
    const std::uint64_t step = static_cast<std::uint64_t>(std::max(settings_.computeDepthFrameStep, 1));
    // With the default step of 2, calls 0, 2 and 4 are processed; calls 1 and 3 only clear the
    // results, and their views never enter the history.
    if (n % step != 0) {
        results.clear();
        return;
    }
    MultiviewHistoryEntry view;
    view.viewNumber = static_cast<std::int32_t>(n);
    view.leftImage = leftImage;
    view.rightImage = rightImage;
    view.leftPose = leftPose;
    view.inverseLeftPose = leftPose.inverse();
    // The inverse stereo transform takes right-camera points to the left camera, and leftPose
    // takes them on to the world.
    view.rightPose = composePoses3x4(leftPose, stereoTransform.inverse());
    // Counted before the push, so the new view is not tested against itself.
    for (MultiviewHistoryEntry& past : history_) {
        if (checkBaselineAndAngle(past, view, settings_.viewMinBaseline1)) ++past.laterNeighbourCount;
    }
    history_.push_back(std::move(view));
    processHistory(results);
    // remove_if shifts survivors forward while isStale keeps reading history_.back(); the newest
    // view is tested last, so it is still in place for each test. If the request throws, this
    // cleanup is skipped and the new view stays in the history.
    history_.erase(std::remove_if(history_.begin(), history_.end(),
                                  [this](const MultiviewHistoryEntry& v) { return isStale(v); }),
                   history_.end());
}

bool RemoteMultiviewDepthStage::checkBaselineAndAngle(const MultiviewHistoryEntry& a,
                                                      const MultiviewHistoryEntry& b,
                                                      float minBaseline) const {
    const Affine3x4 relative = composePoses3x4(a.inverseLeftPose, b.leftPose);
    const float* t = relative.translation();
    // With the 2D check, moving 0.5 m straight along the camera axis gives a baseline of 0 and
    // fails.
    const float squared = t[0] * t[0] + t[1] * t[1] + (settings_.use2DBaselineCheck ? 0.0f : t[2] * t[2]);
    if (!(std::sqrt(squared) > minBaseline)) return false;
    return settings_.viewMaxAngleDegrees * kDegreesToRadians > rotationAngle(relative);
}

// Needs a non-empty history. One exceeded limit is enough, and the distance uses all three axes
// whatever use2DBaselineCheck says.
bool RemoteMultiviewDepthStage::isStale(const MultiviewHistoryEntry& view) const {
    const MultiviewHistoryEntry& newest = history_.back();
    if (std::abs(viewTime(newest) - viewTime(view)) >= settings_.historyMaxTimeSeconds) return true;
    const Affine3x4 relative = composePoses3x4(newest.inverseLeftPose, view.leftPose);
    const float* t = relative.translation();
    if (std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]) > settings_.historyMaxDistanceShiftedMeters)
        return true;
    return rotationAngle(relative) > settings_.historyMaxAngleRotatedDegrees * kDegreesToRadians;
}

// Serves the oldest view that lacks depth and has its neighbours, then stops, so one call makes at
// most one request. With numViews 5, half is 2: the view waits for two later neighbours, and
// earlier views then fill the list up to five.
bool RemoteMultiviewDepthStage::requestOneView() {
    const int half = settings_.numViews / 2;
    const std::size_t size = history_.size();
    // A candidate needs the larger baseline to the reference and the smaller one to each neighbour
    // already chosen, which keeps the chosen views apart.
    const auto accepts = [&](std::size_t candidate, const std::vector<std::size_t>& list) {
        if (!checkBaselineAndAngle(history_[candidate], history_[list[0]], settings_.viewMinBaseline1))
            return false;
        for (std::size_t q = 1; q < list.size(); ++q) {
            if (!checkBaselineAndAngle(history_[candidate], history_[list[q]], settings_.viewMinBaseline2))
                return false;
        }
        return true;
    };
    for (std::size_t i = 0; i < size; ++i) {
        MultiviewHistoryEntry& view = history_[i];
        if (view.depth) continue;
        if (settings_.numViews != 1 && view.laterNeighbourCount < half) continue;
        std::vector<std::size_t> list{i};
        if (settings_.numViews != 1) {
            for (std::size_t j = i + 1; j < size; ++j) {
                if (accepts(j, list)) list.push_back(j);
                if (list.size() > static_cast<std::size_t>(half)) break;
            }
            // The count only showed that later views fit the reference; they may still be too
            // close to each other. A stale view goes ahead with a short list, since compute drops
            // it after this call.
            if (list.size() < static_cast<std::size_t>(half) + 1 && !isStale(view)) continue;
            for (std::size_t k = i; k-- > 0;) {
                if (accepts(k, list)) list.push_back(k);
                if (list.size() >= static_cast<std::size_t>(settings_.numViews)) break;
            }
        }
        // The lines below dereference view.depth, so it must be filled when this returns.
        requestDepth(list);
        const std::string& dump = settings_.depthDumpPath;
        if (!dump.empty()) {
            saveDepthImageAsPng16(dumpName(dump, "depth", view.viewNumber), *view.depth);
            saveRgbImageAsPng(dumpName(dump, "left", view.viewNumber), *view.leftImage);
            saveRgbImageAsPng(dumpName(dump, "right", view.viewNumber), *view.rightImage);
        }
        removeSpeckles(*view.depth);
        if (!dump.empty())
            saveDepthImageAsPng16(dumpName(dump, "filtered_depth", view.viewNumber), *view.depth);
        return true;
    }
    return false;
}

// Reports each finished depth once. With cross-checking on, a view also waits for a later
// neighbour with depth, so its report can come several calls after its own request.
void RemoteMultiviewDepthStage::processHistory(std::vector<MultiviewDepthResult>& results) {
    requestOneView();

    std::vector<MultiviewDepthResult> reported;
    for (std::size_t f = 0; f < history_.size(); ++f) {
        MultiviewHistoryEntry& view = history_[f];
        if (!view.depth || view.reported) continue;
        if (settings_.doCrossCheck) {
            std::vector<std::size_t> list{f};
            for (std::size_t j = f + 1; j < history_.size(); ++j) {
                if (history_[j].depth &&
                    checkBaselineAndAngle(history_[j], view, settings_.viewMinBaseline1)) {
                    list.push_back(j);
                    break;
                }
            }
            if (list.size() < 2) continue;
            for (std::size_t k = f; k-- > 0 && list.size() < static_cast<std::size_t>(settings_.numViews);) {
                const MultiviewHistoryEntry& candidate = history_[k];
                if (!candidate.depth || !checkBaselineAndAngle(candidate, view, settings_.viewMinBaseline1))
                    continue;
                bool accepted = true;
                for (std::size_t q = 1; q < list.size() && accepted; ++q) {
                    accepted =
                        checkBaselineAndAngle(candidate, history_[list[q]], settings_.viewMinBaseline2);
                }
                if (accepted) list.push_back(k);
            }
            crossCheckDepth(list);
        }
        MultiviewDepthResult result;
        result.valid = true;
        // Shares the image with the history entry, so a change made by the caller would reach
        // later cross-checks of other views.
        result.depth = view.depth;
        result.timeKeyMs = timeKeyMs(view.leftImage->info.presentationTimestamp);
        result.time = viewTime(view);
        result.pose = view.leftPose;
        reported.push_back(result);
        view.reported = true;
        if (showsWindows()) showDepth(*view.depth, "Multiview Depth (Filtered)");
    }
    std::sort(reported.begin(), reported.end(),
              [](const MultiviewDepthResult& a, const MultiviewDepthResult& b) {
                  return a.timeKeyMs < b.timeKeyMs;
              });
    results.swap(reported);
}

void RemoteMultiviewDepthStage::removeSpeckles(PlainFloatImage& depth) const {
    if (settings_.maxSpeckleSize == 0 || depth.width <= 0 || depth.height <= 0) return;
    cv::Mat values = floatView(depth);
    // 16-bit integers have no NaN, so unknown pixels travel as 0 and become NaN again at the end,
    // as does a depth that rounds to 0.
    cv::patchNaNs(values, 0.0);
    cv::Mat millimetres;
    values.convertTo(millimetres, CV_16S);
    // With the defaults, connected patches of up to 256 pixels whose neighbouring depths differ by
    // at most 10 mm are set to 0.
    cv::filterSpeckles(millimetres, 0, settings_.maxSpeckleSize, settings_.maxSpeckleDiffMeters * 1000.0);
    millimetres.convertTo(values, CV_32F);
    values.setTo(unknownFloat(), values == 0.0f);
}

// Projects each known reference pixel into another view, reads the depth there and projects that
// point back. A failed round trip clears the pixel; a good one counts as a confirmation. The
// reference intrinsics serve both views.
void RemoteMultiviewDepthStage::crossCheckDepth(const std::vector<std::size_t>& list) {
    // With fewer than two other views the depth stays as it is.
    if (list.size() < 3) return;
    MultiviewHistoryEntry& r = history_[list[0]];
    PlainFloatImage& depth = *r.depth;
    const VL::Intrinsics& k = r.leftImage->info.intrinsics;
    const double fx = k.fx, fy = k.fy, cx = k.cx, cy = k.cy;
    const int width = depth.width, height = depth.height;
    cv::Mat counts(height, width, CV_32SC1, cv::Scalar(0));
    cv::Mat reference = floatView(depth);
    for (std::size_t index = 1; index < list.size(); ++index) {
        const MultiviewHistoryEntry& q = history_[list[index]];
        // A server may answer other views at other sizes; only a view of this grid can vouch.
        if (!q.depth || q.depth->width != width || q.depth->height != height) continue;
        const cv::Mat other = floatView(*q.depth);
        // m takes points from q's camera to the reference camera, mInverse the other way. Both are
        // stored by columns, with the translation in elements 9 to 11.
        const Affine3x4 m = composePoses3x4(r.inverseLeftPose, q.leftPose);
        const Affine3x4 mInverse = m.inverse();
        for (int j = 0; j < height; ++j) {
            float* row = reference.ptr<float>(j);
            for (int c = 0; c < width; ++c) {
                const float d = row[c];
                // NaN fails this test too, so pixels cleared by an earlier view are not tried
                // again.
                if (!(d > 0.0f)) continue;
                const double z = d * 0.001;
                // With equal poses, column 100 projects to 100.499 and truncates back to 100; the
                // offset just under one half keeps the point inside its pixel.
                const double p[3] = {(c + 0.499 - cx) / fx * z, (j + 0.499 - cy) / fy * z, z};
                double pq[3];
                for (int i = 0; i < 3; ++i) {
                    pq[i] = mInverse.m[i] * p[0] + mInverse.m[3 + i] * p[1] + mInverse.m[6 + i] * p[2] +
                            mInverse.m[9 + i];
                }
                // A point behind the other camera, outside its image or on unknown depth says
                // nothing: the pixel is neither cleared nor counted for this view.
                if (!(pq[2] > 0.0)) continue;
                const double uf = std::trunc(pq[0] * fx / pq[2] + cx);
                const double vf = std::trunc(pq[1] * fy / pq[2] + cy);
                if (!(uf >= 0.0 && uf <= width - 1 && vf >= 0.0 && vf <= height - 1)) continue;
                const int u = static_cast<int>(uf), v = static_cast<int>(vf);
                const float dq = other.at<float>(v, u);
                if (!(dq > 0.0f)) continue;
                const double zq = dq * 0.001;
                const double s[3] = {(u + 0.499 - cx) / fx * zq, (v + 0.499 - cy) / fy * zq, zq};
                double b[3];
                for (int i = 0; i < 3; ++i)
                    b[i] = m.m[i] * s[0] + m.m[3 + i] * s[1] + m.m[6 + i] * s[2] + m.m[9 + i];
                const double ur = b[0] * fx / b[2] + cx, vr = b[1] * fy / b[2] + cy;
                const double du = c + 0.499 - ur, dv = j + 0.499 - vr;
                if (std::sqrt(du * du + dv * dv) > 1.0) {
                    row[c] = unknownFloat();
                    continue;
                }
                const double ut = std::trunc(ur), vt = std::trunc(vr);
                if (!(ut >= 0.0 && ut <= width - 1 && vt >= 0.0 && vt <= height - 1)) continue;
                const float d2 = reference.at<float>(static_cast<int>(vt), static_cast<int>(ut));
                if (!(d2 > 0.0f)) continue;
                // With d 1000, a d2 of 1015 gives 0.015 and clears the pixel, while 1005 gives
                // 0.005 and confirms it. A smaller d2 confirms it as well.
                if ((d2 - d) / d > 0.01f) {
                    row[c] = unknownFloat();
                } else {
                    ++counts.at<std::int32_t>(j, c);
                }
            }
        }
    }
    for (int j = 0; j < height; ++j) {
        float* row = reference.ptr<float>(j);
        const std::int32_t* count = counts.ptr<std::int32_t>(j);
        for (int c = 0; c < width; ++c) {
            // One confirmation is enough to keep a pixel; those that no other view could judge are
            // cleared here.
            if (count[c] < 1) row[c] = unknownFloat();
        }
    }
}

}  // namespace kv
