#pragma once

#include <memory>
#include <vector>

#include "roomlayout/plane_event_listener.h"
#include "planes/plane_record.h"

namespace kv {

// The end of the pipeline: queues plane events from the pipeline's thread and applies them once
// per frame on the application's thread, keeping one ground plane, standing walls on it, and
// publishing a snapshot of all planes.
class PlaneStore : public PlaneEventListener {
  public:
    PlaneStore();
    ~PlaneStore() override;
    PlaneStore(const PlaneStore&) = delete;
    PlaneStore& operator=(const PlaneStore&) = delete;

    // These only queue the event. Added and updated records that are not valid are dropped: an
    // invalid ground would otherwise win the election and erase the valid one.
    void onPlaneAdded(const PlaneRecord& record) override;
    void onPlaneUpdated(const PlaneRecord& record) override;
    void onPlaneRemoved(const PlaneRecord& record) override;

    // Applies every queued event and, when any was applied, rebuilds the snapshot.
    void applyPendingEvents();
    // Replaces out with a copy of the snapshot.
    void snapshot(std::vector<PublishedPlane>& out) const;

  private:
    struct Impl;
    void queue(std::int32_t eventKind, const PlaneRecord& record);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kv
