#pragma once

#include <cstdint>
#include <string>

namespace kv {

// The channel code's diagnostic print: one framed line to the debugger output only,
// independent of the logging levels, the console and the log file.
void printToDebugger(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Longest message printToDebugger keeps; longer ones are cut.
constexpr std::size_t kDebuggerPrintMaxMessage = 16383;
// Longest executable path the line's name is taken from.
constexpr std::size_t kDebuggerPrintMaxPath = 260;

// The program name of the line: the path's last component without its extension.
std::string debuggerPrintProgramName(const std::string& executablePath);
// The framed line for a message.
std::string debuggerPrintLine(const std::string& programName, std::int64_t threadId, const char* message);

}  // namespace kv
