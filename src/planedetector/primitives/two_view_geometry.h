#pragma once

#include <array>

// Two-view geometry in double precision. Matrices are column-major; poses are camera to world as
// a rotation R and the camera centre c.
namespace kv {

using Vector2d = std::array<double, 2>;
using Vector3d = std::array<double, 3>;
using Matrix3x3d = std::array<double, 9>;
using Matrix4x4d = std::array<double, 16>;

// E with x_ref^T E x_tgt = 0 for the normalised homogeneous points of one world point.
Matrix3x3d essentialFromPoses(const Matrix3x3d& referenceRotation, const Vector3d& referenceCentre,
                              const Matrix3x3d& targetRotation, const Vector3d& targetCentre);

// Lindstrom's two-step optimal correction of the normalised pair (x1, x2); NaN when it has none.
void correctCorrespondenceOptimal(const Matrix3x3d& e, const Vector2d& x1, const Vector2d& x2, Vector2d& out1,
                                  Vector2d& out2);

// The point seen at pixel a through P and at pixel b through Q (first three rows of each used);
// false, leaving out untouched, when its homogeneous scale is too small.
bool triangulateLinear(const Matrix4x4d& p, const Matrix4x4d& q, const Vector2d& a, const Vector2d& b,
                       Vector3d& out);

// The midpoint of the closest points of two lines; true when both lie ahead of their centres.
bool triangulateMidpoint(const Vector3d& c1, const Vector3d& c2, const Vector3d& d1, const Vector3d& d2,
                         Vector3d& out);

// The point with the least sum of squared distances to two lines of unit directions.
bool triangulateRaysLeastSquares(const Vector3d& c1, const Vector3d& c2, const Vector3d& d1,
                                 const Vector3d& d2, Vector3d& out);

bool triangulateFromNormalizedPoints(const Matrix3x3d& r1, const Matrix3x3d& r2, const Vector3d& c1,
                                     const Vector3d& c2, const Vector2d& x1, const Vector2d& x2,
                                     Vector3d& out);

bool triangulateOptimalMidpoint(const Matrix3x3d& e, const Matrix3x3d& r1, const Matrix3x3d& r2,
                                const Vector3d& c1, const Vector3d& c2, const Vector2d& x1,
                                const Vector2d& x2, Vector3d& out);

}  // namespace kv
