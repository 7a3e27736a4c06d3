/*
 * Finds a source's tracker by a checked cast; an empty pointer gives null.
 */
#include "roomlayout/plane_estimator.h"

namespace kv {

TrackerDataSource* trackerDataSourceOf(const std::shared_ptr<RoomLayoutDataSource>& source) {
    return dynamic_cast<TrackerDataSource*>(source.get());
}

}  // namespace kv
