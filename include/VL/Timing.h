#pragma once

#include "VL/Export.h"

#include <string>

namespace VL {

// The library's monotonic clock in seconds, in whole microseconds.
VL_EXPORT double getTimestampNow();

// The current local time formatted with the strftime conversions of `format`.
VL_EXPORT std::string formattedStringFromLocaltime(const std::string& format);

// True when a and b differ by at most the float epsilon (2^-23); false when either is NaN.
VL_EXPORT bool floatEquals(float a, float b);

}  // namespace VL
