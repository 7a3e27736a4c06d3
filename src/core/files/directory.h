#pragma once

#include "VL/Directories.h"

#include <string>

namespace kv {

// True when the path names something that can be opened for reading as a file.
bool fileIsReadable(const std::string& path);

}  // namespace kv
