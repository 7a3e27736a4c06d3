#pragma once

#include "VL/Export.h"

#include <string>

namespace VL {

// This run's profiling folder, "[AppDocuments]/Kelvarine/profiling-<local time>-<executable>",
// created empty on the first call (a folder of the same name is replaced). Empty when the
// documents folder cannot be found: nothing is created then. Throws
// std::filesystem::filesystem_error when the folder cannot be removed or created.
VL_EXPORT const char* createdProfilingFolder();

// A text file in the profiling folder, created empty and flushed after every write. A file
// that cannot be opened leaves the logger silent.
class VL_EXPORT ProfilingFileLogger {
  public:
    struct That;

    // Opens createdProfilingFolder() + "/" + fileName and writes `header` verbatim.
    ProfilingFileLogger(const std::string& fileName, const char* header);
    explicit ProfilingFileLogger(That* that);  // adopts the record
    ~ProfilingFileLogger();
    ProfilingFileLogger(const ProfilingFileLogger&) = delete;
    ProfilingFileLogger& operator=(const ProfilingFileLogger&) = delete;

    void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  private:
    That* that;
};

// A timing object kept for applications built against it; its operations do nothing.
class VL_EXPORT TimeCountDoNotUseDirectly {
  public:
    struct That;

    TimeCountDoNotUseDirectly(const std::string& name, int, double);
    explicit TimeCountDoNotUseDirectly(That* that);  // adopts the record
    ~TimeCountDoNotUseDirectly();
    TimeCountDoNotUseDirectly(const TimeCountDoNotUseDirectly&) = delete;
    TimeCountDoNotUseDirectly& operator=(const TimeCountDoNotUseDirectly&) = delete;

    // All return 0.
    double elapsedMsecs(const std::string& label);
    double elapsedMsecsNoPrint();
    double stop(const std::string& label);

  private:
    That* that;
};

}  // namespace VL
