#include "platform/debugger_output.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace kv::platform {
namespace {

// Never destroyed: objects in statics of the application may still print at exit.
std::mutex& sinkMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// Held by shared ownership so that a sink replaced while another thread is inside it stays
// alive until that call returns.
std::shared_ptr<const DebuggerOutputSink>& currentSink() {
    static auto* sink = new std::shared_ptr<const DebuggerOutputSink>;
    return *sink;
}

// Lets the default case (nothing installed) skip the lock on every logged line.
std::atomic<bool> sinkInstalled{false};

}  // namespace

void setDebuggerOutputSink(DebuggerOutputSink sink) {
    std::shared_ptr<const DebuggerOutputSink> next;
    if (sink) next = std::make_shared<const DebuggerOutputSink>(std::move(sink));
    std::lock_guard<std::mutex> lock(sinkMutex());
    currentSink() = std::move(next);
    sinkInstalled.store(currentSink() != nullptr, std::memory_order_release);
}

void writeToDebugger(const char* text) noexcept {
    if (text == nullptr || !sinkInstalled.load(std::memory_order_acquire)) return;
    std::shared_ptr<const DebuggerOutputSink> sink;
    {
        std::lock_guard<std::mutex> lock(sinkMutex());
        sink = currentSink();
    }
    if (!sink) return;
    try {
        (*sink)(text);
    } catch (...) {
        // A debugger channel cannot fail in a way the caller sees.
    }
}

}  // namespace kv::platform
