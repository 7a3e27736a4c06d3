/*
 * Sends hand-made plane events to a PlaneStore and checks what its snapshot holds afterwards.
 * Events enter through the three onPlane calls, take effect when applyPendingEvents runs and are
 * read back by snapshot, so the tests keep that order: send, apply, compare. The last test sends
 * from a second thread while the main thread applies.
 */
#include "roomlayout/plane_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <thread>

namespace kv {
namespace {

PlaneRecord record(std::uint64_t id, std::int32_t kind, PlaneEquation plane,
                   std::vector<Point3f> polygon = {}) {
    PlaneRecord r;
    r.id = id;
    r.kind = kind;
    r.plane = plane;
    r.polygon = std::move(polygon);
    return r;
}

// The snapshot keyed by id, since the map's order is the store's own.
std::map<std::uint64_t, PublishedPlane> snapshotOf(const PlaneStore& store) {
    std::vector<PublishedPlane> planes;
    store.snapshot(planes);
    std::map<std::uint64_t, PublishedPlane> byId;
    for (const PublishedPlane& p : planes)
        EXPECT_TRUE(byId.emplace(p.id, p).second) << "duplicate id " << p.id;
    return byId;
}

struct Step {
    char event;  // 'a' added, 'u' updated, 'r' removed
    std::uint64_t id;
    std::int32_t kind;
    // Matters for adds and updates; a removal goes by id, as "remove erases" shows by sending 0.0
    // against a stored 1.0.
    double d;
};

// The normal is (0, -1, 0) for each step, so the plane lies at y = d and, with y pointing down, a
// larger d is a lower plane.
void send(PlaneStore& store, const Step& step) {
    const PlaneRecord r = record(step.id, step.kind, {0, -1, 0, step.d});
    if (step.event == 'a') store.onPlaneAdded(r);
    if (step.event == 'u') store.onPlaneUpdated(r);
    if (step.event == 'r') store.onPlaneRemoved(r);
}

TEST(PlaneStore, EventSequences) {
    // Kind 1 is the ground, of which one stays: 1.5 displaces 1.2, and 1.4 is then turned away. A
    // kind of 5 is kept as -1, yet a record that arrives with kind -1 is dropped.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::map<std::uint64_t, std::pair<std::int32_t, double>> expected;  // id -> (kind, d)
    } cases[] = {
        {"added then updated", {{'a', 1, 2, 1.0}, {'u', 1, 0, 2.0}}, {{1, {2, 2.0}}}},
        {"update of an unknown id inserts", {{'u', 3, 0, 0.5}}, {{3, {0, 0.5}}}},
        {"second add changes nothing", {{'a', 1, 0, 1.0}, {'a', 1, 0, 9.0}}, {{1, {0, 1.0}}}},
        {"remove of an unknown id changes nothing", {{'r', 4, 0, 1.0}, {'a', 1, 0, 1.0}}, {{1, {0, 1.0}}}},
        {"remove erases", {{'a', 1, 0, 1.0}, {'a', 2, 0, 1.0}, {'r', 1, 0, 0.0}}, {{2, {0, 1.0}}}},
        {"unknown kind is stored as -1", {{'a', 6, 5, 1.0}}, {{6, {-1, 1.0}}}},
        {"ground with the largest d stays",
         {{'a', 1, 1, 1.2}, {'a', 2, 1, 1.5}, {'a', 3, 1, 1.4}},
         {{2, {1, 1.5}}}},
        {"update keeps the stored kind", {{'a', 1, 2, 1.0}, {'u', 1, 1, 3.0}}, {{1, {2, 3.0}}}},
        {"invalid records are ignored",
         {{'a', 1, 1, 1.5}, {'a', 2, 1, std::nan("")}, {'u', 1, 1, std::nan("")}, {'a', 3, -1, 1.0}},
         {{1, {1, 1.5}}}},
    };
    for (const Case& c : cases) {
        PlaneStore store;
        for (const Step& step : c.steps) {
            send(store, step);
            // Applied after each step, so that an event meets the state its predecessor left
            // behind.
            store.applyPendingEvents();
        }
        const auto planes = snapshotOf(store);
        ASSERT_EQ(planes.size(), c.expected.size()) << c.name;
        for (const auto& [id, kindAndD] : c.expected) {
            // Equal sizes plus the presence of each expected id rule out extra planes; the check
            // also keeps at() from throwing.
            ASSERT_EQ(planes.count(id), 1u) << c.name << " id " << id;
            EXPECT_EQ(planes.at(id).kind, kindAndD.first) << c.name;
            EXPECT_EQ(planes.at(id).plane.d, kindAndD.second) << c.name;
        }
    }
}

TEST(PlaneStore, AllEventsOfOneCallInOneSnapshot) {
    PlaneStore store;
    store.onPlaneAdded(record(1, 1, {0, -1, 0, 1.2}));
    store.onPlaneAdded(record(2, 1, {0, -1, 0, 1.5}));
    store.onPlaneAdded(record(3, 0, {1, 0, 0, 0}));
    EXPECT_TRUE(snapshotOf(store).empty()) << "events are applied only by applyPendingEvents";
    store.applyPendingEvents();
    const auto planes = snapshotOf(store);
    EXPECT_EQ(planes.size(), 2u);
    EXPECT_EQ(planes.count(1), 0u);
    EXPECT_EQ(planes.at(2).plane.d, 1.5);
}

TEST(PlaneStore, WallsStandOnTheGround) {
    const std::vector<Point3f> wall = {{0, 0, 0}, {0, 2, 0}, {1, 0, 0}, {1, 2, 0}};
    PlaneStore store;
    store.onPlaneAdded(record(7, 2, {0, 0, 1, 0}, wall));
    store.applyPendingEvents();
    EXPECT_EQ(snapshotOf(store).at(7).polygon, wall) << "without a ground walls stay as published";

    // The ground arrives after the wall and without a new wall event, so the stored wall must be
    // refitted: corners at y = 2 end at 1.6, those at y = 0 stay.
    store.onPlaneAdded(record(1, 1, {0, -1, 0, 1.6}));
    store.applyPendingEvents();
    const std::vector<Point3f> expected = {{0, 0, 0}, {0, 1.6f, 0}, {1, 0, 0}, {1, 1.6f, 0}};
    EXPECT_EQ(snapshotOf(store).at(7).polygon, expected);
}

TEST(PlaneStore, QuietFrameKeepsTheSnapshot) {
    PlaneStore store;
    store.onPlaneAdded(record(1, 1, {0, -1, 0, 1.0}));
    store.applyPendingEvents();
    // Finds no events; an empty snapshot published here would lose the ground.
    store.applyPendingEvents();
    EXPECT_EQ(snapshotOf(store).size(), 1u);
}

TEST(PlaneStore, ProducerThreadLosesNothing) {
    PlaneStore store;
    constexpr std::uint64_t kCount = 2000;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        // Kind 0 keeps the one-ground rule from dropping records, and d = id lets each be
        // recognised.
        for (std::uint64_t id = 0; id < kCount; ++id)
            store.onPlaneAdded(record(id, 0, {1, 0, 0, double(id)}));
        done = true;
    });
    // Every event that has arrived by a call is in the snapshot of that call.
    while (!done) store.applyPendingEvents();
    producer.join();
    // Collects events that came after the loop's last apply but before it saw done.
    store.applyPendingEvents();
    const auto planes = snapshotOf(store);
    ASSERT_EQ(planes.size(), kCount);
    for (std::uint64_t id = 0; id < kCount; ++id) EXPECT_EQ(planes.at(id).plane.d, double(id));
}

}  // namespace
}  // namespace kv
