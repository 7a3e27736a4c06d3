/*
 * Looks up a remap table by linear search under one mutex and builds it on a miss, so threads
 * asking for the same inputs at once share a single build. The first entry that matches within
 * tolerance wins.
 */
#include "sensor/image/remap_table_cache.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "sensor/camera/intrinsics_match.h"

namespace kv {

namespace {

// Neither side holds NaN once the loop runs, which matters because std::max would skip a NaN
// difference. The tolerance is absolute per element: 0.000001 apart matches, 0.00002 does not.
bool homographyMatches(const Homography& entry, const Homography* requested) {
    const bool entryHas = !hasNan(entry);
    if (entryHas != (requested != nullptr)) return false;
    if (!requested) return true;
    double largest = 0.0;
    for (int i = 0; i < 9; ++i) largest = std::max(largest, std::fabs(entry[i] - (*requested)[i]));
    return largest <= 1e-5;
}

}  // namespace

RemapTableCache::RemapTableCache() {
    entries_.reserve(10);
}

RemapTableCache& RemapTableCache::instance() {
    static RemapTableCache cache;
    return cache;
}

const RemapTableCacheEntry* RemapTableCache::get(const KBIntrinsicsBlock& fisheye,
                                                 const VL::Intrinsics& pinhole,
                                                 const Homography* homography) {
    // Must precede the search, since homographyMatches treats any non-null request as a real
    // mapping.
    if (homography && hasNan(*homography)) homography = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : entries_) {
        if (homographyMatches(entry->homography, homography) &&
            std::memcmp(&entry->fisheye, &fisheye, sizeof fisheye) == 0 &&
            intrinsicsMatchForCache(entry->pinhole, pinhole))
            return entry.get();
    }
    RemapTable table = buildRemapTable(fisheye, pinhole, homography);
    if (table.empty()) return nullptr;
    auto entry = std::make_unique<RemapTableCacheEntry>();
    entry->fisheye = fisheye;
    entry->pinhole = pinhole;
    entry->homography = homography ? *homography : unknownHomography();
    entry->table = std::move(table);
    entries_.push_back(std::move(entry));
    // The pointer targets the heap object, so it survives the vector growing past its reserved 10.
    return entries_.back().get();
}

std::size_t RemapTableCache::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

}  // namespace kv
