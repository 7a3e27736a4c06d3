#include "core/files/logging.h"

#include "core/files/directory.h"
#include "core/files/format_string.h"
#include "core/files/smart_path.h"
#include "platform/debugger_output.h"

#include <cstdio>
#include <mutex>

namespace kv {

namespace detail {
std::atomic<std::int8_t> consoleLoggingVerbosity{2};
}

namespace {

const char kLogFolder[] = "[AppDocuments]/kvc";
const char kStartLine[] = "Starting new log. ---------------------------\n";

std::atomic<bool> writeToFile{false};

// Guards the file handle: its opening happens once however many threads log their first
// line together, and closing never races a write.
std::mutex fileMutex;
std::FILE* logFile = nullptr;
std::atomic<bool> unloaded{false};

struct CloseAtUnload {
    ~CloseAtUnload() {
        closeDebugLogFile();
        // Lines logged by later destructors still reach the console, but no new file.
        unloaded.store(true);
    }
} closeAtUnload;

std::string logFolder() {
    return VL::resolveSmartPath(kLogFolder);
}

std::string logFileName() {
    return "kvdbg-" + executableBaseName() + ".log";
}

// Called with fileMutex held.
std::FILE* openLogFile() {
    // Without a documents folder the folder would resolve to "/kvc" at the file-system root.
    if (folderPath(kFolderDocuments).empty()) return nullptr;
    const std::string folder = logFolder();
    bool created = false;
    try {
        created = VL::createDirectories(folder);
    } catch (...) {
        created = false;
    }
    if (!created) return nullptr;
    std::FILE* file = std::fopen(joinPathComponents({folder, logFileName()}).c_str(), "a+");
    if (file == nullptr) return nullptr;
    std::fputs(kStartLine, file);
    std::fflush(file);
    return file;
}

void writeFileLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(fileMutex);
    if (logFile == nullptr) {
        if (unloaded.load()) return;
        logFile = openLogFile();
        if (logFile == nullptr) {
            writeToFile.store(false);
            return;
        }
    }
    std::fwrite(line.data(), 1, line.size(), logFile);
    std::fflush(logFile);
}

}  // namespace

bool consoleLoggingToFile() noexcept {
    return writeToFile.load();
}

void logMessageV(const char* level, const char* format, va_list args) noexcept {
    try {
        char text[kFormatStringMaxLength + 1];
        if (std::vsnprintf(text, sizeof text, format, args) < 0) text[0] = '\0';

        // Composed directly rather than through formatString, whose cut would drop the line
        // feed of a line that holds a text of the full length.
        std::string line;
        line.reserve(std::char_traits<char>::length(level) + std::char_traits<char>::length(text) + 3);
        line.append(level).append(": ").append(text).append("\n");
        platform::writeToDebugger(line.c_str());
        std::fwrite(line.data(), 1, line.size(), stderr);

        if (writeToFile.load()) writeFileLine(" " + line);
    } catch (...) {
        // Logging never fails its caller; a line that cannot be composed is lost.
    }
}

void logMessage(const char* level, const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    logMessageV(level, format, args);
    va_end(args);
}

std::string debugLogFilePath() {
    return joinPathComponents({logFolder(), logFileName()});
}

void closeDebugLogFile() noexcept {
    std::lock_guard<std::mutex> lock(fileMutex);
    if (logFile != nullptr) std::fclose(logFile);
    logFile = nullptr;
}

}  // namespace kv

namespace VL {

bool setConsoleLoggingVerbosity(int verbosity) {
    kv::detail::consoleLoggingVerbosity.store(static_cast<std::int8_t>(verbosity & 0xFF),
                                              std::memory_order_relaxed);
    return true;
}

void setConsoleLoggingToWriteToFile(bool enabled) {
    kv::writeToFile.store(enabled);
}

}  // namespace VL
