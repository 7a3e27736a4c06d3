/*
 * Keeps one pose record per camera slot and can fold a rectification into the newest. A packed
 * state word names the newest slot; readers load it first and then copy that slot's record under
 * its spin flag. publishRectification edits such a copy and, holding the mutex, stores the record
 * before the state, so a reader that sees a new slot number finds its record in place.
 */
#include "sensor/camera/camera_record_registry.h"

namespace kv {

namespace {

void acquire(std::atomic<std::int32_t>& flag) {
    // fetch_or returns the old value: 0 means this thread has just taken the flag, 1 that another
    // still holds it.
    while (flag.fetch_or(1, std::memory_order_acquire) & 1) {
    }
}

void release(std::atomic<std::int32_t>& flag) {
    flag.store(0, std::memory_order_release);
}

}  // namespace

CameraRecordRegistry& CameraRecordRegistry::instance() {
    static CameraRecordRegistry registry;
    return registry;
}

bool CameraRecordRegistry::readLatest(CameraRecord* out) const {
    const std::uint64_t state = state_.load(std::memory_order_acquire);
    const auto count = static_cast<std::int32_t>(static_cast<std::uint32_t>(state));
    const auto latest = static_cast<std::int32_t>(static_cast<std::uint32_t>(state >> 32));
    if (count != 1 || latest < 0 || latest >= kSlotCount) return false;
    const Slot& slot = slots_[latest];
    acquire(slot.flag);
    const CameraRecord copy = slot.record;
    release(slot.flag);
    // With a null out the call only tells whether a record is available.
    if (out) *out = copy;
    return true;
}

bool CameraRecordRegistry::publishRectification(const RigidTransform& transform) {
    CameraRecord v;
    if (!readLatest(&v)) return false;
    // Folding the transform in a second time would move the pose again, so a processed record
    // counts as done.
    if (v.processed) return true;
    const Affine3x4 m = transform.inverse().toAffine3x4();
    v.pose = composePoses3x4(v.pose, m);
    v.processed = true;
    if (v.slot < 0 || v.slot >= kSlotCount) return false;

    std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = slots_[v.slot];
    if (keepExisting_ && slot.record.slot != -1) return true;
    acquire(slot.flag);
    slot.record = v;
    release(slot.flag);
    const std::uint64_t state = state_.load(std::memory_order_acquire);
    const auto latest = static_cast<std::int32_t>(static_cast<std::uint32_t>(state >> 32));
    // Rewriting the slot that is already newest leaves the count alone; raising it to 2 would make
    // readLatest fail from then on.
    if (latest != v.slot) {
        const auto count = static_cast<std::int32_t>(static_cast<std::uint32_t>(state));
        state_.exchange(packState(count + 1, v.slot), std::memory_order_acq_rel);
    }
    return true;
}

}  // namespace kv
