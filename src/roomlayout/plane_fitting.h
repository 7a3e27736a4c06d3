#pragma once

#include <vector>

#include "planes/plane_record.h"

namespace kv {

// Plane fits to 3-float points. The normal of a fit has unit length as the eigen-solver returns
// it; its sign is arbitrary unless the fit orients it. Every fit is deterministic.

// Empty input gives a NaN plane.
PlaneEquation fitPlaneLeastSquares(const std::vector<Point3f>& points);
// One weight per point; all-zero weights give a NaN plane.
PlaneEquation fitPlaneWeightedLeastSquares(const std::vector<Point3f>& points,
                                           const std::vector<float>& weights);
// Negates the plane when fewer of the normals agree with it than disagree; ties keep it.
PlaneEquation orientPlaneToNormals(const PlaneEquation& plane, const std::vector<Point3f>& normals);
// Tukey-biweight reweighted fit, at most 10 rounds; 2 points or fewer give (0, 0, 0, 0).
PlaneEquation fitPlaneIterativelyReweighted(const std::vector<Point3f>& points,
                                            const std::vector<Point3f>& normals);
// Sampling fit with a band of 0.05 around 5-point trial planes, 20 trials from a generator
// restarted on every call; (0, 0, 0, 0) when no trial gathers enough inliers.
PlaneEquation fitPlaneRandomSampling(const std::vector<Point3f>& points, const std::vector<Point3f>& normals);

}  // namespace kv
