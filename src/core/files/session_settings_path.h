#pragma once

#include <string>

namespace kv {

// "[AppDocuments]/CaptureSessionSettings.json", resolved while the library loads, so it names
// the documents folder of the user who loaded it; only read afterwards.
const std::string& sessionSettingsPath();

}  // namespace kv
