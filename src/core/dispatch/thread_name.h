#pragma once

#include <string>

namespace kv {

// Names the calling thread for debuggers and tools. Thread names are only given on processors
// with AVX support; elsewhere the call does nothing.
void setCurrentThreadName(const std::string& name);

}  // namespace kv
