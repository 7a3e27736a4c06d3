#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/dispatch/object_pool.h"
#include "sensor/image/ycbcr_image.h"

namespace kv {

// Pools of YCbCr images by size, so that frame-rate work reuses its pixel memory.
class YCbCrImagePools {
  public:
    YCbCrImagePools(int poolSize, bool grow) : poolSize_(poolSize), grow_(grow) {}
    YCbCrImagePools(const YCbCrImagePools&) = delete;
    YCbCrImagePools& operator=(const YCbCrImagePools&) = delete;

    // The process-wide pools: ten images per size, no growth.
    static YCbCrImagePools& instance();

    // An image from the pool of that size. Its pixels are as its last user left them (possibly
    // another size: callers size it themselves); its metadata starts from the defaults, so nothing
    // of a previous user's frame rides along.
    std::shared_ptr<YCbCrImage> acquire(int width, int height);

    // Number of per-size pools.
    std::size_t poolCount();

  private:
    std::mutex mutex_;
    std::map<std::pair<int, int>, std::unique_ptr<ObjectPool<YCbCrImage>>> pools_;
    int poolSize_;
    bool grow_;
};

}  // namespace kv
