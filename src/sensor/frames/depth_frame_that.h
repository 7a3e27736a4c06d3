#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "VL/DepthFrame.h"
#include "sensor/frames/depth_frame_data.h"

namespace kv {

// Conversions of one data record, shared by the handles that share the record, so dropping them
// (when the depth is recomputed) reaches every such handle.
struct DepthFrameCaches {
    std::shared_ptr<std::vector<float>> metres;
    std::shared_ptr<std::vector<std::uint16_t>> millimetres16;
};

}  // namespace kv

struct VL::DepthFrame::That {
    std::shared_ptr<kv::DepthFrameData> data;
    std::uint8_t noDepthColor[4] = {0, 0, 0, 0};
    std::vector<std::int32_t> colorTable;
    std::vector<std::uint8_t> rgba;
    std::int64_t rgbaWidth = -1;
    std::int64_t rgbaHeight = -1;
    std::uint16_t rangeLow = 0;
    std::uint16_t rangeHigh = 0;
    std::shared_ptr<kv::DepthFrameCaches> caches;
    std::shared_ptr<void> attachment;

    // Gives the handle a data record of its own, with no conversions.
    void setData(std::shared_ptr<kv::DepthFrameData> newData) {
        data = std::move(newData);
        caches = std::make_shared<kv::DepthFrameCaches>();
    }
};
