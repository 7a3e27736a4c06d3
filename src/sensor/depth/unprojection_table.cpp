/*
 * Precomputes, per camera, where each pixel centre lands with and without lens distortion and
 * which ray it looks along, and shares the results through a locked cache. A lookup compares
 * intrinsics with the stored tables, adds rays to a match that lacks them, or builds a new table.
 * Building fills the maps first because the rays are derived from them.
 */
#include "sensor/depth/unprojection_table.h"

#include <algorithm>

#include "VL/Timing.h"
#include "core/math/lens_distortion.h"
#include "core/math/nan.h"
#include "sensor/camera/intrinsics_match.h"

namespace kv {

void buildUnprojectionMaps(UnprojectionTable& table, const VL::Intrinsics& intrinsics) {
    table.intrinsics = intrinsics;
    const VL::Intrinsics& K = intrinsics;
    // Only exact zeros count as distortion-free. The maps then stay empty, and computeRays uses
    // plain pixel centres instead.
    table.noDistortion = K.k1 == 0.0f && K.k2 == 0.0f && K.k3 == 0.0f && K.p1 == 0.0f && K.p2 == 0.0f;
    if (table.noDistortion) return;
    const std::int32_t w = std::max(K.width, 0), h = std::max(K.height, 0);
    table.undistortedMap.allocate(w, h);
    table.distortedMap.allocate(w, h);
    for (std::int32_t i = 0; i < h; ++i) {
        PixelPosition* distorted = table.distortedMap.row(i);
        PixelPosition* undistorted = table.undistortedMap.row(i);
        for (std::int32_t j = 0; j < w; ++j) {
            // Pixel centres lie at half positions, so the first pixel is (0.5, 0.5).
            float u = static_cast<float>(j) + 0.5f, v = static_cast<float>(i) + 0.5f;
            // distortPixel changes its arguments in place, so it works on copies and leaves u and
            // v intact for the undistortion below.
            float du = u, dv = v;
            distortPixel(du, dv, K);
            distorted[j] = {du, dv};
            float uu, uv;
            unprojectPixelWithUndistortion(u, v, K, uu, uv);
            undistorted[j] = {uu, uv};
        }
    }
}

// Requires buildUnprojectionMaps to have run on the table, since it reads the intrinsics, the
// distortion flag and the undistorted map stored there.
void computeRays(UnprojectionTable& table) {
    const VL::Intrinsics& K = table.intrinsics;
    const std::int32_t w = std::max(K.width, 0), h = std::max(K.height, 0);
    table.rays.allocate(w, h);
    for (std::int32_t i = 0; i < h; ++i) {
        KVVector3<float>* ray = table.rays.row(i);
        const PixelPosition* undistorted = table.noDistortion ? nullptr : table.undistortedMap.row(i);
        for (std::int32_t j = 0; j < w; ++j) {
            const float x = undistorted ? undistorted[j].x : static_cast<float>(j) + 0.5f;
            const float y = undistorted ? undistorted[j].y : static_cast<float>(i) + 0.5f;
            // Pinhole model at depth 1: with cx 320 and fx 500, x = 820 gives X = 1. Multiplying a
            // ray by a depth yields the 3D point.
            ray[j] = {(x - K.cx) / K.fx, (y - K.cy) / K.fy, 1.0f};
        }
    }
}

UnprojectionTableCache& UnprojectionTableCache::instance() {
    // Created on first use and never deleted, so it remains usable while other static objects are
    // destroyed at exit.
    static UnprojectionTableCache* cache = new UnprojectionTableCache;
    return *cache;
}

std::size_t UnprojectionTableCache::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

std::shared_ptr<const UnprojectionTable> UnprojectionTableCache::get(const VL::Intrinsics& intrinsics,
                                                                     bool withRays) {
    // Held through the building as well, so two threads asking for the same new camera cannot both
    // build its table. Other callers wait meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.capacity() < kCapacity) entries_.reserve(kCapacity);
    std::size_t withMaps = 0;
    std::size_t oldest = entries_.size();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        Entry& entry = entries_[i];
        if (intrinsicsMatchForCache(entry.table->intrinsics, intrinsics)) {
            if (withRays && entry.table->rays.pixels.size == 0) computeRays(*entry.table);
            entry.lastUse = VL::getTimestampNow();
            return entry.table;
        }
        if (!entry.table->noDistortion) ++withMaps;
        if (oldest == entries_.size() || entry.lastUse < entries_[oldest].lastUse) oldest = i;
    }
    auto table = std::make_shared<UnprojectionTable>();
    buildUnprojectionMaps(*table, intrinsics);
    if (withRays) computeRays(*table);
    Entry entry{table, VL::getTimestampNow()};
    if (withMaps < kCapacity) {
        entries_.push_back(std::move(entry));
    } else {
        entries_[oldest] = std::move(entry);
    }
    // The caller shares ownership, so its table outlives a later replacement of the cache entry.
    return table;
}

}  // namespace kv
