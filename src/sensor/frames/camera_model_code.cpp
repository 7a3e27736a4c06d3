/*
 * Maps a format name to its numeric camera-model code by lowering its case and searching a small
 * table in order.
 */
#include "sensor/frames/camera_model_code.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace kv {

namespace {

// The first matching name wins; no name gives code 5.
const std::pair<const char*, std::uint8_t> kCodes[] = {
    {"unknown", 255},     {"kb_stereo", 3},    {"tracking_left", 6}, {"tracking_right", 6},
    {"tracking_pair", 6}, {"grey_rolling", 8}, {"rgb_rolling", 0},   {"rgb_global", 1},
    {"grey_global", 2},   {"depth_ir", 4},     {"grey_split", 7},
};

}  // namespace

std::uint8_t cameraModelCodeForFormat(const std::string& format) {
    std::string lower = format;
    // Passing unsigned char matters because std::tolower is undefined for negative values other
    // than EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Only the input is lowered, so table names must be lower case: "RGB_Global" matches
    // "rgb_global" and gives 1.
    for (const auto& entry : kCodes) {
        if (lower == entry.first) return entry.second;
    }
    return 255;
}

}  // namespace kv
