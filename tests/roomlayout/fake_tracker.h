/*
 * Provides an in-memory tracker whose map, camera pose and latest frame a test sets directly.
 * FakeWorld fills the map and owns the serial queue on which it is read, and FakeTrackerDataSource
 * serves that world through both interfaces the pipeline asks for. The helpers that fill the map
 * take no lock, so once queries run they have to go through runOnQueue().
 */
#pragma once

#include <memory>
#include <string>

#include "core/dispatch/dispatch_queue.h"
#include "roomlayout/room_layout_data_source.h"
#include "roomlayout/tracker_data_source.h"

namespace kv::test {

// A tracker's map for the tracker-side stages: its own serial queue, filled by the test through the
// helpers below (call them before the queries, or through runOnQueue while queries run).
class FakeWorld {
  public:
    FakeWorld() { world.queue = cxx_dispatch_queue_create("FakeWorld", CXX_DISPATCH_QUEUE_SERIAL); }

    World world;

    // The returned anchor is the one stored in the map, so points and segments added to it later
    // are seen by queries. An id used before gets a new, empty anchor.
    std::shared_ptr<Anchor> addAnchor(AnchorId id, const RigidTransform& pose) {
        auto anchor = std::make_shared<Anchor>();
        anchor->pose = pose;
        world.anchors[id] = anchor;
        return anchor;
    }
    static SegmentKey keyOf(AnchorId anchor, std::uint64_t w2, std::uint64_t w3 = 0) {
        SegmentKey key;
        key.words[0] = anchor.first;
        key.words[1] = anchor.second;
        key.words[2] = w2;
        key.words[3] = w3;
        return key;
    }
    void setFrame(std::uint64_t id, bool anchored, Direction3d direction) {
        world.frameRecords[id] = TrackerFrameRecord{anchored, direction};
    }
    // Keeps the id list, the anchor map and the frame records in step. Using an id twice lists it
    // twice but overwrites its records.
    void addKeyframe(std::uint64_t id, AnchorId anchor, bool anchored, Direction3d direction) {
        world.keyframeIds.push_back(id);
        world.keyframeAnchors[id] = anchor;
        setFrame(id, anchored, direction);
    }
    // Waits for the block to finish, so calling it from a block already on this serial queue would
    // deadlock.
    void runOnQueue(cxx_dispatch_block_t block) { cxx_dispatch_sync(world.queue, std::move(block)); }
};

inline RigidTransform identityTransform(double tx = 0, double ty = 0, double tz = 0) {
    RigidTransform t;
    // The rotation fills elements 0 to 8 and the translation 9 to 11, so ty lands in m[10].
    const double values[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, tx, ty, tz};
    for (int i = 0; i < 12; ++i) t.m[i] = values[i];
    return t;
}

// A tracker that hosts the pipeline: both a data source and a tracker.
class FakeTrackerDataSource : public RoomLayoutDataSource, public TrackerDataSource {
  public:
    FakeWorld fake;
    MapSettings settings;
    PoseRecord cameraRecord;
    double cameraTime = -1.0;
    FrameAndPose latest;
    bool hasLatest = false;

    virtual ~FakeTrackerDataSource() = default;
    bool getLatest(FrameAndPose& out) override {
        // Leaves out untouched when there is no frame.
        if (hasLatest) out = latest;
        return hasLatest;
    }
    void currentPoseRecord(PoseRecord& out) override { out = cameraRecord; }
    void cameraPoseRecord(PoseRecord& out, double* time) override {
        out = cameraRecord;
        if (time != nullptr) *time = cameraTime;
    }
    const MapSettings& mapSettings() const override { return settings; }
    World& world() override { return fake.world; }
};

}  // namespace kv::test
