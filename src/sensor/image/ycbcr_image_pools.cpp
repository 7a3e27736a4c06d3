/*
 * Hands out images from one ObjectPool per width and height pair, created on the first request for
 * that size and kept from then on. The mutex guards the map alone: taking the image and resetting
 * its metadata happen after it is released.
 */
#include "sensor/image/ycbcr_image_pools.h"

namespace kv {

namespace {

// Created at load time rather than on first use.
YCbCrImagePools& gLoadTimeInstance = YCbCrImagePools::instance();

}  // namespace

YCbCrImagePools& YCbCrImagePools::instance() {
    static YCbCrImagePools pools(10, false);
    return pools;
}

std::shared_ptr<YCbCrImage> YCbCrImagePools::acquire(int width, int height) {
    ObjectPool<YCbCrImage>* pool;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& slot = pools_[std::make_pair(width, height)];
        if (!slot) slot = std::make_unique<ObjectPool<YCbCrImage>>(poolSize_, grow_);
        pool = slot.get();
    }
    // The plain pointer outlives the lock because the map holds each pool by unique_ptr and no
    // method erases one.
    std::shared_ptr<YCbCrImage> image = pool->acquire();
    image->info = CameraImageInfo();
    image->luma.info = CameraImageInfo();
    image->luma.auxiliaryAction = nullptr;
    image->luma.prepareAction = nullptr;
    image->chroma.auxiliaryAction = nullptr;
    image->chroma.prepareAction = nullptr;
    return image;
}

std::size_t YCbCrImagePools::poolCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pools_.size();
}

}  // namespace kv
