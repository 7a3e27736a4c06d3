/*
 * Checks that concurrent callers of instance() get the same registry, that reading or publishing
 * reports false while no record is present, and what a default record contains.
 */
#include "sensor/camera/camera_record_registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace {

using kv::CameraRecordRegistry;

TEST(CameraRecordRegistry, StaysEmptySoPublishingReportsFalse) {
    CameraRecordRegistry& registry = CameraRecordRegistry::instance();
    kv::CameraRecord record;
    // The value 3 differs from the default slot of -1, so either a reset or an overwrite by the
    // failed read would show.
    record.slot = 3;
    EXPECT_FALSE(registry.readLatest(&record));
    EXPECT_EQ(record.slot, 3);
    kv::RigidTransform identity;
    for (double& v : identity.m) v = 0.0;
    identity.m[0] = identity.m[4] = identity.m[8] = 1.0;
    EXPECT_FALSE(registry.publishRectification(identity));
    EXPECT_FALSE(registry.readLatest(nullptr));
}

TEST(CameraRecordRegistry, EveryThreadGetsTheOneRegistry) {
    // The vector is sized before the threads start, so each one writes its own element without a
    // lock.
    std::vector<CameraRecordRegistry*> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&seen, i] { seen[i] = &CameraRecordRegistry::instance(); });
    for (std::thread& t : threads) t.join();
    for (CameraRecordRegistry* r : seen) EXPECT_EQ(r, seen[0]);
}

TEST(CameraRecord, Defaults) {
    const kv::CameraRecord r;
    EXPECT_EQ(r.slot, -1);
    EXPECT_EQ(r.reserved, -1);
    EXPECT_TRUE(r.pose.hasNan());
    EXPECT_FALSE(r.processed);
}

}  // namespace
