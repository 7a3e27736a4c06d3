#pragma once

#include "core/files/logging.h"
#include "platform/debugger_output.h"

#include <mutex>
#include <string>
#include <vector>

namespace kv::test {

// Records what reaches the debugger output while it lives, and puts the logger back to its
// starting state (verbosity 2, no file logging, no open file) on both ends.
class LogRecorder {
  public:
    LogRecorder() {
        reset();
        platform::setDebuggerOutputSink([this](const char* text) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(text);
        });
    }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;
    ~LogRecorder() {
        platform::setDebuggerOutputSink({});
        reset();
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

  private:
    static void reset() {
        VL::setConsoleLoggingVerbosity(2);
        VL::setConsoleLoggingToWriteToFile(false);
        closeDebugLogFile();
    }
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace kv::test
