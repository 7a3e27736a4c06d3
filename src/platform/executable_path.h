#pragma once

#include <string>

namespace kv::platform {

// Absolute path of the running executable; empty when it cannot be determined.
std::string executablePath();

}  // namespace kv::platform
