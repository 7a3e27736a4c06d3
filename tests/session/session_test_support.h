/*
 * Gives session tests an isolated name space for kernel objects and a record of debugger and
 * message box output. SetUp puts a fresh scope name in the environment and installs two hooks that
 * append to the records. Tests read those through copying accessors, and TearDown unhooks before
 * it removes the scope's objects. A derived fixture that overrides SetUp or TearDown has to call
 * these, first and last respectively.
 */
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "../../tools/xr_service_standin/standin_launcher.h"
#include "platform/debugger_output.h"
#include "platform/message_box.h"
#include "platform/named_object.h"

// Each test gets a kernel-object name space of its own, removed afterwards, and records what
// the channel code prints to the debugger and shows in message boxes.
class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id separates processes and the counter separates tests within one: the third
        // test of process 4711 gets "st4711n3".
        static int counter = 0;
        scope_ = "st" + std::to_string(getpid()) + "n" + std::to_string(++counter);
        setenv(kv::platform::kObjectNamespaceVariable, scope_.c_str(), 1);
        kv::platform::setDebuggerOutputSink([this](const char* text) {
            std::lock_guard<std::mutex> lock(recordMutex_);
            debuggerLines_.push_back(text);
        });
        kv::platform::setMessageBoxHook([this](const std::string& text, const std::string& caption) {
            std::lock_guard<std::mutex> lock(recordMutex_);
            messageBoxes_.push_back(caption + ": " + text);
        });
    }
    void TearDown() override {
        // Both hooks capture this, so they must be gone before the fixture is destroyed.
        kv::platform::setDebuggerOutputSink(nullptr);
        kv::platform::setMessageBoxHook(nullptr);
        standin::removeObjectsOfScope(scope_);
        unsetenv(kv::platform::kObjectNamespaceVariable);
    }

    // Returns a copy made under the lock, so a caller can walk it while other threads go on
    // printing.
    std::vector<std::string> debuggerLines() {
        std::lock_guard<std::mutex> lock(recordMutex_);
        return debuggerLines_;
    }
    std::vector<std::string> messageBoxes() {
        std::lock_guard<std::mutex> lock(recordMutex_);
        return messageBoxes_;
    }
    void clearRecords() {
        std::lock_guard<std::mutex> lock(recordMutex_);
        debuggerLines_.clear();
        messageBoxes_.clear();
    }
    // The messages printed, without the "[name (thread)] - " frame and the final line feed.
    std::vector<std::string> debuggerMessages() {
        std::vector<std::string> messages;
        for (const std::string& line : debuggerLines()) {
            // Skips the four characters of "] - "; a line without them is kept whole. Just one
            // line feed is dropped, so a message that ends in its own keeps it.
            const size_t start = line.find("] - ");
            std::string message = start == std::string::npos ? line : line.substr(start + 4);
            if (!message.empty() && message.back() == '\n') message.pop_back();
            messages.push_back(message);
        }
        return messages;
    }
    // Compares whole messages, so part of a message doesn't match.
    bool printed(const std::string& message) {
        for (const std::string& m : debuggerMessages())
            if (m == message) return true;
        return false;
    }

    static std::string standInPath() { return std::string(VANTORIX_TOOLS_DIR) + "/xr_service_standin"; }

    std::string scope_;

  private:
    // Guards both record vectors, since the hooks may run on other threads than the test's.
    std::mutex recordMutex_;
    std::vector<std::string> debuggerLines_;
    std::vector<std::string> messageBoxes_;
};
