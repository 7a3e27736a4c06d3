/*
 * Expands bracketed folder tokens in paths and supplies the slash-based path helpers.
 * resolveSmartPath hands the path to an implementation that tests the Dropbox token first, then
 * the tokens it passes through, then the documents token; the first match decides and other tokens
 * stay in the text. Folder lookups go through folderPath to the platform layer, and no result is
 * kept here between calls.
 */
#include "core/files/smart_path.h"

#include "core/files/directory.h"
#include "core/config/json.h"
#include "core/files/logging.h"
#include "platform/executable_path.h"
#include "platform/known_folders.h"

#include <fstream>
#include <sstream>

namespace kv {
namespace {

const char kDropboxToken[] = "[Dropbox]";
const char kDocumentsToken[] = "[AppDocuments]";
// A path holding one of these comes back unchanged, even when it also holds [AppDocuments].
const char* const kUnexpandedTokens[] = {"[BundleResources]", "[VeltraApps]", "[Temp]"};

bool contains(const std::string& text, const char* token) {
    return text.find(token) != std::string::npos;
}

// A file that cannot be opened gives the empty string, not an error.
std::string readWholeFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string resolveDropboxPath(const std::string& path) {
    std::string infoFile;
    // The order matters: per-user data is tried before machine-wide data, and the first readable
    // info.json wins.
    for (const int folder : {kFolderLocalAppData, kFolderCommonAppData}) {
        const std::string base = folderPath(folder);
        // An unknown folder must not turn the candidate into a path at the file-system root.
        if (base.empty()) continue;
        const std::string candidate = base + "/Dropbox/info.json";
        if (fileIsReadable(candidate)) {
            infoFile = candidate;
            break;
        }
    }
    if (infoFile.empty()) {
        KV_LOG_ERROR("Cannot resolve path: Could not find Dropbox/Info.json.");
        return path;
    }
    std::string error;
    const Json info = Json::parse(readWholeFile(infoFile), error);
    std::string resolved = path;
    replaceAll(resolved, kDropboxToken, info["business"]["path"].string_value());
    return resolved;
}

std::string resolveSmartPathImpl(const std::string& path) {
    if (contains(path, kDropboxToken)) return resolveDropboxPath(path);
    for (const char* token : kUnexpandedTokens) {
        if (contains(path, token)) return path;
    }
    if (contains(path, kDocumentsToken)) {
        std::string resolved = path;
        // Without a documents folder the token becomes empty text, so "[AppDocuments]/a" turns
        // into "/a"; openLogFile checks folderPath beforehand for this reason.
        replaceAll(resolved, kDocumentsToken, folderPath(kFolderDocuments));
        return resolved;
    }
    return path;
}

}  // namespace

std::string folderPath(int folder) {
    switch (folder) {
        case kFolderDocuments:
            return platform::documentsFolder();
        case kFolderLocalAppData:
            return platform::localAppDataFolder();
        case kFolderCommonAppData:
            return platform::commonAppDataFolder();
        default:
            return {};
    }
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // Replacing "a" by "aa" in "aba" goes to "aaba" with at = 2, then "aabaa" with at = 5, and
        // ends; restarting at the match would never finish.
        at += to.size();
    }
}

std::string removePathExtension(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos) return path;
    const std::size_t slash = path.rfind('/');
    // A later slash means the dot belongs to a folder name. A leading dot of the last component
    // does count as an extension: "dir/.cfg" becomes "dir/".
    if (slash != std::string::npos && slash > dot) return path;
    return path.substr(0, dot);
}

std::string lastPathComponent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string removeLastPathComponent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(0, slash);
}

std::string joinPathComponents(const std::vector<std::string>& components) {
    std::string joined;
    for (std::size_t i = 0; i < components.size(); ++i) {
        // Slashes inside the components are kept, so {"a/", "b"} gives "a//b".
        if (i > 0) joined += '/';
        joined += components[i];
    }
    return joined;
}

std::string executableBaseName() {
    std::string path = platform::executablePath();
    // lastPathComponent splits at "/" alone, so backslash separators are converted first.
    replaceAll(path, "\\", "/");
    return lastPathComponent(path);
}

}  // namespace kv

namespace VL {

std::string resolveSmartPath(const std::string& path) {
    try {
        return kv::resolveSmartPathImpl(path);
    } catch (...) {
        // Only allocation can fail here; the caller still gets a usable path.
        return path;
    }
}

}  // namespace VL
