#pragma once

#include <memory>

#include "VL/ColorFrame.h"
#include "sensor/frames/color_frame_data.h"
#include "sensor/image/rectification_mesh.h"

// A colour frame handle's state: shared frame data, or none for a camera that is missing.
struct VL::ColorFrame::That {
    std::shared_ptr<kv::ColorFrameData> data;
};

namespace kv {

// The rectification mesh of the frame's data; none without data or rectification.
inline const RectificationMesh* rectificationMeshOf(const VL::ColorFrame::That& that) {
    if (!that.data || !that.data->rectification()) return nullptr;
    return that.data->rectification()->mesh.get();
}

}  // namespace kv
