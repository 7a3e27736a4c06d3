/*
 * Implements a 4x4 float matrix for poses and projections, stored column by column: element (row,
 * column) is m_[row + 4 * column], which puts a pose's translation in m_[12] to m_[14]. Pose
 * operations pass the upper-left 3x3 block to the quaternion helpers and rebuild the result with
 * poseFromBlock, which sets a fresh bottom row. The const operations return new matrices, while
 * fromExtrinsics and fromRotationVector overwrite the object. NaN stands for an unknown pose, and
 * the pose comparisons hand it on instead of reporting a plausible angle. Product and inverse keep
 * a fixed order of float operations, so the vector and scalar forms agree.
 */
#include "VL/Matrix4.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/math/nan.h"
#include "core/math/rigid_transform.h"
#include "core/math/rotation.h"
#include "core/math/small_matrix.h"

namespace VL {

namespace {

// A double, so float angles are widened before the multiplication and rounded to float, if at all,
// afterwards.
constexpr double kRadiansToDegrees = 57.29577951308232;
constexpr double kPi = 3.14159265358979323846;

// Keeps the column order: element 3 * c + row here is m[row + 4 * c] there. Swapping the two
// orders would transpose the rotation, which for a rotation means inverting it.
kv::Matrix3f upperLeftBlock(const float* m) {
    return {m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]};
}

// Looks at the 3x3 block alone, so a NaN translation does not stop two rotations from being
// compared.
bool blockHasNan(const float* m) {
    const kv::Matrix3f block = upperLeftBlock(m);
    return std::any_of(block.begin(), block.end(), [](float v) { return std::isnan(v); });
}

// A rigid pose from a 3x3 block and a translation, bottom row (0, 0, 0, 1).
Matrix4 poseFromBlock(const kv::Matrix3f& r, float tx, float ty, float tz) {
    // Three block elements and a padding 0 form one column; the paddings and the final 1 make up
    // the bottom row.
    const float values[16] = {r[0], r[1], r[2], 0.f, r[3], r[4], r[5], 0.f,
                              r[6], r[7], r[8], 0.f, tx,   ty,   tz,   1.f};
    return Matrix4(values);
}

Matrix4 rotationMatrix4(const kv::Quaternionf& q) {
    return poseFromBlock(kv::rotationMatrixFromQuaternion(q), 0.f, 0.f, 0.f);
}

// The plain angle-axis quaternion (sin(theta / 2) * axis, cos(theta / 2)), no threshold.
kv::Quaternionf axisQuaternion(float angle, float ax, float ay, float az) {
    // The axis must have length 1, or the quaternion will not. A quarter turn about z gives s =
    // 0.7071 and the quaternion (0, 0, 0.7071, 0.7071).
    const float s = std::sin(angle * 0.5f);
    return kv::Quaternionf{s * ax, s * ay, s * az, std::cos(angle * 0.5f)};
}

// The order of the operands sets the sign: x cross y is z, y cross x is -z. lookAt depends on this
// for its right and up axes.
Vector3<float> cross(const Vector3<float>& a, const Vector3<float>& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

float dot(const Vector3<float>& a, const Vector3<float>& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// A zero vector divides 0 by 0 and yields NaN components; there is no fallback direction.
Vector3<float> normalize(const Vector3<float>& v) {
    const float length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return {v.x / length, v.y / length, v.z / length};
}

}  // namespace

// A default matrix is unknown, not identity or zero, so one that was never filled in is caught by
// hasNan and spreads NaN through products.
Matrix4::Matrix4() {
    std::fill(m_, m_ + 16, kv::unknownFloat());
}

// The pointer must give 16 readable floats in column order; a row-ordered array would arrive
// transposed.
Matrix4::Matrix4(const float* values) {
    std::copy(values, values + 16, m_);
}

Matrix4 Matrix4::identity() {
    const float values[16] = {1.f, 0.f, 0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 0.f, 1.f};
    return Matrix4(values);
}

Matrix4 Matrix4::nan() {
    return Matrix4();
}

// The product applies b first and this matrix second. It is built in a separate matrix, so `m = m
// * b` and `m = b * m` read intact operands.
Matrix4 Matrix4::operator*(const Matrix4& b) const {
    // Column by column, so that the four rows of a column are summed in lockstep (vectorisable)
    // while each element keeps the order k = 0..3.
    Matrix4 r;
    for (int c = 0; c < 4; ++c) {
        // These four weights mix the columns of this matrix into column c of the result.
        const float b0 = b.m_[4 * c], b1 = b.m_[4 * c + 1], b2 = b.m_[4 * c + 2], b3 = b.m_[4 * c + 3];
        for (int row = 0; row < 4; ++row)
            r.m_[row + 4 * c] = m_[row] * b0 + m_[row + 4] * b1 + m_[row + 8] * b2 + m_[row + 12] * b3;
    }
    return r;
}

#if defined(__SSE2__)

// The scalar form below, four lanes at a time, with the same products and the same sums in the
// same order.
Vector3<float> Matrix4::operator*(const Vector3<float>& v) const {
    // One load per component: callers have just stored them one by one, and a wider load across
    // those stores could not be forwarded from them and would stall.
    const __m128 x = _mm_set1_ps(v.x), y = _mm_set1_ps(v.y), z = _mm_set1_ps(v.z);
    // Each product scales a whole matrix column by one component. The fourth lane carries the
    // bottom row along and is dropped at the end.
    const __m128 p0 = _mm_mul_ps(_mm_loadu_ps(m_), x);
    const __m128 p1 = _mm_mul_ps(_mm_loadu_ps(m_ + 4), y);
    const __m128 p2 = _mm_mul_ps(_mm_loadu_ps(m_ + 8), z);
    // The nesting fixes the order ((p0 + p1) + p2) + translation, as in the scalar form; pairing
    // the sums differently could round differently.
    const __m128 sum = _mm_add_ps(_mm_add_ps(_mm_add_ps(p0, p1), p2), _mm_loadu_ps(m_ + 12));
    // Lane 0 is read directly, while the shuffle and movehl bring lanes 1 and 2 down to lane 0 to
    // be read.
    return {_mm_cvtss_f32(sum), _mm_cvtss_f32(_mm_shuffle_ps(sum, sum, _MM_SHUFFLE(1, 1, 1, 1))),
            _mm_cvtss_f32(_mm_movehl_ps(sum, sum))};
}

#else

// Treats the vector as a point with w = 1: the translation is added, the bottom row is ignored and
// nothing is divided by w. With no rotation and translation (10, 0, 0), (1, 2, 3) becomes (11, 2,
// 3).
Vector3<float> Matrix4::operator*(const Vector3<float>& v) const {
    return {m_[0] * v.x + m_[4] * v.y + m_[8] * v.z + m_[12],
            m_[1] * v.x + m_[5] * v.y + m_[9] * v.z + m_[13],
            m_[2] * v.x + m_[6] * v.y + m_[10] * v.z + m_[14]};
}

#endif

// Uses all four rows and returns w undivided, so a projected point still needs its perspective
// division. With w = 0 the translation drops out, which suits directions.
Vector4 Matrix4::operator*(const Vector4& v) const {
    return {m_[0] * v.x + m_[4] * v.y + m_[8] * v.z + m_[12] * v.w,
            m_[1] * v.x + m_[5] * v.y + m_[9] * v.z + m_[13] * v.w,
            m_[2] * v.x + m_[6] * v.y + m_[10] * v.z + m_[14] * v.w,
            m_[3] * v.x + m_[7] * v.y + m_[11] * v.z + m_[15] * v.w};
}

#if defined(__SSE2__)

// The same cofactor formula as the portable version below, four elements at a time: each lane
// performs the identical sequence of float operations, so both give the same bits. Negated
// cofactors flip their sign bit at the end, which rounds exactly like negating each term.
Matrix4 Matrix4::inversed() const {
// _MM_SHUFFLE names the highest lane first; the macro reverses that, so a, b, c, d are the sources
// of lanes 0, 1, 2, 3.
#define VL_SWIZZLE(v, a, b, c, d) _mm_shuffle_ps((v), (v), _MM_SHUFFLE((d), (c), (b), (a)))
    // The loads fetch columns, despite the names; the transpose that follows turns the four
    // variables into real rows, which the steps below rely on.
    __m128 row0 = _mm_loadu_ps(m_), row1 = _mm_loadu_ps(m_ + 4), row2 = _mm_loadu_ps(m_ + 8),
           row3 = _mm_loadu_ps(m_ + 12);
    _MM_TRANSPOSE4_PS(row0, row1, row2, row3);

    // 2x2 determinants of rows 2-3 (c) and rows 0-1 (s), arranged as the three terms need them:
    // d1 = (d23, d23, d13, d12), d2 = (d13, d03, d03, d02), d3 = (d12, d02, d01, d01).
    auto determinants = [](__m128 top, __m128 bottom, __m128& d1, __m128& d2, __m128& d3) {
        // Lane 0 is top[2] * bottom[3] - top[3] * bottom[2], which is d23; lane 3 is top[1] *
        // bottom[2] - top[2] * bottom[1], which is d12.
        d1 = _mm_sub_ps(_mm_mul_ps(VL_SWIZZLE(top, 2, 2, 1, 1), VL_SWIZZLE(bottom, 3, 3, 3, 2)),
                        _mm_mul_ps(VL_SWIZZLE(top, 3, 3, 3, 2), VL_SWIZZLE(bottom, 2, 2, 1, 1)));
        d2 = _mm_sub_ps(_mm_mul_ps(VL_SWIZZLE(top, 1, 0, 0, 0), VL_SWIZZLE(bottom, 3, 3, 3, 2)),
                        _mm_mul_ps(VL_SWIZZLE(top, 3, 3, 3, 2), VL_SWIZZLE(bottom, 1, 0, 0, 0)));
        d3 = _mm_sub_ps(_mm_mul_ps(VL_SWIZZLE(top, 1, 0, 0, 0), VL_SWIZZLE(bottom, 2, 2, 1, 1)),
                        _mm_mul_ps(VL_SWIZZLE(top, 2, 2, 1, 1), VL_SWIZZLE(bottom, 1, 0, 0, 0)));
    };
    __m128 c1, c2, c3, s1, s2, s3;
    determinants(row2, row3, c1, c2, c3);
    determinants(row0, row1, s1, s2, s3);

    // Column k of the adjugate: the cofactors of row k of the matrix.
    const __m128 plusMinus = _mm_castsi128_ps(_mm_set_epi32(INT32_MIN, 0, INT32_MIN, 0));
    // _mm_set_epi32 also takes the highest lane first, so this mask flips lanes 0 and 2, and
    // plusMinus flips lanes 1 and 3.
    const __m128 minusPlus = _mm_castsi128_ps(_mm_set_epi32(0, INT32_MIN, 0, INT32_MIN));
    auto cofactors = [](__m128 row, __m128 d1, __m128 d2, __m128 d3, __m128 sign) {
        // Lane 0 ends as row[1] * d23 - row[2] * d13 + row[3] * d12, the same expression as r[0]
        // in the portable version. The other lanes each leave out their own column.
        const __m128 t1 = _mm_mul_ps(VL_SWIZZLE(row, 1, 0, 0, 0), d1);
        const __m128 t2 = _mm_mul_ps(VL_SWIZZLE(row, 2, 2, 1, 1), d2);
        const __m128 t3 = _mm_mul_ps(VL_SWIZZLE(row, 3, 3, 3, 2), d3);
        return _mm_xor_ps(_mm_add_ps(_mm_sub_ps(t1, t2), t3), sign);
    };
#undef VL_SWIZZLE
    // A cofactor leaves out its own row: col0 combines row1 with the determinants of rows 2-3, and
    // col1 combines row0 with them. col2 and col3 take row3 and row2 with those of rows 0-1. The
    // sign masks alternate to form the checkerboard of cofactor signs.
    const __m128 col0 = cofactors(row1, c1, c2, c3, plusMinus);
    const __m128 col1 = cofactors(row0, c1, c2, c3, minusPlus);
    const __m128 col2 = cofactors(row3, s1, s2, s3, plusMinus);
    const __m128 col3 = cofactors(row2, s1, s2, s3, minusPlus);

    // Expansion along row 0 (elements 0, 4, 8, 12) with their cofactors, summed in order.
    float terms[4];
    // The terms go through memory to be added from left to right like the portable sum; a pairwise
    // horizontal add could change the last bits.
    _mm_storeu_ps(terms, _mm_mul_ps(row0, col0));
    const float det = terms[0] + terms[1] + terms[2] + terms[3];
    // Singularity is not tested: a zero determinant makes this infinite, and the result then holds
    // infinities or NaN.
    const __m128 inverseDet = _mm_set1_ps(1.f / det);
    Matrix4 r;
    _mm_storeu_ps(r.m_, _mm_mul_ps(col0, inverseDet));
    _mm_storeu_ps(r.m_ + 4, _mm_mul_ps(col1, inverseDet));
    _mm_storeu_ps(r.m_ + 8, _mm_mul_ps(col2, inverseDet));
    _mm_storeu_ps(r.m_ + 12, _mm_mul_ps(col3, inverseDet));
    return r;
}

#else

Matrix4 Matrix4::inversed() const {
    const float* a = m_;
    // a(r, c) = a[r + 4c]. 2x2 determinants of rows 0-1 (s) and rows 2-3 (c) over column pairs.
    const float s01 = a[0] * a[5] - a[4] * a[1];
    // The digits name the column pair: s02 uses columns 0 and 2 of rows 0-1, and c02 below uses
    // the same columns of rows 2-3.
    const float s02 = a[0] * a[9] - a[8] * a[1];
    const float s03 = a[0] * a[13] - a[12] * a[1];
    const float s12 = a[4] * a[9] - a[8] * a[5];
    const float s13 = a[4] * a[13] - a[12] * a[5];
    const float s23 = a[8] * a[13] - a[12] * a[9];
    const float c01 = a[2] * a[7] - a[6] * a[3];
    const float c02 = a[2] * a[11] - a[10] * a[3];
    const float c03 = a[2] * a[15] - a[14] * a[3];
    const float c12 = a[6] * a[11] - a[10] * a[7];
    const float c13 = a[6] * a[15] - a[14] * a[7];
    const float c23 = a[10] * a[15] - a[14] * a[11];

    // Column c of the adjugate holds the cofactors of row c.
    float r[16];
    // For a diagonal matrix (2, 4, 5, 1), c23 is 5 and r[0] is 4 * 5 = 20. The determinant is 2 *
    // 20 = 40, so the first element of the inverse is 20 / 40 = 0.5.
    r[0] = a[5] * c23 - a[9] * c13 + a[13] * c12;
    r[1] = -(a[1] * c23 - a[9] * c03 + a[13] * c02);
    r[2] = a[1] * c13 - a[5] * c03 + a[13] * c01;
    r[3] = -(a[1] * c12 - a[5] * c02 + a[9] * c01);
    r[4] = -(a[4] * c23 - a[8] * c13 + a[12] * c12);
    r[5] = a[0] * c23 - a[8] * c03 + a[12] * c02;
    r[6] = -(a[0] * c13 - a[4] * c03 + a[12] * c01);
    r[7] = a[0] * c12 - a[4] * c02 + a[8] * c01;
    // From here the cofactors belong to rows 2 and 3, so they use the determinants of rows 0-1.
    r[8] = a[7] * s23 - a[11] * s13 + a[15] * s12;
    r[9] = -(a[3] * s23 - a[11] * s03 + a[15] * s02);
    r[10] = a[3] * s13 - a[7] * s03 + a[15] * s01;
    r[11] = -(a[3] * s12 - a[7] * s02 + a[11] * s01);
    r[12] = -(a[6] * s23 - a[10] * s13 + a[14] * s12);
    r[13] = a[2] * s23 - a[10] * s03 + a[14] * s02;
    r[14] = -(a[2] * s13 - a[6] * s03 + a[14] * s01);
    r[15] = a[2] * s12 - a[6] * s02 + a[10] * s01;

    // Expansion along row 0 (elements 0, 4, 8, 12) with their cofactors.
    const float det = a[0] * r[0] + a[4] * r[1] + a[8] * r[2] + a[12] * r[3];
    // As in the vector form, a zero determinant is not caught and gives non-finite elements.
    const float inverseDet = 1.f / det;
    for (float& v : r) v *= inverseDet;
    return Matrix4(r);
}

#endif

// For a pure rotation this equals the inverse. For a pose with a translation it does not: the
// translation moves into the bottom row.
Matrix4 Matrix4::transposed() const {
    Matrix4 r;
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col) r.m_[row + 4 * col] = m_[col + 4 * row];
    return r;
}

Vector3<float> Matrix4::translation() const {
    return {m_[12], m_[13], m_[14]};
}

// Clears the three translation elements and nothing else, so scale in the block and the bottom row
// survive.
Matrix4 Matrix4::rotationOnly() const {
    Matrix4 r(*this);
    r.m_[12] = r.m_[13] = r.m_[14] = 0.f;
    return r;
}

// Multiplies by a translation from the left, so the shift runs along the outer axes, not the
// pose's rotated ones. A pose at (1, 2, 3) moved by (10, 0, 0) ends at (11, 2, 3) whatever its
// rotation.
Matrix4 Matrix4::translated(float x, float y, float z) const {
    Matrix4 r(*this);
    for (int c = 0; c < 4; ++c) {
        // Adds x times the bottom row to row 0. For a pose that row is (0, 0, 0, 1), so only the
        // last column changes; a projection changes in other columns too.
        r.m_[4 * c] += x * m_[3 + 4 * c];
        r.m_[1 + 4 * c] += y * m_[3 + 4 * c];
        r.m_[2 + 4 * c] += z * m_[3 + 4 * c];
    }
    return r;
}

// Scales from the left, so the translation is scaled along with the block: a position (1, 2, 3)
// scaled by 2 on all axes becomes (2, 4, 6).
Matrix4 Matrix4::scaled(float x, float y, float z) const {
    Matrix4 r(*this);
    for (int c = 0; c < 4; ++c) {
        r.m_[4 * c] *= x;
        r.m_[1 + 4 * c] *= y;
        r.m_[2 + 4 * c] *= z;
    }
    return r;
}

// Takes radians and multiplies from the right, unlike translated and scaled: the turn happens in
// the pose's own frame and its translation stays.
Matrix4 Matrix4::rotated(const Vector3<float>& e) const {
    const kv::Quaternionf qz = axisQuaternion(e.z, 0.f, 0.f, 1.f);
    const kv::Quaternionf qy = axisQuaternion(e.y, 0.f, 1.f, 0.f);
    const kv::Quaternionf qx = axisQuaternion(e.x, 1.f, 0.f, 0.f);
    // The quaternion order z, y, x means that a vector is turned about x first, then y, then z.
    return *this * rotationMatrix4(kv::quaternionProduct(kv::quaternionProduct(qz, qy), qx));
}

// Expects (x, y, z, w) and passes it on without normalising it here.
Matrix4 Matrix4::rotated(const Vector4& q) const {
    return *this * rotationMatrix4(q);
}

// The angles are in radians; toString converts them to degrees for display.
Vector3<float> Matrix4::rotationAsZYXEuler() const {
    // The temporary block lives until the end of the full expression, so its data pointer is valid
    // during the call; it must not be stored.
    return kv::eulerAnglesZYXFromRotation(upperLeftBlock(m_).data());
}

Vector4 Matrix4::rotationAsQuaternion() const {
    return kv::quaternionFromRotationMatrix(upperLeftBlock(m_).data());
}

// The translation comes before the quaternion, whose w is last. All 16 elements are replaced.
void Matrix4::fromExtrinsics(float tx, float ty, float tz, float qx, float qy, float qz, float qw) {
    *this = poseFromBlock(kv::rotationMatrixFromQuaternion(kv::Quaternionf{qx, qy, qz, qw}), tx, ty, tz);
}

// Also resets the translation to zero, so set a position afterwards, not before.
void Matrix4::fromRotationVector(const Vector3<float>& r) {
    *this = rotationMatrix4(kv::quaternionFromRotationVector(r));
}

// Builds the world-to-camera transform for a camera looking along its negative z axis. With the
// eye at (0, 0, 5), the target at the origin and up along y, f is (0, 0, -1), s is (1, 0, 0) and u
// is (0, 1, 0), and the origin maps to (0, 0, -5).
Matrix4 Matrix4::lookAt(const Vector3<float>& eye, const Vector3<float>& target, const Vector3<float>& up) {
    const Vector3<float> f = normalize({target.x - eye.x, target.y - eye.y, target.z - eye.z});
    // If up is parallel to the view direction the cross product is zero and its normalisation
    // gives NaN; an eye equal to the target does the same one step earlier.
    const Vector3<float> s = normalize(cross(f, normalize(up)));
    // s and f are perpendicular unit vectors, so u has length 1 without normalising.
    const Vector3<float> u = cross(s, f);
    // The axes form the rows of the rotation, hence the interleaved components. The last column is
    // the eye rotated into camera axes and negated.
    const float values[16] = {s.x, u.x, -f.x, 0.f, s.y,          u.y,          -f.y,        0.f,
                              s.z, u.z, -f.z, 0.f, -dot(s, eye), -dot(u, eye), dot(f, eye), 1.f};
    return Matrix4(values);
}

Matrix4 Matrix4::projection(float fovY, float aspect, float near, float far, Handedness handedness) {
    const float t = std::tan(fovY * 0.5f);
    float values[16] = {};
    // near cancels out apart from rounding, leaving 1 / (t * aspect). A 90 degree fovY with aspect
    // 2 has t = 1, so this is 0.5 and the y scale is 1.
    values[0] = near / (t * near * aspect);
    values[5] = near / (t * near);
    values[10] = -(near + far) / (far - near);
    // This branch makes w equal to -z, for a view along negative z. With near = 1 and far = 3,
    // values[10] is -2 and values[14] is -3: z = -1 gives depth -1 / 1 = -1, and z = -3 gives 3 /
    // 3 = 1.
    if (handedness != LeftHanded) {
        values[11] = -1.f;
        values[14] = (far * -2.f * near) / (far - near);
    } else {
        values[11] = 1.f;
        values[14] = 2.f * far * near / (far - near);
    }
    return Matrix4(values);
}

// Returns radians from 0 to pi and ignores the translations.
float Matrix4::angleBetweenPoses(const Matrix4& other) const {
    // The inverse of a NaN quaternion is the zero quaternion, which would read as "no rotation".
    if (blockHasNan(m_) || blockHasNan(other.m_)) return kv::unknownFloat();
    const kv::Quaternionf d =
        kv::quaternionProduct(kv::quaternionInverse(rotationAsQuaternion()), other.rotationAsQuaternion());
    // The vector length and w act as sine and cosine of the half angle; atan2 stays accurate for
    // tiny angles, where acos would not, and needs no unit length. A length of 0.7071 with w =
    // -0.7071 gives 270 degrees, which the next step turns into 90.
    double angle = 2.0 * std::atan2(std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z), d.w);
    // q and -q are the same rotation; the other way round is the shorter one.
    if (angle > kPi) angle = 2.0 * kPi - angle;
    return static_cast<float>(angle);
}

