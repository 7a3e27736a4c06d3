#include "platform/thread_name.h"

#include <mutex>
#include <pthread.h>
#include <unordered_map>

namespace kv::platform {

namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::int64_t, std::string> names;
};

// Never destroyed: threads may still end (and erase their entry) while the process exits.
Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

// Thread ids are reused by the kernel, so an entry must not outlive its thread.
struct RegistryEntryEraser {
    std::int64_t threadId = 0;
    ~RegistryEntryEraser() {
        if (threadId == 0) return;
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.names.erase(threadId);
    }
};

}  // namespace

void setCurrentThreadName(const std::string& name) {
    const std::string kernelName = name.substr(0, kThreadNameMaxBytes);
    pthread_setname_np(pthread_self(), kernelName.c_str());

    thread_local RegistryEntryEraser eraser;
    eraser.threadId = currentThreadId();
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.names[eraser.threadId] = name;
}

std::string threadName(std::int64_t threadId) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.names.find(threadId);
    return it == r.names.end() ? std::string() : it->second;
}

}  // namespace kv::platform
