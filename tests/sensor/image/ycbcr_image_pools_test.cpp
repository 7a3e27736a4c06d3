/*
 * Tests pools that lend out images by size and take them back when the last shared pointer goes.
 * An image returns with its pixel storage kept for reuse but its metadata cleared, and images
 * beyond a fixed pool's capacity are simply destroyed. Scopes and clear() calls in the tests
 * decide when an image goes back.
 */
#include "sensor/image/ycbcr_image_pools.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using kv::YCbCrImagePools;

TEST(YCbCrImagePools, OnePoolPerSize) {
    YCbCrImagePools pools(10, false);
    auto a = pools.acquire(640, 480);
    auto b = pools.acquire(640, 480);
    // The pixel count is the same, but swapped sides make a different size and so a second pool.
    auto c = pools.acquire(480, 640);
    EXPECT_EQ(pools.poolCount(), 2u);
    EXPECT_NE(a, b);
}

TEST(YCbCrImagePools, ImagesReturnWithTheirPixelsButNotTheirMetadata) {
    YCbCrImagePools pools(1, false);
    const std::uint8_t* pixels;
    {
        auto image = pools.acquire(64, 32);
        EXPECT_EQ(image->luma.width, 0);  // a fresh pool hands out empty images
        image->resize(64, 32);
        pixels = image->luma.pixels.data;
        image->info.presentationTimestamp = 12.5;
        image->info.attachment = std::make_shared<int>(3);
        // The attachment is now referenced from two places, and both must be cleared on return or
        // it would stay alive inside the pool.
        image->luma.info = image->info;
        image->luma.prepareAction = [] {};
    }
    auto again = pools.acquire(64, 32);
    EXPECT_EQ(again->luma.pixels.data, pixels);
    EXPECT_EQ(again->luma.width, 64);
    EXPECT_TRUE(std::isnan(again->info.presentationTimestamp));
    EXPECT_EQ(again->info.attachment, nullptr);
    EXPECT_EQ(again->luma.info.attachment, nullptr);
    EXPECT_FALSE(again->luma.prepareAction);
}

TEST(YCbCrImagePools, EleventhImageOfAFixedPoolIsNotPooled) {
    YCbCrImagePools pools(10, false);
    std::vector<std::shared_ptr<kv::YCbCrImage>> held;
    for (int i = 0; i < 10; ++i) held.push_back(pools.acquire(32, 32));
    std::weak_ptr<kv::YCbCrImage> extra = pools.acquire(32, 32);
    EXPECT_TRUE(extra.expired());  // destroyed on release, not kept
    held.clear();
    for (int i = 0; i < 10; ++i) held.push_back(pools.acquire(32, 32));
    EXPECT_EQ(held.size(), 10u);
}

TEST(YCbCrImagePools, ProcessWideInstance) {
    auto image = YCbCrImagePools::instance().acquire(16, 8);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(&YCbCrImagePools::instance(), &YCbCrImagePools::instance());
}

}  // namespace
