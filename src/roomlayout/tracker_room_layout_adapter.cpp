/*
 * Holds the newest frame and pose under one mutex, so the thread that sets them and the thread
 * that asks for them never touch the shared state together. A set replaces the earlier value, and
 * a reader may get the same pair twice.
 */
#include "roomlayout/tracker_room_layout_adapter.h"

#include <cmath>
#include <utility>

namespace kv {

TrackerRoomLayoutAdapter::TrackerRoomLayoutAdapter() : impl_(std::make_shared<Impl>()) {}

void TrackerRoomLayoutAdapter::setFrame(std::shared_ptr<MultiCameraColorFrame> frame) {
    // Declared outside the locked scope so that the old frame, if this was its last owner, is
    // destroyed after the mutex is released.
    std::shared_ptr<MultiCameraColorFrame> previous;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        previous = std::move(impl_->frame);
        impl_->frame = std::move(frame);
    }
}

void TrackerRoomLayoutAdapter::setPose(const Affine3x4& pose) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->pose = pose;
}

bool TrackerRoomLayoutAdapter::getLatest(FrameAndPose& out) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->frame || impl_->pose.hasNan()) return false;
    out.frame = impl_->frame;
    out.pose = impl_->pose;
    return true;
}

}  // namespace kv
