#include "session/debugger_print.h"

#include "core/files/format_string.h"
#include "platform/debugger_output.h"
#include "platform/executable_path.h"
#include "platform/thread_id.h"

#include <cstdarg>
#include <cstdio>

namespace kv {

std::string debuggerPrintProgramName(const std::string& executablePath) {
    // The name came from a fixed buffer of that many characters; a path that fills it is cut.
    if (executablePath.size() >= kDebuggerPrintMaxPath) return "UNKNOWN-PathIsTooLarge";
    const size_t slash = executablePath.find_last_of("/\\");
    std::string name = slash == std::string::npos ? executablePath : executablePath.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    return name;
}

std::string debuggerPrintLine(const std::string& programName, std::int64_t threadId, const char* message) {
    return formatString("[%s (%i)] - %s\n", programName.c_str(), static_cast<int>(threadId), message);
}

void printToDebugger(const char* format, ...) {
    char message[kDebuggerPrintMaxMessage + 1];
    va_list args;
    va_start(args, format);
    const int written = vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (written < 0) message[0] = '\0';
    try {
        const std::string line = debuggerPrintLine(debuggerPrintProgramName(platform::executablePath()),
                                                   platform::currentThreadId(), message);
        platform::writeToDebugger(line.c_str());
    } catch (...) {
        // A diagnostic that cannot be built (out of memory) is dropped rather than thrown at
        // code that is reporting a failure already.
    }
}

}  // namespace kv
