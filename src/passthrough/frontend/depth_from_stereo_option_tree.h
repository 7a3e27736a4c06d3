#pragma once

#include "core/config/json.h"
#include "passthrough/frontend/depth_from_stereo_options.h"

namespace norvik {

// Applies a configuration value to the options through a tree of typed options bound to their
// fields. Unknown keys raise kv::exception ("OptionNotRecognizedException: ..."), members visited
// before them staying written; an unknown enumeration name raises the invalid-value error. A null
// value or one that is not an object writes nothing.
void bindDepthFromStereoOptions(DepthFromStereoOptions& options, const kv::Json& config);

// The configuration keys of the main group and of its three groups.
namespace configkeys {
constexpr const char* kSgbmGroup = "sgbm";
constexpr const char* kBmGroup = "bm";
constexpr const char* kSolverGroup = "solver";
}  // namespace configkeys

}  // namespace norvik
