#pragma once

#include <cstdint>
#include <map>

#include "core/files/byte_buffer.h"

namespace kv {

// What a video stream's records carry besides each access unit: the frame size and stream number
// fixed by its first frame, the current parameter sets by NAL type (units without start code), and
// whether the last encoded frame was a key frame.
struct H26XContext {
    int64_t width = 0;
    int64_t height = 0;
    int64_t stream = 0;
    std::map<int32_t, ByteBuffer> parameterSets;
    bool keyFrame = false;

    H26XContext(int64_t w, int64_t h, int64_t s) : width(w), height(h), stream(s) {}
};

}  // namespace kv
