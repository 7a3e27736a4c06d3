/*
 * Loads and stores the tracking mode in a JSON settings file that may hold other keys too. Storing
 * parses the present object, replaces one key, writes the whole text to a temporary file and
 * renames that over the old one. Loading parses the same file and changes the settings only at the
 * end, once a mode has been decided; a failure to open or parse is logged and ends the load early.
 * The two QV::XRSessionSettings methods tie both paths to the file named by
 * kv::sessionSettingsPath().
 */
#include "session/session_settings_file.h"

#include "core/config/exception.h"
#include "core/files/logging.h"
#include "core/files/session_settings_path.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kv {

namespace {

constexpr const char* kTrackingModeKey = "tracking_mode";

bool opensForReading(const std::string& path) {
    std::ifstream file(path);
    return file.is_open();
}

// A path in no folder means the documents folder is unknown; the file is not put in the root.
bool hasAFolder(const std::string& path) {
    // "settings.json" has an empty parent and "/settings.json" has the root as its parent, so both
    // give false; "/home/settings.json" gives true.
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return !parent.empty() && parent != parent.root_path();
}

bool writeWhole(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::out | std::ios::trunc);
    if (!file.is_open()) return false;
    file << text;
    // Closing flushes the buffered text, so a write error that shows up only then, such as a full
    // disk, is still seen by fail().
    file.close();
    return !file.fail();
}

}  // namespace

std::string readFileToString(const std::string& path) {
    std::ifstream file(path);
    if (!file.is_open()) return std::string();
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

Json::object readJsonSettingsFile(const std::string& path) {
    const std::string text = opensForReading(path) ? readFileToString(path) : std::string();
    std::string error;
    const Json parsed = Json::parse(text, error, JsonParse::TRAILING_COMMAS);
    if (!error.empty()) {
        KV_LOG_WARNING("Error parsing json settings file: %s, msg: %s", path.c_str(), error.c_str());
        return Json::object();
    }
    return parsed.object_items();
}

void persistTrackingMode(const std::string& path, int32_t trackingMode) {
    if (!hasAFolder(path)) return;
    const std::string earlier = opensForReading(path) ? readFileToString(path) : std::string();
    std::string error;
    const Json parsed = Json::parse(earlier, error, JsonParse::TRAILING_COMMAS);
    // If the backup cannot be written, the function returns before replacing anything, so the
    // unparsable content stays where it was.
    if (!error.empty()) {
        KV_LOG_WARNING("Error parsing json settings file: %s, msg: %s", path.c_str(), error.c_str());
        // Content that does not parse is not silently lost: it stays beside the new file.
        if (!earlier.empty() && !writeWhole(path + ".bak", earlier)) return;
    }
    Json::object items = parsed.object_items();
    items[kTrackingModeKey] = Json(static_cast<int>(trackingMode));
    // The process id keeps two processes from writing the same temporary file, and staying in the
    // same folder lets the rename replace the target in one step.
    const std::string temporary = path + ".tmp" + std::to_string(getpid());
    if (!writeWhole(temporary, Json(items).dump())) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return;
    }
    std::error_code renamed;
    std::filesystem::rename(temporary, path, renamed);
    if (renamed) std::filesystem::remove(temporary, renamed);
}

void readSavedTrackingMode(const std::string& path, QV::XRSessionSettings& settings) {
    if (!opensForReading(path)) {
        KV_LOG_WARNING("Error opening json settings file: %s", path.c_str());
        return;
    }
    KV_LOG_INFO("Loading persistant XRSession settings from %s", path.c_str());
    const std::string text = readFileToString(path);
    std::string error;
    const Json parsed = Json::parse(text, error, JsonParse::TRAILING_COMMAS);
    if (!error.empty()) {
        KV_LOG_WARNING("Error parsing json settings file: %s, msg: %s", path.c_str(), error.c_str());
        return;
    }
    const Json::object& items = parsed.object_items();
    const auto found = items.find(kTrackingModeKey);
    // Mode 0 stands when the key is absent or its value is not a number.
    int32_t mode = 0;
    if (found != items.end()) {
        if (found->second.is_null()) throwOptionMissingValue(kTrackingModeKey);
        // Range-checked as a number before it becomes an int: 1.9 is mode 1, and NaN or a value
        // beyond int's range is out of range, never undefined.
        const double value = found->second.is_number() ? found->second.number_value() : 0.0;
        // The cast drops the fraction, so the open bounds admit just modes 0 to 2: -0.5 becomes 0,
        // 2.9 becomes 2, and 3.0 is refused.
        if (value > -1.0 && value < 3.0) {
            mode = static_cast<int32_t>(value);
        } else {
            KV_LOG_WARNING("Error Tracking Mode settings and will revert it to default value: %d", 0);
            mode = 0;
        }
    }
    settings.trackingMode = mode;
    KV_LOG_INFO("Finished loading XRSession persistant settings.");
}

}  // namespace kv

namespace QV {

void XRSessionSettings::persistXRSessionSettings() {
    kv::persistTrackingMode(kv::sessionSettingsPath(), trackingMode);
}

void XRSessionSettings::readSavedXRSessionSettings() {
    kv::readSavedTrackingMode(kv::sessionSettingsPath(), *this);
}

}  // namespace QV