// Uses the same relative rotation as angleBetweenPoses but keeps its axis, expressed in this
// pose's own frame. An unknown rotation on either side makes all three components NaN.
Vector3<float> Matrix4::rvecBetweenPoses(const Matrix4& other) const {
    if (blockHasNan(m_) || blockHasNan(other.m_)) {
        const float n = kv::unknownFloat();
        return {n, n, n};
    }
    const kv::Quaternionf d =
        kv::quaternionProduct(kv::quaternionInverse(rotationAsQuaternion()), other.rotationAsQuaternion());
    return kv::rotationVectorFromQuaternion(d);
}

Matrix4 Matrix4::interpolateBetweenPoses(double t, const Matrix4& other) const {
    auto toAffine = [](const float* m) {
        kv::Affine3x4 pose;
        // Drops the bottom row by skipping elements 3, 7, 11 and 15; poseFromBlock restores it as
        // (0, 0, 0, 1).
        const float values[12] = {m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10], m[12], m[13], m[14]};
        std::copy(values, values + 12, pose.m);
        return pose;
    };
    const kv::Affine3x4 r = kv::interpolatePoses3x4(toAffine(m_), toAffine(other.m_), static_cast<float>(t));
    return poseFromBlock({r.m[0], r.m[1], r.m[2], r.m[3], r.m[4], r.m[5], r.m[6], r.m[7], r.m[8]}, r.m[9],
                         r.m[10], r.m[11]);
}

