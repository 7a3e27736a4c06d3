#pragma once

#include <cstdint>

#include "sensor/camera_image_info.h"
#include "sensor/image.h"

namespace kv {

// A colour frame's pixels: a full-size luma plane and a half-size interleaved chroma plane (4:2:0).
// The owner keeps the three infos equal.
struct YCbCrImage {
    CameraImageInfo info;
    Image<std::uint8_t, CameraImageInfo> luma;
    Image<ChromaPair, NoImageInfo> chroma;

    // Luma w x h with stride w; chroma (w / 2) x (h / 2) pairs with stride 2 * (w / 2). A plane is
    // reallocated only when its size changes. False for a negative size or planes that cannot grow.
    bool resize(std::int32_t w, std::int32_t h) {
        if (w < 0 || h < 0) return false;
        bool ok = true;
        if (luma.width != w || luma.height != h) ok = luma.allocate(w, h);
        if (chroma.width != w / 2 || chroma.height != h / 2) ok = chroma.allocate(w / 2, h / 2) && ok;
        return ok;
    }
};

}  // namespace kv
