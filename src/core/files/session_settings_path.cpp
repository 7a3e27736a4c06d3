/*
 * Resolves the settings path once, during static initialisation, and hands out a reference to that
 * string.
 */
#include "core/files/session_settings_path.h"

#include "VL/SmartPath.h"

namespace kv {

namespace {

const std::string kSessionSettingsPath = VL::resolveSmartPath("[AppDocuments]/CaptureSessionSettings.json");

}  // namespace

const std::string& sessionSettingsPath() {
    return kSessionSettingsPath;
}

}  // namespace kv