// Moves the pose by dt under constant linear and angular acceleration. v and a are added straight
// to the translation, so they are in the outer frame; w and alpha act from the right, so they are
// in the pose's own frame. With v.x = 2, a.x = 4 and dt = 0.5, x grows by 0.5 + 1 = 1.5.
Matrix4 Matrix4::extrapolatePose(const Vector3<float>& v, const Vector3<float>& a, const Vector3<float>& w,
                                 const Vector3<float>& alpha, double dt) const {
    const float t = static_cast<float>(dt);
    const Vector3<float> increment{((t * alpha.x) * t) * 0.5f + t * w.x, ((t * alpha.y) * t) * 0.5f + t * w.y,
                                   ((t * alpha.z) * t) * 0.5f + t * w.z};
    // The increment goes on the right of the current rotation; swapping the factors would turn
    // about the outer axes.
    const kv::Quaternionf q =
        kv::quaternionProduct(rotationAsQuaternion(), kv::quaternionFromRotationVector(increment));
    return poseFromBlock(kv::rotationMatrixFromQuaternion(q), a.x * t * t * 0.5f + v.x * t + m_[12],
                         a.y * t * t * 0.5f + v.y * t + m_[13], a.z * t * t * 0.5f + v.z * t + m_[14]);
}

bool Matrix4::hasNan() const {
    return std::any_of(m_, m_ + 16, [](float v) { return std::isnan(v); });
}

