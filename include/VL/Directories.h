#pragma once

#include "VL/Export.h"

#include <string>

namespace VL {

// Makes sure a directory exists, creating missing parents. Returns true when it already was
// a directory or its last component was created. A failure of the file system (no
// permission, a component that is a file, ...) throws std::filesystem::filesystem_error,
// which names the operation and the path.
VL_EXPORT bool createDirectories(const std::string& path);
// The same for a C string; a null pointer returns false.
VL_EXPORT bool createDirectories(const char* path);

}  // namespace VL
