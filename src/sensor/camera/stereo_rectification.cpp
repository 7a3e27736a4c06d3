/*
 * Derives one shared virtual camera for two real ones, with the homographies and rigid transforms
 * that lead to it. computeStereoRectification decides which of cameras 0 and 1 is the left one,
 * passes them in that order to rectifyStereoPair, and sorts the results back by camera index. The
 * pair step builds both projections in the left camera's frame, recovers the optical centres and
 * lays a new basis along the line between them. Matrices are column-major; a rigid transform keeps
 * its rotation in m[0] to m[8] and its translation in m[9] to m[11].
 */
#include "sensor/camera/stereo_rectification.h"

#include <cmath>
#include <stdexcept>

#include "core/math/small_matrix.h"
#include "sensor/camera/camera_record_registry.h"
#include "sensor/camera/extrinsics_pose.h"

namespace kv {

namespace {

RigidTransform identityTransform() {
    RigidTransform t;
    for (double& v : t.m) v = 0.0;
    t.m[0] = t.m[4] = t.m[8] = 1.0;
    return t;
}

Homography identityHomography() {
    return {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
}

RigidTransform widened(const Affine3x4& pose) {
    RigidTransform t;
    for (int i = 0; i < 12; ++i) t.m[i] = pose.m[i];
    return t;
}

Homography upperLeftBlock(const std::array<double, 16>& p) {
    Homography m;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) m[r + 3 * c] = p[r + 4 * c];
    return m;
}

// -M^-1 p of a projection [M | p].
std::array<double, 3> opticalCentre(const std::array<double, 16>& p) {
    // With M = K R and p = K t, K cancels and the result is the camera's position in the frame the
    // projection starts from.
    const Homography inverse = invertMatrix3x3d(upperLeftBlock(p).data());
    std::array<double, 3> c;
    for (int r = 0; r < 3; ++r)
        c[r] = -(inverse[r] * p[12] + inverse[r + 3] * p[13] + inverse[r + 6] * p[14]);
    return c;
}

std::array<double, 3> normalized(double x, double y, double z) {
    const double n = std::sqrt(x * x + y * y + z * z);
    return {x / n, y / n, z / n};
}

// Solves R c + t = 0 for t, so that the given centre lands on the origin of the new frame.
RigidTransform poseWithCentre(const Homography& rotation, const std::array<double, 3>& centre) {
    RigidTransform t;
    for (int i = 0; i < 9; ++i) t.m[i] = rotation[i];
    for (int r = 0; r < 3; ++r)
        t.m[9 + r] = -(rotation[r] * centre[0] + rotation[r + 3] * centre[1] + rotation[r + 6] * centre[2]);
    return t;
}

ExtrinsicsValues extrinsicsOf(const RigidTransform& t) {
    return extrinsicsFromPose3x4(t.toAffine3x4());
}

}  // namespace

std::array<double, 16> projectionFromIntrinsicsAndPose(const VL::Intrinsics& k, const RigidTransform& t) {
    std::array<double, 16> k4{};
    k4[0] = k.fx;
    k4[5] = k.fy;
    k4[8] = k.cx;
    k4[9] = k.cy;
    k4[10] = 1.0;
    std::array<double, 16> t4{};
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) t4[r + 4 * c] = t.m[r + 3 * c];
    for (int r = 0; r < 3; ++r) t4[12 + r] = t.m[9 + r];
    t4[15] = 1.0;
    return multiplyMatrix4x4d(k4.data(), t4.data());
}

RigidTransform composeRigidTransforms(const RigidTransform& a, const RigidTransform& b) {
    RigidTransform r;
    const std::array<double, 9> rotation = multiplyMatrix3x3d(a.m, b.m);
    for (int i = 0; i < 9; ++i) r.m[i] = rotation[i];
    for (int row = 0; row < 3; ++row)
        r.m[9 + row] = a.m[row] * b.m[9] + a.m[row + 3] * b.m[10] + a.m[row + 6] * b.m[11] + a.m[9 + row];
    return r;
}