// Compares squared norms, so the tolerance is relative. Two near-identity matrices have a squared
// norm of about 4 and may differ by about 2e-5 in total. A large translation loosens the tolerance
// for the rotation as well.
bool Matrix4::isApprox(const Matrix4& other) const {
    const float precision = 1e-5f;
    float difference = 0.f, normA = 0.f, normB = 0.f;
    for (int i = 0; i < 16; ++i) {
        const float d = m_[i] - other.m_[i];
        difference += d * d;
        normA += m_[i] * m_[i];
        normB += other.m_[i] * other.m_[i];
    }
    // Any NaN makes this false, even against an identical matrix. A zero matrix matches another
    // zero matrix, since both sides are then 0.
    return difference <= precision * precision * std::min(normA, normB);
}

// An exact test: -0 counts as zero, while NaN and tiny values do not.
bool Matrix4::isZero() const {
    return std::all_of(m_, m_ + 16, [](float v) { return v == 0.f; });
}

void Matrix4::toString(char* buffer, size_t size) const {
    if (buffer == nullptr || size == 0) return;
    const Vector3<float> e = rotationAsZYXEuler();
    // snprintf cuts the text to fit and still terminates it. Rotation is printed in degrees.
    std::snprintf(buffer, size, "R [%.3f %.3f %.3f] T [%.4f %.4f %.4f]", e.x * kRadiansToDegrees,
                  e.y * kRadiansToDegrees, e.z * kRadiansToDegrees, m_[12], m_[13], m_[14]);
}

