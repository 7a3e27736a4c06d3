#pragma once

#include <functional>

namespace kv::platform {

// Receives every line the library sends to an attached debugger. The default sink drops the
// text (Linux has no debugger output channel); tests install a recorder.
using DebuggerOutputSink = std::function<void(const char* text)>;

// Replaces the process-wide sink; an empty function restores the default. Thread-safe.
void setDebuggerOutputSink(DebuggerOutputSink sink);

// Hands one piece of text to the current sink, whole, in one call. Thread-safe, never throws.
void writeToDebugger(const char* text) noexcept;

}  // namespace kv::platform
