#include "platform/message_box.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

namespace kv::platform {
namespace {

// Never destroyed: objects in statics of the application may still report at exit.
std::mutex& hookMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

std::shared_ptr<const MessageBoxHook>& currentHook() {
    static auto* hook = new std::shared_ptr<const MessageBoxHook>;
    return *hook;
}

void printToStandardError(const std::string& text, const std::string& caption) {
    // One line, so that a multi-line message cannot be mistaken for several messages.
    std::string line = caption + ": " + text;
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void setMessageBoxHook(MessageBoxHook hook) {
    std::shared_ptr<const MessageBoxHook> next;
    if (hook) next = std::make_shared<const MessageBoxHook>(std::move(hook));
    std::lock_guard<std::mutex> lock(hookMutex());
    currentHook() = std::move(next);
}

void showMessageBox(const std::string& text, const std::string& caption) noexcept {
    try {
        std::shared_ptr<const MessageBoxHook> hook;
        {
            std::lock_guard<std::mutex> lock(hookMutex());
            hook = currentHook();
        }
        if (hook) {
            (*hook)(text, caption);
        } else {
            printToStandardError(text, caption);
        }
    } catch (...) {
        // A message box is a courtesy to the user; it never fails the caller.
    }
}

}  // namespace kv::platform
