#pragma once

#include <string>

namespace kv {

// Queries of the calling thread's current context; the entry points must be loaded.

// Whether the context's version is at least major.minor.
bool glVersionAtLeast(int major, int minor);
// Whether the context lists the extension.
bool glHasExtension(const std::string& name);
// The version string, "none" without one.
std::string glVersionText();

}  // namespace kv
