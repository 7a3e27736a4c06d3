#pragma once

#include "VL/Matrix4.h"

namespace kv {

// The 4x4 identity, made once when the library loads, for uploads that need a neutral transform.
extern const VL::Matrix4 kIdentityMatrix;

}  // namespace kv
