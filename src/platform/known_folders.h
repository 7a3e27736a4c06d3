#pragma once

#include <string>

namespace kv::platform {

// Per-user and machine-wide folders, without a trailing separator. Each is looked up anew
// on every call, from the environment of the moment; an empty result means "not found".

// The user's documents: $XDG_DOCUMENTS_DIR, else the entry of user-dirs.dirs, else
// $HOME/Documents; empty when HOME is unset.
std::string documentsFolder();

// Per-user application data: ${XDG_DATA_HOME:-$HOME/.local/share}; empty when neither is set.
std::string localAppDataFolder();

// Machine-wide application data: the first entry of $XDG_DATA_DIRS, else /usr/local/share.
std::string commonAppDataFolder();

}  // namespace kv::platform
