/*
 * Turns plane events queued on one thread into a plane map owned by another. Events wait in a
 * locked queue until applyPendingEvents drains them, replays them in arrival order, reduces the
 * grounds to one and moves wall bottoms onto it. It then swaps a fresh copy into the locked
 * snapshot, which is what readers get. Nothing queued shows up in snapshot before the next
 * applyPendingEvents.
 */
#include "roomlayout/plane_store.h"

#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>

#include "core/dispatch/critical_section.h"

namespace kv {

namespace {

std::int32_t storedKind(std::int32_t kind) {
    return kind == kPlaneKindMaskRegion || kind == kPlaneKindGround || kind == kPlaneKindWall
               ? kind
               : kPlaneKindUnknown;
}

}  // namespace

// eventLock guards pendingEvents and snapshotLock guards snapshotPlanes. The map and
// processingEvents have no lock, so applyPendingEvents must not run on two threads at once.
struct PlaneStore::Impl {
    CriticalSection* eventLock;
    std::vector<PlaneEvent> pendingEvents;
    CriticalSection* snapshotLock;
    std::vector<PublishedPlane> snapshotPlanes;
    std::vector<PlaneEvent> processingEvents;
    std::unordered_map<std::uint64_t, PublishedPlane> planes;

    Impl() : eventLock(createCriticalSection()), snapshotLock(createCriticalSection()), planes(8) {
        planes.max_load_factor(1.0f);
    }
    ~Impl() {
        planes.clear();
        processingEvents.clear();
        deleteCriticalSection(snapshotLock);
        snapshotPlanes.clear();
        deleteCriticalSection(eventLock);
        pendingEvents.clear();
    }
};

PlaneStore::PlaneStore() : impl_(new Impl) {}

PlaneStore::~PlaneStore() = default;

void PlaneStore::queue(std::int32_t eventKind, const PlaneRecord& record) {
    PlaneEvent event{eventKind, record};
    enterCriticalSection(impl_->eventLock);
    CriticalSectionLock lock(impl_->eventLock);
    impl_->pendingEvents.push_back(std::move(event));
}

void PlaneStore::onPlaneAdded(const PlaneRecord& record) {
    if (record.isValid()) queue(kPlaneEventAdded, record);
}

void PlaneStore::onPlaneUpdated(const PlaneRecord& record) {
    if (record.isValid()) queue(kPlaneEventUpdated, record);
}

void PlaneStore::onPlaneRemoved(const PlaneRecord& record) {
    // No validity check here: a removal is matched by id alone, so its plane does not matter.
    queue(kPlaneEventRemoved, record);
}

void PlaneStore::applyPendingEvents() {
    Impl& s = *impl_;
    // Counting and moving under one hold, so that an event arriving in between cannot be applied
    // without the snapshot being rebuilt.
    {
        enterCriticalSection(s.eventLock);
        CriticalSectionLock lock(s.eventLock);
        for (PlaneEvent& event : s.pendingEvents) s.processingEvents.push_back(std::move(event));
        s.pendingEvents.clear();
    }
    const bool anyApplied = !s.processingEvents.empty();

    for (PlaneEvent& event : s.processingEvents) {
        PlaneRecord& record = event.record;
        auto found = s.planes.find(record.id);
        if (found == s.planes.end()) {
            // An update for an unknown id inserts the plane, while an add for a known id changes
            // nothing. A later update replaces plane and polygon but keeps the kind stored first.
            if (event.eventKind == kPlaneEventAdded || event.eventKind == kPlaneEventUpdated) {
                PublishedPlane plane{storedKind(record.kind), record.id, record.plane,
                                     std::move(record.polygon)};
                s.planes.emplace(plane.id, std::move(plane));
            }
        } else if (event.eventKind == kPlaneEventUpdated) {
            found->second.plane = record.plane;
            found->second.polygon = std::move(record.polygon);
        } else if (event.eventKind == kPlaneEventRemoved) {
            s.planes.erase(found);
        }
    }
    s.processingEvents.clear();

    // One ground plane: the one with the largest d.
    const PublishedPlane* ground = nullptr;
    // Losers are collected and erased after the loop, since erasing the current entry would break
    // the iteration. With d of 1.4 and 1.6 the plane at 1.4 goes; on a tie the one visited later
    // stays.
    std::vector<std::uint64_t> erased;
    for (const auto& entry : s.planes) {
        const PublishedPlane& candidate = entry.second;
        if (candidate.kind != kPlaneKindGround) continue;
        if (ground == nullptr) {
            ground = &candidate;
        } else if (ground->plane.d > candidate.plane.d) {
            erased.push_back(candidate.id);
        } else {
            erased.push_back(ground->id);
            ground = &candidate;
        }
    }
    // Erasing other entries leaves the pointer to the kept one valid.
    for (std::uint64_t id : erased) s.planes.erase(id);

    // Walls: their lowest edge (largest y, since y points down) goes onto the ground.
    if (ground != nullptr) {
        // Using d as a height assumes a ground normal of (0, -1, 0), where -y + d = 0 gives y = d.
        const float floorY = static_cast<float>(ground->plane.d);
        for (auto& entry : s.planes) {
            PublishedPlane& wall = entry.second;
            if (wall.kind != kPlaneKindWall || wall.polygon.empty()) continue;
            float lowest = -std::numeric_limits<float>::max();
            for (const Point3f& vertex : wall.polygon)
                if (vertex[1] > lowest) lowest = vertex[1];
            // Exact comparison works because lowest was copied from one of these vertices. With y
            // values 0.2, 0.2, 1.3, 1.3 and a floor at 1.5, both 1.3 corners move to 1.5; a corner
            // at 1.29 would stay.
            for (Point3f& vertex : wall.polygon)
                if (vertex[1] == lowest) vertex[1] = floorY;
        }
    }

    if (anyApplied) {
        // The copy is built before the lock is taken and the old one is freed after it is
        // released, so readers wait only for the swap.
        std::vector<PublishedPlane> rebuilt;
        rebuilt.reserve(s.planes.size());
        for (const auto& entry : s.planes) rebuilt.push_back(entry.second);
        {
            enterCriticalSection(s.snapshotLock);
            CriticalSectionLock lock(s.snapshotLock);
            s.snapshotPlanes.swap(rebuilt);
        }
    }
}

void PlaneStore::snapshot(std::vector<PublishedPlane>& out) const {
    enterCriticalSection(impl_->snapshotLock);
    CriticalSectionLock lock(impl_->snapshotLock);
    out = impl_->snapshotPlanes;
}

}  // namespace kv
