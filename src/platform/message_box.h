#pragma once

#include <functional>
#include <string>

namespace kv::platform {

// Shows a modal message to the user. The default prints one line to standard error and
// returns at once, so that an unattended process never blocks; tests install a recorder.
using MessageBoxHook = std::function<void(const std::string& text, const std::string& caption)>;

// Replaces the process-wide hook; an empty function restores the default. Thread-safe.
void setMessageBoxHook(MessageBoxHook hook);

void showMessageBox(const std::string& text, const std::string& caption) noexcept;

}  // namespace kv::platform
