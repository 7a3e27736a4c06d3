/*
 * Answers two lookups on a World: how often a segment was observed, and which reference direction
 * holds now. The direction is taken from the current frame or its anchor, and when that has a NaN,
 * from the keyframes, highest id first.
 */
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "roomlayout/tracker_data_source.h"

namespace kv {

namespace {

// Worded the same whatever the standard library says for its own lookups.
template <class Map>
const typename Map::mapped_type& lookUp(const Map& map, const typename Map::key_type& key) {
    auto found = map.find(key);
    if (found == map.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
    return found->second;
}

bool anyNan(const Direction3d& d) {
    return std::isnan(d[0]) || std::isnan(d[1]) || std::isnan(d[2]);
}

}  // namespace

std::uint64_t World::observationCount(const SegmentKey& key) const {
    auto found = observationCounts.find(key);
    return found == observationCounts.end() ? 0 : found->second;
}

Direction3d World::referenceDirection() const {
    const TrackerFrameRecord& current = lookUp(frameRecords, currentFrameId);
    // An anchored frame without a current anchor uses its own direction.
    const Direction3d candidate =
        current.anchored && currentAnchor ? currentAnchor->referenceDirection : current.direction;
    if (!anyNan(candidate)) return candidate;

    // A sorted copy, since this method may not reorder the World's list; ids 3, 9, 5 are tried as
    // 9, 5, 3.
    std::vector<std::uint64_t> ids = keyframeIds;
    std::sort(ids.begin(), ids.end());
    for (auto id = ids.rbegin(); id != ids.rend(); ++id) {
        // A keyframe without an entry here throws, whereas an anchor id that is not in anchors is
        // just passed over.
        const AnchorId& anchorId = lookUp(keyframeAnchors, *id);
        if (anchorId.isNone()) continue;
        const TrackerFrameRecord& frame = lookUp(frameRecords, *id);
        if (frame.anchored) {
            auto anchor = anchors.find(anchorId);
            if (anchor != anchors.end() && !std::isnan(anchor->second->referenceDirection[0]))
                return anchor->second->referenceDirection;
        } else if (!std::isnan(frame.direction[0])) {
            return frame.direction;
        }
    }
    return unknownDirection();
}

}  // namespace kv
