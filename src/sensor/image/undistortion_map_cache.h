#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "VL/Intrinsics.h"
#include "sensor/image/undistortion_map.h"

namespace kv {

// Process-wide store of at most 10 undistortion mappers. Callers share ownership of what they
// are given, so a mapper evicted while another thread still applies it lives until that use ends.
class UndistortionMapCache {
  public:
    static constexpr std::size_t kCapacity = 10;

    static UndistortionMapCache& instance();

    // The mapper for this key, computed while the cache stays locked when it is missing. When the
    // cache is full the most recently inserted mapper makes room: the first nine stay for good.
    std::shared_ptr<const UndistortionMapper> get(std::int32_t lumaStride, std::int32_t chromaStride,
                                                  const VL::Intrinsics& source, const VL::Intrinsics& target);

    std::size_t size() const;
    // Empties the cache (tests).
    void clear();

  private:
    UndistortionMapCache() = default;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<const UndistortionMapper>> mappers_;
};

}  // namespace kv
