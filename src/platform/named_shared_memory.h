#pragma once

#include "platform/named_object.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace kv::platform {

// A named block of shared memory ("file mapping"): created with a size rounded up to whole
// pages, mapped in views from offset 0 that are checked against the block's size.
class NamedSharedMemory {
  public:
    bool create(const std::string& name, uint64_t size, bool& existed);
    bool open(const std::string& name, bool writable);
    void close() { object_.close(); }
    bool isOpen() const { return object_.isOpen(); }

    // Maps bytes (0: the whole block) from offset 0; null (last error set) when the block is
    // smaller than that, so a view never reaches past the object's end.
    void* mapView(size_t bytes, bool writable) const;

  private:
    NamedObject object_;
    bool writable_ = false;
};

// Unmaps a view given by its start, as returned by mapView; false for an unknown pointer.
bool unmapView(const void* view);

}  // namespace kv::platform
