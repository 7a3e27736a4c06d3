/*
 * Measures how fast the head moved and turned between the previous pose and this one, and tells
 * whether that is slow enough under given limits. measureHeadMotion has to run first, since
 * isHeadMotionSlow reads the speeds it stores in the state.
 */
#include <algorithm>
#include <cmath>

#include "core/math/small_svd.h"
#include "passthrough/pipeline/depth_pipeline_state.h"

namespace norvik {

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;

// Works on a copy of the rotation, so the pose keeps its own values.
kv::Quaternionf orthonormalQuaternion(const kv::Affine3x4& pose) {
    float r[9];
    std::copy(pose.rotation(), pose.rotation() + 9, r);
    kv::orthonormalizeRotation3x3(r);
    return kv::quaternionFromRotationMatrix(r);
}

}  // namespace

void DepthPipelineState::measureHeadMotion(double timestamp, const kv::Affine3x4& pose) {
    std::lock_guard<std::mutex> lock(headMotionMutex);
    // While the flag is set, further calls keep the speeds already measured.
    if (speedsMeasured) return;
    speedsMeasured = true;
    if (previousPose.hasNan()) return;
    const double dt = timestamp - previousTimestamp;
    // No time between the poses gives no speed at all rather than an infinite or negative one.
    if (!(dt > 0.0)) {
        linearSpeed = kv::unknownFloat();
        angularSpeed = kv::unknownFloat();
        return;
    }
    const float* a = pose.translation();
    const float* b = previousPose.translation();
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    linearSpeed = static_cast<float>(std::sqrt(dx * dx + dy * dy + dz * dz) / dt);
    const kv::Quaternionf p = orthonormalQuaternion(previousPose);
    const kv::Quaternionf q = orthonormalQuaternion(pose);
    const float normP = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z + p.w * p.w);
    const float normQ = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    // q and -q are the same rotation: the sign of the dot product says nothing about the turn.
    const float cosine =
        std::min(1.0f, std::abs(p.x * q.x + p.y * q.y + p.z * q.z + p.w * q.w) / (normQ * normP));
    // The cosine is that of half the turn, hence the 2: 0.9962 is 5 degrees, so 10 degrees of
    // turn, and over 0.02 s that is 500 degrees per second.
    angularSpeed = static_cast<float>(2.0 * std::acos(cosine) * kDegreesPerRadian / dt);
    if (std::isnan(angularSpeed)) angularSpeed = 0.0f;
}

bool DepthPipelineState::isHeadMotionSlow(float maxRotation, float maxTranslation) const {
    // An unknown speed counts as not slow.
    if (std::isnan(linearSpeed)) return false;
    // Without a previous speed the current one decides alone; otherwise the mean must lie strictly
    // under the limit, so 20 and 36 pass a limit of 30.
    if (std::isnan(previousAngularSpeed)) return maxRotation > angularSpeed && maxTranslation > linearSpeed;
    return maxRotation > (angularSpeed + previousAngularSpeed) * 0.5f &&
           maxTranslation > (previousLinearSpeed + linearSpeed) * 0.5f;
}

}  // namespace norvik
