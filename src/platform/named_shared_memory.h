#pragma once

#include "platform/named_object.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kv::platform {

struct SharedMemoryMapping;

// A named block of shared memory ("file mapping"): created with a size rounded up to whole
// pages, mapped in views from offset 0 that are checked against the block's size.
//
// Mapping and unmapping a page costs several times a whole cross-process wake-up here, so a
// handle maps its block once, with the handle's access, on the first view; every view is the
// start of that mapping, and it is unmapped when the handle is closed and its last view has
// been released.
class NamedSharedMemory {
  public:
    NamedSharedMemory() = default;
    ~NamedSharedMemory();
    NamedSharedMemory(const NamedSharedMemory&) = delete;
    NamedSharedMemory& operator=(const NamedSharedMemory&) = delete;

    bool create(const std::string& name, uint64_t size, bool& existed);
    bool open(const std::string& name, bool writable);
    void close();
    bool isOpen() const { return object_.isOpen(); }

    // A view of bytes (0: the whole block) from offset 0; null (last error set) when the block
    // is smaller than that, so a view never reaches past the object's end, or when a write view
    // is asked of a read-only handle.
    void* mapView(size_t bytes, bool writable);

  private:
    bool learnSize();

    NamedObject object_;
    bool writable_ = false;
    uint64_t size_ = 0;  // the extent of the handle's one mapping, once it is made
    std::shared_ptr<SharedMemoryMapping> mapping_;
};

// Releases a view given by its start, as returned by mapView; false for an unknown pointer.
bool unmapView(const void* view);

}  // namespace kv::platform
