#include "platform/named_shared_memory.h"

#include "platform/system_error.h"

#include <sys/mman.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace kv::platform {

namespace {

// Views are released by their start alone, so each view's length is remembered here.
std::mutex& viewRegistryMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<const void*, size_t>& viewRegistry() {
    static std::map<const void*, size_t> views;
    return views;
}

}  // namespace

bool NamedSharedMemory::create(const std::string& name, uint64_t size, bool& existed) {
    writable_ = true;
    return object_.create(name, ObjectKind::SharedMemory, size, nullptr, existed);
}

bool NamedSharedMemory::open(const std::string& name, bool writable) {
    writable_ = writable;
    return object_.open(name, ObjectKind::SharedMemory, writable);
}

void* NamedSharedMemory::mapView(size_t bytes, bool writable) const {
    uint64_t size = 0;
    if (!object_.currentSize(size)) return nullptr;
    if (bytes == 0) bytes = static_cast<size_t>(size);  // the whole block, as the system does
    if (bytes == 0 || bytes > size) {
        setLastError(bytes == 0 ? EINVAL : ENOMEM);
        return nullptr;
    }
    if (writable && !writable_) {
        setLastError(EACCES);
        return nullptr;
    }
    void* view = mmap(nullptr, bytes, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                      object_.descriptor(), 0);
    if (view == MAP_FAILED) {
        setLastError(errno);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(viewRegistryMutex());
    viewRegistry()[view] = bytes;
    return view;
}

bool unmapView(const void* view) {
    size_t bytes = 0;
    {
        std::lock_guard<std::mutex> lock(viewRegistryMutex());
        auto found = viewRegistry().find(view);
        if (found == viewRegistry().end()) {
            setLastError(EINVAL);
            return false;
        }
        bytes = found->second;
        viewRegistry().erase(found);
    }
    if (munmap(const_cast<void*>(view), bytes) < 0) {
        setLastError(errno);
        return false;
    }
    return true;
}

}  // namespace kv::platform
