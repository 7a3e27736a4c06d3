#pragma once

#include "VL/Logging.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

namespace kv {

// Level words, exactly as they appear in the emitted lines.
constexpr const char kLogError[] = "ERROR";
constexpr const char kLogWarning[] = "WARNING";
constexpr const char kLogInfo[] = "INFO";

namespace detail {
extern std::atomic<std::int8_t> consoleLoggingVerbosity;
}

// The signed verbosity the level gate compares with: "ERROR" needs 0, "WARNING" 1, "INFO" 2.
inline std::int8_t consoleLoggingVerbosity() noexcept {
    return detail::consoleLoggingVerbosity.load(std::memory_order_relaxed);
}

bool consoleLoggingToFile() noexcept;

// Emits one line, whatever the verbosity: "<level>: <text>\n" to the debugger output and then
// standard error, and " <level>: <text>\n" to the debug log file when file logging is on. The
// text is cut at 32,767 characters; the line keeps its final line feed. Never throws.
// Call it through the KV_LOG_* macros, which test the verbosity before anything is formatted.
void logMessage(const char* level, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));
void logMessageV(const char* level, const char* format, va_list args) noexcept
    __attribute__((format(printf, 2, 0)));

// Where the debug log file goes, resolved now: "[AppDocuments]/kvc/kvdbg-<executable>.log".
std::string debugLogFilePath();

// Closes the debug log file if it is open; the next line emitted with file logging on opens it
// again and starts a new log. Runs when the library is unloaded.
void closeDebugLogFile() noexcept;

}  // namespace kv

// A suppressed level costs one signed comparison; its arguments are not even evaluated.
#define KV_LOG_ERROR(...)                                                                         \
    do {                                                                                          \
        if (::kv::consoleLoggingVerbosity() >= 0) ::kv::logMessage(::kv::kLogError, __VA_ARGS__); \
    } while (0)
#define KV_LOG_WARNING(...)                                                                         \
    do {                                                                                            \
        if (::kv::consoleLoggingVerbosity() >= 1) ::kv::logMessage(::kv::kLogWarning, __VA_ARGS__); \
    } while (0)
#define KV_LOG_INFO(...)                                                                         \
    do {                                                                                         \
        if (::kv::consoleLoggingVerbosity() >= 2) ::kv::logMessage(::kv::kLogInfo, __VA_ARGS__); \
    } while (0)
