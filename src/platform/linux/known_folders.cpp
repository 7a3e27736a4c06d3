/*
 * Finds user and machine folders by trying environment variables first and fixed paths last; for
 * documents, a small parser of the xdg-user-dirs file comes in between. Paths taken from a
 * variable or that file have trailing slashes trimmed.
 */
#include "platform/known_folders.h"

#include <cstdlib>
#include <fstream>

namespace kv::platform {
namespace {

// An unset variable and an empty one look alike to the callers.
std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// A lone slash is kept, so the root does not turn into an empty string, which would mean not
// found.
std::string withoutTrailingSeparators(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The entry of the xdg-user-dirs file, which holds lines such as
//   XDG_DOCUMENTS_DIR="$HOME/Documents"
// with a value that is either relative to $HOME or absolute.
std::string documentsFromUserDirsFile(const std::string& home) {
    std::string configHome = environmentValue("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, since it would depend on the working directory.
    if (configHome.empty() || configHome[0] != '/') configHome = home + "/.config";
    std::ifstream file(configHome + "/user-dirs.dirs");
    if (!file) return {};
    const std::string key = "XDG_DOCUMENTS_DIR=";
    std::string line;
    std::string found;
    while (std::getline(file, line)) {
        const std::size_t start = line.find_first_not_of(" \t");
        // A commented-out entry starts with # and so fails this comparison.
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
        std::string value = line.substr(start + key.size());
        if (value.size() >= 2 && value.front() == '"') {
            const std::size_t close = value.find('"', 1);
            if (close == std::string::npos) continue;
            value = value.substr(1, close - 1);
        }
        if (value == "$HOME") {
            found = home;
        } else if (value.compare(0, 6, "$HOME/") == 0) {
            // Position 5 is the slash, so $HOME/Papers with home /home/u gives /home/u/Papers.
            found = home + value.substr(5);
        } else if (!value.empty() && value[0] == '/') {
            found = value;
        }
    }
    // When several lines fit, the last one wins, as it would in a shell; empty when none did.
    return found;
}

}  // namespace

std::string documentsFolder() {
    const std::string home = environmentValue("HOME");
    if (home.empty()) return {};
    std::string folder = environmentValue("XDG_DOCUMENTS_DIR");
    if (folder.empty()) folder = documentsFromUserDirsFile(home);
    if (folder.empty()) folder = home + "/Documents";
    return withoutTrailingSeparators(folder);
}

std::string localAppDataFolder() {
    const std::string home = environmentValue("HOME");
    if (home.empty()) return {};
    std::string folder = environmentValue("XDG_DATA_HOME");
    if (folder.empty()) folder = home + "/.local/share";
    return withoutTrailingSeparators(folder);
}

std::string commonAppDataFolder() {
    const std::string dirs = environmentValue("XDG_DATA_DIRS");
    // Without a colon find gives npos and the whole value is taken.
    const std::string first = dirs.substr(0, dirs.find(':'));
    if (first.empty()) return "/usr/local/share";
    return withoutTrailingSeparators(first);
}

}  // namespace kv::platform
