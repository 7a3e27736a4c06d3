#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "VL/Intrinsics.h"
#include "sensor/camera/homography.h"
#include "sensor/camera/kb_intrinsics_block.h"
#include "sensor/image/remap_table.h"

namespace kv {

struct RemapTableCacheEntry {
    KBIntrinsicsBlock fisheye;
    VL::Intrinsics pinhole;
    // All NaN when the table was built without a homography.
    Homography homography;
    RemapTable table;
};

// Process-wide store of remap tables, one per distinct (fisheye, pinhole, homography). Entries
// are built once, never removed, and read-only afterwards, so a returned entry stays valid until
// the library unloads.
class RemapTableCache {
  public:
    static RemapTableCache& instance();

    // The entry for these inputs, built on a miss while the cache stays locked. A homography
    // holding NaN is no homography at all: it names no mapping, and taking it as given would
    // never match a cached entry. Null when no table can be built for the fisheye size (see
    // buildRemapTable); such requests are not cached.
    const RemapTableCacheEntry* get(const KBIntrinsicsBlock& fisheye, const VL::Intrinsics& pinhole,
                                    const Homography* homography);

    std::size_t size() const;

  private:
    RemapTableCache();

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<RemapTableCacheEntry>> entries_;
};

}  // namespace kv
