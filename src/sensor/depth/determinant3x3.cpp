/*
 * Computes 3 x 3 determinants by viewing the caller's nine values in place as an Eigen matrix.
 */
#include "sensor/depth/determinant3x3.h"

#include <Eigen/Dense>

namespace kv {

float determinant3x3f(const float* matrix) {
    return Eigen::Map<const Eigen::Matrix3f>(matrix).determinant();
}

double determinant3x3d(const double* matrix) {
    return Eigen::Map<const Eigen::Matrix3d>(matrix).determinant();
}

}  // namespace kv
