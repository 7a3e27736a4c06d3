#pragma once

#include <cstdint>
#include <string>

namespace kv {

// The camera-model code a frame format name stands for, compared without regard to case; 255
// (unknown) for a name not in the table.
std::uint8_t cameraModelCodeForFormat(const std::string& format);

}  // namespace kv
