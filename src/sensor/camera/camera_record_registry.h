#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/math/rigid_transform.h"

namespace kv {

struct CameraRecord {
    std::int32_t slot = -1;
    std::int32_t reserved = -1;
    Affine3x4 pose;
    Affine3x4 secondPose;
    // The rectification has been folded into the pose.
    bool processed = false;
};

// Process-wide latest pose record per camera slot. Records are copied whole under a per-slot spin
// flag, so readers never see half a record; writers are serialised by the mutex. Nothing in the
// library places a first record here, so the registry normally stays empty.
class CameraRecordRegistry {
  public:
    static constexpr int kSlotCount = 6;

    static CameraRecordRegistry& instance();

    // A copy of the record of the slot written last, when exactly one change has been made.
    bool readLatest(CameraRecord* out) const;
    // Folds the inverse of the transform into the latest record's pose and stores it back; false
    // when there is no latest record.
    bool publishRectification(const RigidTransform& transform);

  private:
    struct Slot {
        mutable std::atomic<std::int32_t> flag{0};
        CameraRecord record;
    };

    static std::uint64_t packState(std::int32_t count, std::int32_t latest) {
        return static_cast<std::uint32_t>(count) |
               (static_cast<std::uint64_t>(static_cast<std::uint32_t>(latest)) << 32);
    }

    CameraRecordRegistry() = default;

    std::mutex mutex_;
    Slot slots_[kSlotCount];
    // Change count in the low 32 bits, number of the latest slot in the high 32 bits.
    std::atomic<std::uint64_t> state_{packState(0, -1)};
    bool keepExisting_ = false;
};

}  // namespace kv
