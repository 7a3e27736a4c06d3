#pragma once

#include <cstdint>
#include <string>

#include "QV/XRSessionTypes.h"
#include "core/config/json.h"

namespace kv {

// The whole content of a file as text; empty when it cannot be opened.
std::string readFileToString(const std::string& path);
// The settings file's top-level object; empty when the file is missing or does not parse.
Json::object readJsonSettingsFile(const std::string& path);
// Stores the tracking mode under "tracking_mode", keeping the file's other keys. The file is
// replaced as a whole (written beside it, then renamed over it), so a reader never sees half
// of it; a file that does not parse is kept beside it as path + ".bak" first.
void persistTrackingMode(const std::string& path, int32_t trackingMode);
// Loads the tracking mode; a missing or unreadable file leaves the settings unchanged.
void readSavedTrackingMode(const std::string& path, QV::XRSessionSettings& settings);

}  // namespace kv
