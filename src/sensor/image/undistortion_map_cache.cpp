/*
 * Finds a mapper by a linear scan over both strides and both cameras, and builds a missing one
 * under the same mutex. A thread that asks meanwhile, even for a mapper already stored, waits for
 * that build to finish.
 */
#include "sensor/image/undistortion_map_cache.h"

#include "sensor/camera/intrinsics_match.h"

namespace kv {

UndistortionMapCache& UndistortionMapCache::instance() {
    static UndistortionMapCache cache;
    return cache;
}

std::shared_ptr<const UndistortionMapper> UndistortionMapCache::get(std::int32_t lumaStride,
                                                                    std::int32_t chromaStride,
                                                                    const VL::Intrinsics& source,
                                                                    const VL::Intrinsics& target) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& m : mappers_) {
        if (intrinsicsMatchForCache(m->source, source) && intrinsicsMatchForCache(m->target, target) &&
            m->lumaStride == lumaStride && m->chromaStride == chromaStride)
            return m;
    }
    auto mapper = std::make_shared<UndistortionMapper>();
    // Runs before the vector is touched, so an exception while building leaves the stored mappers
    // as they were.
    computeUndistortionMaps(*mapper, lumaStride, chromaStride, source, target);
    // With 10 held, the size drops to 9 before the push and never passes kCapacity.
    if (mappers_.size() >= kCapacity) mappers_.pop_back();
    mappers_.push_back(mapper);
    return mapper;
}

std::size_t UndistortionMapCache::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mappers_.size();
}

void UndistortionMapCache::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    mappers_.clear();
}

}  // namespace kv
