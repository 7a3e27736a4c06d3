/*
 * Relates two camera views and recovers world points from matching observations. The essential
 * matrix built from two poses feeds the correction of a point pair, which shifts both points to
 * fit the epipolar constraint; the corrected points become world rays, and the midpoint between
 * the rays is the result. Two other solvers stand apart from that chain: one works on full
 * projection matrices and pixels, the other on unit ray directions. No state is kept between
 * calls.
 */
#include "planedetector/primitives/two_view_geometry.h"

#include <cmath>

// GCC 12 reports false maybe-uninitialized warnings inside Eigen's fixed-size SVD.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <Eigen/Dense>
#include <Eigen/SVD>

#include "core/math/small_svd.h"

namespace kv {

namespace {

// Column-major storage puts element (row, col) at row + 3 * col, so one row is read in steps of
// three.
Vector3d times(const Matrix3x3d& m, const Vector3d& v) {
    Vector3d r;
    for (int i = 0; i < 3; ++i) r[i] = m[i] * v[0] + m[i + 3] * v[1] + m[i + 6] * v[2];
    return r;
}

Vector3d timesTransposed(const Matrix3x3d& m, const Vector3d& v) {
    Vector3d r;
    for (int i = 0; i < 3; ++i) r[i] = m[3 * i] * v[0] + m[3 * i + 1] * v[1] + m[3 * i + 2] * v[2];
    return r;
}

double dot(const Vector3d& a, const Vector3d& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

}  // namespace

// Builds E = [t]x R, where R = rr^T * rt turns target camera directions into the reference camera
// and t is the target centre seen from there. Equal centres give t = 0 and with it a zero E.
Matrix3x3d essentialFromPoses(const Matrix3x3d& rr, const Vector3d& cr, const Matrix3x3d& rt,
                              const Vector3d& ct) {
    Matrix3x3d r;
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 3; ++row) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k) sum += rr[k + 3 * row] * rt[k + 3 * col];
            r[row + 3 * col] = sum;
        }
    const Vector3d t = timesTransposed(rr, {ct[0] - cr[0], ct[1] - cr[1], ct[2] - cr[2]});
    orthonormalizeRotation3x3d(r.data());
    // Column-major skew matrix of t.
    const Matrix3x3d skew = {0.0, t[2], -t[1], -t[2], 0.0, t[0], t[1], -t[0], 0.0};
    Matrix3x3d e;
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 3; ++row) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k) sum += skew[row + 3 * k] * r[k + 3 * col];
            e[row + 3 * col] = sum;
        }
    return e;
}

// Moves x1 against p, the first two entries of E x2, and x2 against q, the first two of E^T x1.
// The first step finds lambda from these directions; the second recomputes the directions at the
// moved points and rescales the step to match.
void correctCorrespondenceOptimal(const Matrix3x3d& e, const Vector2d& x1, const Vector2d& x2, Vector2d& out1,
                                  Vector2d& out2) {
    auto at = [&e](int row, int col) { return e[row + 3 * col]; };
    const Vector3d x1h = {x1[0], x1[1], 1.0};
    const Vector3d x2h = {x2[0], x2[1], 1.0};
    const Vector3d ex2 = times(e, x2h);
    const Vector3d etx1 = timesTransposed(e, x1h);
    const double p[2] = {ex2[0], ex2[1]};
    const double q[2] = {etx1[0], etx1[1]};
    // The upper-left 2x2 of E applied to a 2-vector, and its transpose.
    auto tilde = [&](const double* v, double* r) {
        r[0] = at(0, 0) * v[0] + at(0, 1) * v[1];
        r[1] = at(1, 0) * v[0] + at(1, 1) * v[1];
    };
    auto tildeT = [&](const double* v, double* r) {
        r[0] = at(0, 0) * v[0] + at(1, 0) * v[1];
        r[1] = at(0, 1) * v[0] + at(1, 1) * v[1];
    };
    double eq[2];
    tilde(q, eq);
    const double a = p[0] * eq[0] + p[1] * eq[1];
    const double b = (p[0] * p[0] + p[1] * p[1] + q[0] * q[0] + q[1] * q[1]) / 2.0;
    // The epipolar residual x1^T E x2. When it is 0 and b is not, lambda is 0 and the points stay
    // as they are.
    const double c = dot(x1h, ex2);
    const double d = std::sqrt(b * b - a * c);
    // The smaller root of a * l^2 - 2 * b * l + c = 0. Written this way it avoids subtracting
    // nearly equal numbers and still works when a is 0.
    const double lambda = c / (b + d);
    const double lq[2] = {lambda * q[0], lambda * q[1]};
    const double lp[2] = {lambda * p[0], lambda * p[1]};
    double elq[2], etlp[2];
    tilde(lq, elq);
    tildeT(lp, etlp);
    const double pp[2] = {p[0] - elq[0], p[1] - elq[1]};
    const double qq[2] = {q[0] - etlp[0], q[1] - etlp[1]};
    const double mu = lambda * 2.0 * d / (pp[0] * pp[0] + pp[1] * pp[1] + qq[0] * qq[0] + qq[1] * qq[1]);
    out1 = {x1[0] - mu * pp[0], x1[1] - mu * pp[1]};
    out2 = {x2[0] - mu * qq[0], x2[1] - mu * qq[1]};
}

