#pragma once

#include <cstdint>
#include <memory>

#include "sensor/codecs/h26x_context.h"

namespace kv {

// How one camera's stream of colour-frame records compresses its images; held by the caller
// across the frames of the stream.
struct ImageCodecSettings {
    // Chosen by the recording writer; not read here.
    int32_t family = 0;
    // Written with every video record, and the key of the stream's encoder.
    int32_t stream = 0;
    // 0 H.264, 3 HEVC, 1 and 2 JPEG; -1 chooses none.
    int32_t mode = -1;
    // Made at the stream's first video frame.
    std::shared_ptr<H26XContext> context;

    ImageCodecSettings() = default;
    ImageCodecSettings(int32_t codecFamily, int32_t streamNumber)
        : family(codecFamily), stream(streamNumber) {}
};

// Where a record's image payload lies, found by the reader; one per camera of a multi-camera
// reader, which also keeps each camera's video decoder in `shared` from frame to frame.
struct ColorPayloadRange {
    // False once a payload could not be decoded.
    bool flag = true;
    int64_t value = 0;
    int64_t payloadStart = -1;
    int64_t payloadEnd = -1;
    std::shared_ptr<void> shared;
};

}  // namespace kv
