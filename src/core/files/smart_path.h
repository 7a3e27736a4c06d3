#pragma once

#include "VL/SmartPath.h"

#include <string>
#include <vector>

namespace kv {

// Shell-folder numbers that folderPath understands.
constexpr int kFolderDocuments = 5;       // the user's documents
constexpr int kFolderLocalAppData = 28;   // per-user application data
constexpr int kFolderCommonAppData = 35;  // machine-wide application data

// The folder for one of the numbers above, without a trailing separator; empty when the
// folder cannot be found or the number is unknown.
std::string folderPath(int folder);

// Replaces every occurrence of `from` in place, searching on after each inserted text, so a
// replacement that contains `from` is not expanded again. Does nothing when `from` is empty.
void replaceAll(std::string& text, const std::string& from, const std::string& to);

// The path without the extension of its last component ("dir.v2/file" stays as it is).
std::string removePathExtension(const std::string& path);

// The text after the last "/", or the whole path when there is none.
std::string lastPathComponent(const std::string& path);

// The text before the last "/", or the whole path when there is none.
std::string removeLastPathComponent(const std::string& path);

// The components joined with one "/" between neighbours.
std::string joinPathComponents(const std::vector<std::string>& components);

// The file name of the running executable, extension included.
std::string executableBaseName();

}  // namespace kv
