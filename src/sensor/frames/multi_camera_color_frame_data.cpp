/*
 * Keeps a list of shared colour frames beside a separate counter and copies whole lists. addCamera
 * moves both together, and deepCopyTo resets both and then refills its target through it. Lookups
 * are bounded by the list rather than by the counter, and either throw or answer null.
 */
#include "sensor/frames/multi_camera_color_frame_data.h"

#include <stdexcept>

namespace kv {

MultiCameraColorFrame::MultiCameraColorFrame() {
    rigTransform.setIdentity();
}

void MultiCameraColorFrame::addCamera(std::shared_ptr<ColorFrameData> data) {
    cameras.push_back(std::move(data));
    ++cameraCount;
}

const std::shared_ptr<ColorFrameData>& MultiCameraColorFrame::camera(int32_t i) const {
    if (i < 0 || static_cast<size_t>(i) >= cameras.size()) throw std::out_of_range("no such camera");
    return cameras[static_cast<size_t>(i)];
}

ColorFrameData* MultiCameraColorFrame::cameraOrNull(int32_t i) const {
    if (i < 0 || static_cast<size_t>(i) >= cameras.size()) return nullptr;
    return cameras[static_cast<size_t>(i)].get();
}

void MultiCameraColorFrame::deepCopyTo(MultiCameraColorFrame& target) const {
    if (&target == this) return;
    target.cameras.clear();
    target.cameraCount = 0;
    for (const auto& source : cameras) {
        auto copy = std::make_shared<ColorFrameData>();
        // A null source still yields a default frame, so positions in the copy match the
        // original's.
        if (source) source->deepCopyTo(*copy);
        target.addCamera(std::move(copy));
    }
}

}  // namespace kv
