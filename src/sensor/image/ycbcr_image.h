#pragma once

#include <cstdint>

#include "sensor/frames/camera_image_info.h"
#include "sensor/image/image.h"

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

    // Converts into a four-byte RGBA camera image of the luma plane's size (alpha 255), sizing the
    // target when its size differs, and gives the target this image's info. False, with the target's
    // pixels untouched, when the chroma plane is smaller than the luma plane needs or the target
    // cannot be sized.
    bool convertToRgba(Image<KVVector4<std::uint8_t>, CameraImageInfo>& target) const;

    // Halves source into target: luma and chroma by truncated 2 x 2 means (chroma left unwritten
    // with skipChroma), the info's intrinsics rescaled to the new size.
    static void downsample2x(const YCbCrImage& source, YCbCrImage& target, bool skipChroma);
};

}  // namespace kv
