#include "platform/named_shared_memory.h"

#include "platform/system_error.h"

#include <sys/mman.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace kv::platform {

struct SharedMemoryMapping {
    void* base = nullptr;
    size_t length = 0;
    long views = 0;          // views handed out and not yet released
    bool handleOpen = true;  // the handle that made it still exists
};

namespace {

// Views are released by their start alone; the registry finds their mapping. Never destroyed, so
// that objects in statics of the application may still close their handles at exit.
std::mutex& registryMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

std::map<const void*, std::shared_ptr<SharedMemoryMapping>>& registry() {
    static auto* mappings = new std::map<const void*, std::shared_ptr<SharedMemoryMapping>>;
    return *mappings;
}

// With the registry locked: unmaps a mapping that neither a handle nor a view uses any more.
void retireIfUnused(const std::shared_ptr<SharedMemoryMapping>& mapping) {
    if (mapping->handleOpen || mapping->views > 0) return;
    registry().erase(mapping->base);
    munmap(mapping->base, mapping->length);
}

}  // namespace

NamedSharedMemory::~NamedSharedMemory() {
    close();
}

bool NamedSharedMemory::learnSize() {
    if (object_.currentSize(size_)) return true;
    const int code = lastError();
    object_.close();
    setLastError(code);
    return false;
}

bool NamedSharedMemory::create(const std::string& name, uint64_t size, bool& existed) {
    close();
    writable_ = true;
    if (!object_.create(name, ObjectKind::SharedMemory, size, nullptr, existed)) return false;
    const int code = lastError();
    if (!learnSize()) return false;
    setLastError(code);
    return true;
}

bool NamedSharedMemory::open(const std::string& name, bool writable) {
    close();
    writable_ = writable;
    return object_.open(name, ObjectKind::SharedMemory, writable) && learnSize();
}

void NamedSharedMemory::close() {
    if (mapping_) {
        std::lock_guard<std::mutex> lock(registryMutex());
        mapping_->handleOpen = false;
        retireIfUnused(mapping_);
        mapping_.reset();
    }
    object_.close();
}

void* NamedSharedMemory::mapView(size_t bytes, bool writable) {
    if (!object_.isOpen()) {
        setLastError(EBADF);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(registryMutex());
    // The one mapping covers what the block holds when it is made: a peer may have shrunk it
    // since the open, and touching a page past its end would raise SIGBUS.
    if (!mapping_ && !object_.currentSize(size_)) return nullptr;
    // The peer can shrink it under an existing mapping too, so every view asks again.
    uint64_t holds = size_;
    if (mapping_ && !object_.currentSize(holds)) return nullptr;
    if (bytes == 0) bytes = static_cast<size_t>(size_);  // the whole block, as the system does
    if (bytes == 0 || bytes > size_ || bytes > holds) {
        setLastError(bytes == 0 ? EINVAL : ENOMEM);
        return nullptr;
    }
    if (writable && !writable_) {
        setLastError(EACCES);
        return nullptr;
    }
    if (!mapping_) {
        void* base = mmap(nullptr, static_cast<size_t>(size_), writable_ ? PROT_READ | PROT_WRITE : PROT_READ,
                          MAP_SHARED, object_.descriptor(), 0);
        if (base == MAP_FAILED) {
            setLastError(errno);
            return nullptr;
        }
        mapping_ = std::make_shared<SharedMemoryMapping>();
        mapping_->base = base;
        mapping_->length = static_cast<size_t>(size_);
        registry()[base] = mapping_;
    }
    ++mapping_->views;
    return mapping_->base;
}

bool unmapView(const void* view) {
    std::lock_guard<std::mutex> lock(registryMutex());
    auto found = registry().find(view);
    if (found == registry().end() || found->second->views == 0) {
        setLastError(EINVAL);
        return false;
    }
    std::shared_ptr<SharedMemoryMapping> mapping = found->second;
    --mapping->views;
    retireIfUnused(mapping);
    return true;
}

}  // namespace kv::platform