Matrix4 poseMatrixFromEulerDegreesAndTranslation(float rx, float ry, float rz, float tx, float ty, float tz) {
    const float degreesToRadians = 0.017453292f;
    const float axisX[3] = {1.f, 0.f, 0.f};
    const float axisY[3] = {0.f, 1.f, 0.f};
    const float axisZ[3] = {0.f, 0.f, 1.f};
    const kv::Matrix3f mz =
        kv::rotationMatrixFromQuaternion(kv::quaternionFromAngleAxis(rz * degreesToRadians, axisZ));
    const kv::Matrix3f my =
        kv::rotationMatrixFromQuaternion(kv::quaternionFromAngleAxis(ry * degreesToRadians, axisY));
    const kv::Matrix3f mx =
        kv::rotationMatrixFromQuaternion(kv::quaternionFromAngleAxis(rx * degreesToRadians, axisX));
    // The product is z * y * x, so the x turn acts on a vector first;
    // eulerDegreesAndTranslationFromPose relies on this order.
    const kv::Matrix3f mzy = kv::multiplyMatrix3x3(mz.data(), my.data());
    return poseFromBlock(kv::multiplyMatrix3x3(mzy.data(), mx.data()), tx, ty, tz);
}

// Undoes poseMatrixFromEulerDegreesAndTranslation, returning rx, ry, rz in degrees and then the
// translation. Angles may come back in another equivalent form, because y is limited to -90 to 90:
// (0, 120, 0) returns as 180, 60, 180, up to the sign of the half turns.
std::array<float, 6> eulerDegreesAndTranslationFromPose(const Matrix4& pose) {
    const float* m = pose.data();
    // z must come first: its cosine and sine take the z turn out of the matrix, and x and y are
    // read from what remains. At y = 90 degrees exactly, m[0] and m[1] are both zero, so z becomes
    // a multiple of 180 degrees and x takes the rest of the turn.
    const float z = std::atan2(m[1], m[0]);
    const float c = std::cos(z), s = std::sin(z);
    const float x = std::atan2(s * m[8] - c * m[9], c * m[5] - s * m[4]);
    // The second argument is the length of (m[0], m[1]), which is not negative, and this keeps y
    // within a quarter turn.
    const float y = std::atan2(-m[2], m[0] * c + m[1] * s);
    return {static_cast<float>(x * kRadiansToDegrees),
            static_cast<float>(y * kRadiansToDegrees),
            static_cast<float>(z * kRadiansToDegrees),
            m[12],
            m[13],
            m[14]};
}

}  // namespace VL
