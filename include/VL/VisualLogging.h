#pragma once

#include <cstdint>

#include "VL/Export.h"

namespace VL {

// Debug windows. Nothing is displayed until initializeVisualLogging has been called.
VL_EXPORT void initializeVisualLogging();
// 0 (off) to 3; any other value is refused and leaves the verbosity as it was.
VL_EXPORT bool setVisualLoggingVerbosity(int32_t verbosity);
VL_EXPORT bool areVisualLoggingWindowsShown();
VL_EXPORT void hideAllVisualLoggingWindows();
VL_EXPORT void showAllVisualLoggingWindows();
// Window numbers: 0 is the depth window, 1 the status window together with every status panel.
VL_EXPORT void hideVisualLoggingWindow(int32_t window);
VL_EXPORT void showVisualLoggingWindow(int32_t window);

}  // namespace VL
