/*
 * Builds, inverts, chains and blends rigid transforms held as nine column-major rotation values
 * followed by three translation values. Functions that return a transform start from one filled
 * with NaN and then overwrite all twelve elements. Blending goes from matrix to quaternion and
 * back, while composition multiplies the matrices directly.
 */
#include "core/math/rigid_transform.h"

#include <algorithm>
#include <cmath>

#include "core/math/nan.h"
#include "core/math/small_matrix.h"
#include "core/math/small_svd.h"

namespace kv {

namespace {

// `in` and `out` must not overlap: out[3] is written from in[1] before in[3] is read for out[1].
template <typename T>
void invertRigid(const T* in, T* out) {
    // Transposed rotation, then -R^T t.
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) out[row + 3 * col] = in[col + 3 * row];
    // Reads the transposed rotation back from `out`, so it has to run after the loop above.
    for (int row = 0; row < 3; ++row)
        out[9 + row] = -(out[row] * in[9] + out[row + 3] * in[10] + out[row + 6] * in[11]);
}

Quaternionf orthonormalQuaternion(const float* rotation) {
    float r[9];
    std::copy(rotation, rotation + 9, r);
    orthonormalizeRotation3x3(r);
    return quaternionFromRotationMatrix(r);
}

}  // namespace

Affine3x4::Affine3x4() {
    std::fill(m, m + 12, unknownFloat());
}

void Affine3x4::setIdentity() {
    std::fill(m, m + 12, 0.f);
    m[0] = m[4] = m[8] = 1.f;
}

Affine3x4 Affine3x4::inverse() const {
    Affine3x4 r;
    invertRigid(m, r.m);
    return r;
}

// One NaN is enough, so a partly filled transform still counts as unknown.
bool Affine3x4::hasNan() const {
    return std::any_of(m, m + 12, [](float v) { return std::isnan(v); });
}

RigidTransform::RigidTransform() {
    std::fill(m, m + 12, unknownDouble());
}

RigidTransform RigidTransform::inverse() const {
    RigidTransform r;
    invertRigid(m, r.m);
    return r;
}

Affine3x4 RigidTransform::toAffine3x4() const {
    Affine3x4 r;
    for (int i = 0; i < 12; ++i) r.m[i] = static_cast<float>(m[i]);
    return r;
}

Affine3x4 composePoses3x4(const Affine3x4& a, const Affine3x4& b) {
    Affine3x4 r;
    const std::array<float, 9> rotation = multiplyMatrix3x3(a.m, b.m);
    std::copy(rotation.begin(), rotation.end(), r.m);
    // With a a quarter turn about z plus (1, 0, 0), and b.t = (1, 0, 0), the result is (1, 1, 0).
    for (int row = 0; row < 3; ++row)
        r.m[9 + row] = a.m[row] * b.m[9] + a.m[row + 3] * b.m[10] + a.m[row + 6] * b.m[11] + a.m[9 + row];
    return r;
}

Affine3x4 poseFromQuaternionAndTranslation(const Quaternionf& q, const float* t) {
    Affine3x4 r;
    const Matrix3f rotation = rotationMatrixFromQuaternion(q);
    std::copy(rotation.begin(), rotation.end(), r.m);
    std::copy(t, t + 3, r.m + 9);
    return r;
}

Affine3x4 interpolatePoses3x4(const Affine3x4& a, const Affine3x4& b, float s) {
    const Quaternionf qa = orthonormalQuaternion(a.m);
    const Quaternionf qb = orthonormalQuaternion(b.m);
    const float d = qa.x * qb.x + qa.y * qb.y + qa.z * qb.z + qa.w * qb.w;
    const float absD = std::fabs(d);
    float s0, s1;
    // Nearly equal rotations make sinTheta vanish, so the weights become linear. This branch also
    // catches a dot product rounded above 1, for which acos would return NaN.
    if (absD >= 0.99999988f) {
        s0 = 1.f - s;
        s1 = s;
    } else {
        const float theta = std::acos(absD);
        const float sinTheta = std::sin(theta);
        // For theta = 60 degrees and s = 0.5, both weights are sin 30 / sin 60, about 0.577.
        s0 = std::sin((1.f - s) * theta) / sinTheta;
        s1 = std::sin(s * theta) / sinTheta;
    }
    // Opposite hemispheres: turn the short way round.
    if (d < 0.f) s1 = -s1;
    const Quaternionf q{s0 * qa.x + s1 * qb.x, s0 * qa.y + s1 * qb.y, s0 * qa.z + s1 * qb.z,
                        s0 * qa.w + s1 * qb.w};
    Affine3x4 r;
    const Matrix3f rotation = rotationMatrixFromQuaternion(q);
    std::copy(rotation.begin(), rotation.end(), r.m);
    for (int i = 9; i < 12; ++i) r.m[i] = (b.m[i] - a.m[i]) * s + a.m[i];
    return r;
}

// `eye` and `target` must differ and `up` must not be parallel to the view direction; otherwise a
// zero vector is normalised and NaN spreads through the result.
Affine3x4 lookAtAffine3x4(const float* eye, const float* target, const float* up) {
    const float delta[3] = {target[0] - eye[0], target[1] - eye[1], target[2] - eye[2]};
    const std::array<float, 3> f = normalize3f(delta);
    const float fxUp[3] = {f[1] * up[2] - f[2] * up[1], f[2] * up[0] - f[0] * up[2],
                           f[0] * up[1] - f[1] * up[0]};
    const std::array<float, 3> x = normalize3f(fxUp);
    // f and x are perpendicular unit vectors, so y needs no normalising. With f = (0, 0, 1) and up
    // = (0, 1, 0), x is (-1, 0, 0) and y is (0, -1, 0).
    const float y[3] = {f[1] * x[2] - f[2] * x[1], f[2] * x[0] - f[0] * x[2], f[0] * x[1] - f[1] * x[0]};
    Affine3x4 r;
    // The camera axes become the rows of R, so R p projects a world vector onto them.
    for (int col = 0; col < 3; ++col) {
        r.m[3 * col] = x[col];
        r.m[1 + 3 * col] = y[col];
        r.m[2 + 3 * col] = f[col];
    }
    // The translation is -R * eye, which sends the eye to the origin.
    r.m[9] = -(x[0] * eye[0] + x[1] * eye[1] + x[2] * eye[2]);
    r.m[10] = -(y[0] * eye[0] + y[1] * eye[1] + y[2] * eye[2]);
    r.m[11] = -(f[0] * eye[0] + f[1] * eye[1] + f[2] * eye[2]);
    return r;
}

}  // namespace kv
