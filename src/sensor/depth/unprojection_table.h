#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "VL/Intrinsics.h"
#include "sensor/image/image.h"
#include "sensor/image/pixel_types.h"

namespace kv {

struct PixelPosition {
    float x;
    float y;
};

// Where every pixel of one camera really looks, computed once per intrinsics: the undistorted and
// distorted positions of each pixel centre (in pixels) and, on request, the normalised rays.
struct UnprojectionTable {
    VL::Intrinsics intrinsics;
    bool noDistortion = true;
    // Empty when noDistortion.
    Image<PixelPosition, NoImageInfo> undistortedMap;
    Image<PixelPosition, NoImageInfo> distortedMap;
    // (X, Y, 1) per pixel; empty until rays are first requested.
    Image<KVVector3<float>, NoImageInfo> rays;
};

// Fills the key and, for a distorted camera, both maps.
void buildUnprojectionMaps(UnprojectionTable& table, const VL::Intrinsics& intrinsics);
void computeRays(UnprojectionTable& table);

// Process-wide least-recently-used cache of tables. Only tables with distortion maps count against
// the capacity; distortion-free ones are cheap and always kept.
class UnprojectionTableCache {
  public:
    static constexpr std::size_t kCapacity = 15;

    // The process-wide cache; separate instances only serve tests.
    static UnprojectionTableCache& instance();

    std::shared_ptr<const UnprojectionTable> get(const VL::Intrinsics& intrinsics, bool withRays);

    std::size_t size() const;

  private:
    struct Entry {
        std::shared_ptr<UnprojectionTable> table;
        double lastUse;
    };

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace kv