StereoPairRectification rectifyStereoPair(const VL::Intrinsics& left, const VL::Intrinsics& right,
                                          const RigidTransform& rightInLeft) {
    StereoPairRectification out;
    const std::array<double, 16> pl = projectionFromIntrinsicsAndPose(left, identityTransform());
    // rightInLeft maps right-camera points into the left frame; a projection needs the opposite
    // direction, hence the inverse.
    const std::array<double, 16> pr = projectionFromIntrinsicsAndPose(right, rightInLeft.inverse());
    const std::array<double, 3> cl = opticalCentre(pl);
    const std::array<double, 3> cr = opticalCentre(pr);

    // e1 points from the left centre to the right one. e2 is the left camera's z axis crossed with
    // e1, so it is perpendicular to both, and e3 completes a right-handed basis. A baseline of
    // (0.1, 0, 0) gives (1, 0, 0), (0, 1, 0) and (0, 0, 1), which is no rotation.
    const std::array<double, 3> e1 = normalized(cr[0] - cl[0], cr[1] - cl[1], cr[2] - cl[2]);
    const std::array<double, 3> e2 = normalized(-e1[1], e1[0], 0.0);
    const std::array<double, 3> e3 = normalized(e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                                e1[0] * e2[1] - e1[1] * e2[0]);
    for (int c = 0; c < 3; ++c) {
        out.rotation[0 + 3 * c] = e1[c];
        out.rotation[1 + 3 * c] = e2[c];
        out.rotation[2 + 3 * c] = e3[c];
    }

    VL::Intrinsics& k = out.intrinsics;
    k = VL::Intrinsics(left.width, left.height, (left.fx + right.fx) * 0.5f, (left.fy + right.fy) * 0.5f,
                       (left.cx + right.cx) * 0.5f, (left.cy + right.cy) * 0.5f, 0.f, 0.f, 0.f, 0.f, 0.f);

    out.leftRectifiedPose = poseWithCentre(out.rotation, cl);
    out.rightRectifiedPose = poseWithCentre(out.rotation, cr);
    // Both homographies are K' R' (K R)^-1. Translation drops out because each rectified camera
    // keeps the optical centre of its raw one, so the mapping does not depend on depth.
    const Homography ml = upperLeftBlock(pl);
    const Homography mr = upperLeftBlock(pr);
    const Homography mlRect = upperLeftBlock(projectionFromIntrinsicsAndPose(k, out.leftRectifiedPose));
    const Homography mrRect = upperLeftBlock(projectionFromIntrinsicsAndPose(k, out.rightRectifiedPose));
    out.leftHomography = multiplyMatrix3x3d(mlRect.data(), invertMatrix3x3d(ml.data()).data());
    out.rightHomography = multiplyMatrix3x3d(mrRect.data(), invertMatrix3x3d(mr.data()).data());

    // The common frame is the raw left frame, so the left pose already maps raw to rectified,
    // while right-camera points must first go through rightInLeft.
    out.leftRectifiedFromRaw = out.leftRectifiedPose;
    out.rightRectifiedFromRaw = composeRigidTransforms(out.rightRectifiedPose, rightInLeft);
    return out;
}

StereoRectificationData computeStereoRectification(const std::vector<VL::Intrinsics>& intrinsics,
                                                   const std::vector<ExtrinsicsValues>& extrinsics,
                                                   bool publish) {
    StereoRectificationData data;
    // This path returns before publishing, and rectifiedFromRawCamera1 keeps its default value.
    if (intrinsics.size() < 2) {
        data.rectifiedFromRawCamera0 = identityTransform();
        data.rectifyingHomography0 = identityHomography();
        data.rectifyingHomography1 = identityHomography();
        if (!intrinsics.empty()) data.rectifiedIntrinsics = intrinsics[0];
        data.rectifiedExtrinsics.assign(extrinsics.size(), ExtrinsicsValues{});
        return data;
    }
    if (extrinsics.size() < intrinsics.size()) throw std::out_of_range("invalid vector<T> subscript");

    // A NaN x (an unknown rig) counts as negative.
    const bool cameraZeroIsLeft = extrinsics[1].tx >= 0.0f;
    // extrinsics[1] places camera 1 in camera 0's frame. If camera 1 is the left one, the pair
    // needs the opposite relation: without rotation, tx = -0.1 becomes camera 0 at +0.1 in camera
    // 1's frame.
    const RigidTransform p1 = widened(poseMatrixFromExtrinsics(extrinsics[1]));
    const RigidTransform rightInLeft = cameraZeroIsLeft ? p1 : p1.inverse();
    const StereoPairRectification pair = cameraZeroIsLeft
                                             ? rectifyStereoPair(intrinsics[0], intrinsics[1], rightInLeft)
                                             : rectifyStereoPair(intrinsics[1], intrinsics[0], rightInLeft);

    data.rectifyingHomography0 = cameraZeroIsLeft ? pair.leftHomography : pair.rightHomography;
    data.rectifyingHomography1 = cameraZeroIsLeft ? pair.rightHomography : pair.leftHomography;
    data.rectifiedFromRawCamera0 = cameraZeroIsLeft ? pair.leftRectifiedFromRaw : pair.rightRectifiedFromRaw;
    data.rectifiedFromRawCamera1 = cameraZeroIsLeft ? pair.rightRectifiedFromRaw : pair.leftRectifiedFromRaw;
    data.rectifiedIntrinsics = pair.intrinsics;

    data.rectifiedExtrinsics.reserve(intrinsics.size());
    data.rectifiedExtrinsics.push_back(ExtrinsicsValues{0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 1.f});
    // Maps rectified camera 1 into rectified camera 0. Both share one rotation, so it cancels and
    // the baseline remains along x: for a length of 0.1, +0.1 when camera 0 is left and -0.1 when
    // it is right.
    data.rectifiedExtrinsics.push_back(extrinsicsOf(
        cameraZeroIsLeft
            ? composeRigidTransforms(pair.leftRectifiedPose, pair.rightRectifiedPose.inverse())
            : composeRigidTransforms(pair.rightRectifiedPose, pair.leftRectifiedPose.inverse())));
    // Further cameras are not rectified themselves; their poses are re-expressed relative to
    // rectified camera 0 instead of the raw one.
    for (std::size_t i = 2; i < intrinsics.size(); ++i)
        data.rectifiedExtrinsics.push_back(extrinsicsOf(composeRigidTransforms(
            data.rectifiedFromRawCamera0, widened(poseMatrixFromExtrinsics(extrinsics[i])))));

    if (publish)
        CameraRecordRegistry::instance().publishRectification(data.rectifiedFromRawCamera0.inverse());
    return data;
}

}  // namespace kv
