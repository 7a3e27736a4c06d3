#pragma once

#include "planes/plane_record.h"

namespace kv {

// Receives the planes the pipeline publishes, on the pipeline's queue.
class PlaneEventListener {
  public:
    virtual void onPlaneAdded(const PlaneRecord& record) = 0;
    virtual void onPlaneUpdated(const PlaneRecord& record) = 0;
    virtual void onPlaneRemoved(const PlaneRecord& record) = 0;
    virtual ~PlaneEventListener() = default;
};

}  // namespace kv