bool triangulateLinear(const Matrix4x4d& p, const Matrix4x4d& q, const Vector2d& a, const Vector2d& b,
                       Vector3d& out) {
    double m[16];
    // Each row states coordinate * (third row of proj) - (row k of proj) = 0 for the homogeneous
    // point. Two rows per view give four equations, stored column-major as Eigen's Map expects.
    auto setRow = [&m](int row, const Matrix4x4d& proj, double coordinate, int k) {
        for (int col = 0; col < 4; ++col)
            m[row + 4 * col] = coordinate * proj[2 + 4 * col] - proj[k + 4 * col];
    };
    setRow(0, p, a[0], 0);
    setRow(1, p, a[1], 1);
    setRow(2, q, b[0], 0);
    setRow(3, q, b[1], 1);
    // The same Jacobi decomposition as computeSvd4x4d (a square matrix takes no QR preconditioning),
    // without accumulating U, which is not needed.
    const Eigen::JacobiSVD<Eigen::Matrix4d, Eigen::NoQRPreconditioner> svd(
        Eigen::Map<const Eigen::Matrix4d>(m), Eigen::ComputeFullV);
    // The last column of V belongs to the smallest singular value.
    const Eigen::Vector4d x = svd.matrixV().col(3);
    // x has unit length, so an absolute limit of ten double epsilons is meaningful; a smaller
    // scale means a point almost at infinity.
    if (std::fabs(x[3]) < 2.220446049250313e-15) return false;
    out = {x[0] / x[3], x[1] / x[3], x[2] / x[3]};
    return true;
}

bool triangulateMidpoint(const Vector3d& c1, const Vector3d& c2, const Vector3d& d1, const Vector3d& d2,
                         Vector3d& out) {
    const Vector3d dc = {c2[0] - c1[0], c2[1] - c1[1], c2[2] - c1[2]};
    const double a = dot(d1, d1), b = dot(d1, d2), c = dot(d2, d2);
    // s and t count multiples of d1 and d2, so the directions need no unit length. Equal
    // directions make the denominator 0 and the parameters NaN, which fails the final test. For
    // centres (0,0,0) and (2,0,0) with directions (1,0,1) and (-1,0,1), w is 1/4, s and t are 1,
    // and the point is (1,0,1).
    const double w = 1.0 / (a * c - b * b);
    const double s = w * (c * dot(d1, dc) - b * dot(d2, dc));
    const double t = w * (b * dot(d1, dc) - a * dot(d2, dc));
    for (int i = 0; i < 3; ++i) out[i] = ((c1[i] + s * d1[i]) + (c2[i] + t * d2[i])) / 2.0;
    // out is already written when this returns false, so callers must look at the result before
    // using it.
    return s > 0.0 && t > 0.0 && !std::isnan(out[0]);
}

bool triangulateRaysLeastSquares(const Vector3d& c1, const Vector3d& c2, const Vector3d& d1,
                                 const Vector3d& d2, Vector3d& out) {
    Eigen::Matrix4d a = Eigen::Matrix4d::Zero();
    Eigen::Vector4d b = Eigen::Vector4d::Zero();
    for (int ray = 0; ray < 2; ++ray) {
        const Vector3d& d = ray == 0 ? d1 : d2;
        const Vector3d& c = ray == 0 ? c1 : c2;
        const Eigen::Vector4d v(d[0], d[1], d[2], 0.0);
        // For a unit v this matrix removes the part along the ray and leaves the offset
        // perpendicular to it. Any other length breaks that. Adding both rays gives the normal
        // equations of the least-squares point.
        const Eigen::Matrix4d m = Eigen::Matrix4d::Identity() - v * v.transpose();
        a += m;
        b += m * Eigen::Vector4d(c[0], c[1], c[2], 1.0);
    }
    const Eigen::Vector4d x = a.fullPivLu().solve(b);
    out = {x[0] / x[3], x[1] / x[3], x[2] / x[3]};
    return !std::isnan(out[0]);
}

bool triangulateFromNormalizedPoints(const Matrix3x3d& r1, const Matrix3x3d& r2, const Vector3d& c1,
                                     const Vector3d& c2, const Vector2d& x1, const Vector2d& x2,
                                     Vector3d& out) {
    // The third component 1 makes a normalised point a direction in its camera, and the rotation
    // turns it into the world.
    const Vector3d d1 = times(r1, {x1[0], x1[1], 1.0});
    const Vector3d d2 = times(r2, {x2[0], x2[1], 1.0});
    return triangulateMidpoint(c1, c2, d1, d2, out);
}

bool triangulateOptimalMidpoint(const Matrix3x3d& e, const Matrix3x3d& r1, const Matrix3x3d& r2,
                                const Vector3d& c1, const Vector3d& c2, const Vector2d& x1,
                                const Vector2d& x2, Vector3d& out) {
    Vector2d y1, y2;
    // A pair without a correction comes back as NaN, which makes the midpoint test below return
    // false.
    correctCorrespondenceOptimal(e, x1, x2, y1, y2);
    return triangulateFromNormalizedPoints(r1, r2, c1, c2, y1, y2, out);
}

}  // namespace kv
