/*
 * Initialises the shared identity dynamically, so static initialisers in other files cannot count
 * on it.
 */
#include "core/math/identity_matrix.h"

namespace kv {

const VL::Matrix4 kIdentityMatrix = VL::Matrix4::identity();

}  // namespace kv
