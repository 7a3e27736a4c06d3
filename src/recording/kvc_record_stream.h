#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/dispatch/dispatch_queue.h"
#include "sensor/frames/image_codec_settings.h"
#include "sensor/frames/multi_camera_color_frame_data.h"

namespace kv {

// Records a writer holds back for the disk before it drops frames.
constexpr std::int32_t kMaxPendingRecordWrites = 480;
constexpr std::int32_t kRecordTypeMultiCameraColorFrame = 32;
constexpr std::size_t kRecordHeaderBytes = 16;

// The file side of a recording: frames encoded with one persistent codec state per camera, and
// records appended to the file on a serial queue.
struct KVCRecordStream {
    // 0 H.264, 1 and 2 JPEG, 3 HEVC, for every camera.
    std::int32_t codecMode = 0;
    std::atomic<std::int32_t> pendingWrites{0};
    cxx_dispatch_queue_t writeQueue;
    std::FILE* file = nullptr;
    // Made from the first frame and kept, with their encoder contexts, for the whole recording.
    std::vector<ImageCodecSettings> codecSettings;
    // Set on the write queue by the first failed write: the file then ends with its last whole record.
    bool writeFailed = false;

    // Encodes the frame on the calling thread and queues its record. False, queuing nothing, when
    // the serialiser fails (an ERROR is logged); a null frame, or one the serialiser writes no
    // byte for, queues nothing and is no failure.
    bool writeMultiCameraColorFrame(const std::shared_ptr<MultiCameraColorFrame>& frame);
    // The queued job: appends one record and frees the payload (malloc'ed).
    void writeRecord(std::uint8_t* payload, std::uint64_t size);
};

}  // namespace kv
