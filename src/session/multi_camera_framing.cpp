#include "session/multi_camera_framing.h"

#include <cstring>

namespace kv {

bool walkMultiCameraRecords(const uint8_t* payload, uint64_t readable, uint64_t maxCameras,
                            std::vector<CameraRecordSpan>& spans, uint64_t& reportedSize) {
    spans.clear();
    if (!payload || readable < 8) return false;
    uint64_t count = 0;
    std::memcpy(&count, payload, 8);
    if (count > maxCameras) return false;
    uint64_t running = 8;  // R(i)
    uint64_t lengthAt = 8;
    for (uint64_t i = 0; i < count; ++i) {
        if (lengthAt > readable || readable - lengthAt < 8) return false;
        uint64_t length = 0;
        std::memcpy(&length, payload + lengthAt, 8);
        const uint64_t recordAt = lengthAt + 8;
        // Lengths are bounded by what can be read, so with few cameras the sums cannot wrap.
        if (length > readable - recordAt) return false;
        spans.push_back({recordAt, length});
        running += 8 + length;
        lengthAt = recordAt + running;
    }
    reportedSize = running;
    return true;
}

}  // namespace kv
