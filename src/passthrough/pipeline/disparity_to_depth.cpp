#include "passthrough/pipeline/disparity_to_depth.h"

#include <cmath>

namespace norvik {

void disparityToDepth(const DisparityImage& disparity, kv::Image<float, kv::NoImageInfo>& depth,
                      const kv::Image<float, kv::NoImageInfo>* confidence, float minDepth, float maxDepth,
                      float scale, float focal, float baseline, float invalidValue,
                      kv::Image<uint8_t, kv::NoImageInfo>* validity) {
    const int32_t w = disparity.width, h = disparity.height;
    if (depth.width != w || depth.height != h) depth.allocate(w, h);
    if (validity && (validity->width != w || validity->height != h)) validity->allocate(w, h);
    // A confidence image of another size cannot be read pixel for pixel.
    if (confidence && (confidence->width != w || confidence->height != h)) confidence = nullptr;
    const float numerator = focal * baseline * scale;
    for (int32_t r = 0; r < h; ++r) {
        const int16_t* d16 = disparity.row(r);
        float* out = depth.row(r);
        const float* conf = confidence ? confidence->row(r) : nullptr;
        uint8_t* valid = validity ? validity->row(r) : nullptr;
        for (int32_t c = 0; c < w; ++c) {
            float value = numerator / static_cast<float>(d16[c]);
            if (!(value >= minDepth && value <= maxDepth)) value = invalidValue;
            if (conf && conf[c] == 0.0f) value = 0.0f;
            out[c] = value;
            if (valid) valid[c] = value == 0.0f ? 0 : 1;
        }
    }
}

}  // namespace norvik
