/*
 * Gives the process one time-stamped folder for profiling output and lets loggers write formatted
 * text files into it. The folder is made at the first request, by a logger's constructor or a
 * direct call, and reused afterwards. A logger without an open file silently ignores its writes.
 * The time counter classes measure nothing and report 0.
 */
#include "VL/Profiling.h"

#include "VL/Directories.h"
#include "VL/SmartPath.h"
#include "VL/Timing.h"
#include "core/files/smart_path.h"

#include <cstdarg>
#include <cstdio>
#include <filesystem>

namespace VL {

namespace {

std::string makeProfilingFolder() {
    // Without a documents folder the path would start at the file system's root, where a
    // folder of that name must be neither removed nor created.
    if (kv::folderPath(kv::kFolderDocuments).empty()) return std::string();
    const std::string name = "[AppDocuments]/Kelvarine/profiling-" +
                             formattedStringFromLocaltime("%Y-%m-%d_%H-%M-%S") + "-" +
                             kv::executableBaseName();
    const std::string path = resolveSmartPath(name);
    // The name is distinct only to the second and by executable, so a folder already there is
    // removed to start empty.
    std::filesystem::remove_all(path);
    createDirectories(path);
    return path;
}

}  // namespace

// The static runs the creation once, even with several threads calling. If it throws, the next
// call tries again. The pointer refers to the static string, which is empty when there is no
// documents folder.
const char* createdProfilingFolder() {
    static const std::string folder = makeProfilingFolder();
    return folder.c_str();
}

struct ProfilingFileLogger::That {
    std::FILE* file = nullptr;
    bool flushEachWrite = true;
};

ProfilingFileLogger::ProfilingFileLogger(const std::string& fileName, const char* header) : that(nullptr) {
    // The folder is made first: its file-system errors propagate, and no record is left behind.
    const std::string folder = createdProfilingFolder();
    that = new That;
    if (folder.empty()) return;
    // This mode truncates an existing file, so reusing a file name discards the earlier text.
    that->file = std::fopen((folder + "/" + fileName).c_str(), "w+");
    if (that->file == nullptr || header == nullptr) return;
    // The header goes through "%s" so that percent signs in it are printed as they are.
    std::fprintf(that->file, "%s", header);
    if (that->flushEachWrite) std::fflush(that->file);
}

ProfilingFileLogger::ProfilingFileLogger(That* adopted) : that(adopted) {}

ProfilingFileLogger::~ProfilingFileLogger() {
    // The adopting constructor accepts a null record, hence the test before the file is looked at.
    if (that != nullptr && that->file != nullptr) std::fclose(that->file);
    delete that;
}

void ProfilingFileLogger::printf(const char* format, ...) {
    if (that == nullptr || that->file == nullptr || format == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(that->file, format, args);
    va_end(args);
    // Flushing hands the text to the system at once, so lines already written survive a crash of
    // the process.
    if (that->flushEachWrite) std::fflush(that->file);
}

struct TimeCountDoNotUseDirectly::That {};

TimeCountDoNotUseDirectly::TimeCountDoNotUseDirectly(const std::string&, int, double) : that(new That) {}
TimeCountDoNotUseDirectly::TimeCountDoNotUseDirectly(That* adopted) : that(adopted) {}
TimeCountDoNotUseDirectly::~TimeCountDoNotUseDirectly() {
    delete that;
}
double TimeCountDoNotUseDirectly::elapsedMsecs(const std::string&) {
    return 0;
}
double TimeCountDoNotUseDirectly::elapsedMsecsNoPrint() {
    return 0;
}
double TimeCountDoNotUseDirectly::stop(const std::string&) {
    return 0;
}

}  // namespace VL
